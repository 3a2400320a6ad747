#pragma once

#include "base/object_key.h"
#include "send/loss_detection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qrtp {

/// Whether a recorder may still deliver records.
using RecordEnabledCallback = std::function<bool()>;
/// Hands over the text of one record.
using RecordOutputCallback = std::function<void(const std::string& record)>;

/// The session's packet-loss record switch, its byte budget and the bytes that recorders delivered against it. Owned by
/// a shared pointer (the stream monitor's), so that its callbacks can hold it weakly. The setter and readers run on the
/// engine's thread, the callbacks on the receive threads; every word is atomic.
class CPacketLossRecordController : public CObjectKey,
                                    public std::enable_shared_from_this<CPacketLossRecordController> {
public:
    explicit CPacketLossRecordController(const std::string& suffix);
    ~CPacketLossRecordController();
    CPacketLossRecordController(const CPacketLossRecordController&) = delete;
    CPacketLossRecordController& operator=(const CPacketLossRecordController&) = delete;

    void SetFeatureToggles(bool enabled, uint32_t maximumBytes);

    struct Limits {
        bool enabled = false;
        uint32_t maximumBytes = 0;
    };
    Limits GetLimits() const { return {m_enabled.load(), m_maximumBytes.load()}; }
    bool IsEnabled() const { return m_enabled.load(); }
    bool IsRecordingAllowed() const { return m_recordingAllowed.load(); }
    uint32_t GetEncodedBytes() const { return m_encodedBytes.load(); }

    /// Both hold the controller weakly: once it is gone, the first answers false and the second does nothing. Throws
    /// std::bad_weak_ptr for a controller that no shared pointer owns.
    RecordEnabledCallback GetRecordEnabledCallback();
    RecordOutputCallback GetRecordOutputCallback();

private:
    void CountRecord(uint32_t length);

    std::atomic<bool> m_enabled{false};
    std::atomic<uint32_t> m_maximumBytes{0};
    std::atomic<bool> m_recordingAllowed{false};
    std::atomic<uint32_t> m_encodedBytes{0};
    std::atomic<uint32_t> m_bytesBeforeExceed{0};
    std::atomic<uint32_t> m_lastRecordBytes{0};
    /// Guards the two callbacks while they are built.
    std::mutex m_callbackMutex;
    RecordEnabledCallback m_enabledCallback;
    RecordOutputCallback m_outputCallback;
};

/// A loss detector in each received stream's statistics that would turn its verdicts into loss records. It keeps
/// none: its verdicts are dropped, so it never delivers a record. Same thread rules as CLossDetection.
class CPacketLossRecorder : public CLossDetection, public CObjectKey {
public:
    static constexpr uint32_t kReorderWindow = 3;

    CPacketLossRecorder();
    ~CPacketLossRecorder() override;
    CPacketLossRecorder(const CPacketLossRecorder&) = delete;
    CPacketLossRecorder& operator=(const CPacketLossRecorder&) = delete;

    /// Only the first non-empty suffix names the recorder.
    void SetNameSuffix(const std::string& suffix);
    void SetRecordOutputCallback(RecordOutputCallback callback) { m_outputCallback = std::move(callback); }
    void SetRecordEnabledCallback(RecordEnabledCallback callback) { m_enabledCallback = std::move(callback); }

protected:
    void OnPacket(bool lost, uint32_t time, uint16_t seq) override;

private:
    std::string m_suffix;
    RecordOutputCallback m_outputCallback;
    RecordEnabledCallback m_enabledCallback;
};

} // namespace qrtp
