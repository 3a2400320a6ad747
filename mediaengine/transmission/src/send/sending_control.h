#pragma once

#include "base/object_key.h"
#include "send/frame_smooth_send_buffer.h"
#include "send/pacing_context.h"
#include "send/send_adapter.h"
#include "send/send_window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qrtp {

/// The 16-byte record of a frame that a send adapter decided on.
struct AdaptedFrameRecord {
    uint32_t rtpTimestamp = 0;
    uint32_t captureTickMs = 0;
    uint8_t did = 0;
    uint8_t priority = 0;
    uint16_t padding = 0;
    uint32_t remainingMediaLength = 0;
};
static_assert(sizeof(AdaptedFrameRecord) == 16);

/// What a result of 0xFFFFFFFF means here: not sent, dropped or refused.
inline constexpr uint32_t kSendRefused = 0xFFFFFFFF;

/// The stream's side of its sending control. Called on the session's smooth-send thread, and for direct sends on the
/// sending thread.
class ISendingControlSink {
public:
    virtual ~ISendingControlSink() = default;
    virtual uint32_t OnFrameSent(uint32_t channelId) = 0;
    virtual uint32_t OnT0FrameDropped(uint32_t ssrc) = 0;
    virtual uint32_t OnMaxDelayReached(uint32_t ssrc) = 0;
    virtual void OnFrameAdapted(uint32_t channelId, uint32_t captureTickMs, FrameDecision decision,
                                uint32_t remainingMediaLength, uint8_t priority, const AdaptedFrameRecord* record,
                                uint32_t reserved) = 0;
    /// Non-zero refuses the packet. `frame` is null for a direct send.
    virtual uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame) = 0;
    virtual void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                                    uint32_t maxBytes) = 0;
};

/// A stream's sending control, between its packetizer and its output stage.
class ISendingControl {
public:
    virtual ~ISendingControl() = default;
    virtual uint32_t Init() = 0;
    /// Deletes the object.
    virtual void Release() { delete this; }
    virtual uint32_t SendFrame(FrameHolder frame) = 0;
    virtual uint32_t SendRTPPacket(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame) = 0;
    virtual void SetTokenBucket(std::shared_ptr<CTokenBucket> /*bucket*/) {}
    virtual void UpdateBandwidth(uint32_t /*bytesPerSecond*/) {}
    virtual void SetProbing(uint8_t /*probing*/) {}
    virtual void EnableDropP0(uint8_t /*enable*/) {}
    virtual void ResetLevelThresholds(int32_t /*bytesPerSecond*/) {}
    virtual void SetMaxDelay(uint32_t /*delayMs*/) {}
    virtual uint32_t SetMaxPacketSize(uint16_t /*bytes*/) { return 0; }
    virtual void Reset() {}
    virtual void SetTransportType(uint32_t /*type*/) {}
    virtual void SetSendWindow(std::shared_ptr<CSendWindow> /*window*/) {}
    virtual void AddToSendWindow(uint32_t /*ssrc*/, uint16_t /*sequenceNumber*/, uint32_t /*bytes*/) {}
};

/// The send controller's face to its frame smooth send.
class IFrameSmoothSendSink {
public:
    virtual uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame) = 0;
    virtual uint32_t OnFrameSent(uint32_t channelId) = 0;
    virtual uint32_t OnT0FrameDropped(uint32_t ssrc) = 0;
    virtual uint32_t OnMaxDelayReached(uint32_t ssrc) = 0;
    virtual void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                                    uint32_t maxBytes) = 0;
    virtual ~IFrameSmoothSendSink() = default;
};

/// How a send controller drives its smooth-send buffer.
class IFrameSmoothSend {
public:
    virtual uint32_t InputData(FrameHolder frame) = 0;
    virtual void UpdateBandwidth(uint32_t bytesPerSecond) = 0;
    virtual void SetProbing(uint8_t probing) = 0;
    virtual void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket) = 0;
    virtual uint32_t SetMaxPacketSize(uint16_t bytes) = 0;
    virtual void SetMaxDelay(uint32_t delayMs) = 0;
    virtual void Reset() = 0;
    virtual void SetTransportType(bool isTransportType1) = 0;
    virtual ~IFrameSmoothSend() = default;
};

/// Owns one smooth-send buffer: passes the controller's calls down to it and its packets and events up. Adds nothing.
class CFrameSmoothSend : public IFrameSmoothSend, public IFrameSendBufferSink {
public:
    explicit CFrameSmoothSend(IFrameSmoothSendSink* sink) : m_sink(sink) {}

    uint32_t InputData(FrameHolder frame) override
    {
        return m_buffer ? m_buffer->InputData(std::move(frame)) : kSendRefused;
    }
    void UpdateBandwidth(uint32_t bytesPerSecond) override;
    void SetProbing(uint8_t probing) override;
    void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket) override;
    uint32_t SetMaxPacketSize(uint16_t bytes) override
    {
        return m_buffer ? m_buffer->SetMaxPacketSize(bytes) : kSendRefused;
    }
    void SetMaxDelay(uint32_t delayMs) override;
    void Reset() override;
    void SetTransportType(bool isTransportType1) override;
    /// Deletes the buffer.
    void ReleaseBuffer() { m_buffer.reset(); }
    CFrameSmoothSendBuffer* Buffer() const { return m_buffer.get(); }

    uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame) override;
    uint32_t OnFrameSent(uint32_t channelId) override;
    uint32_t OnT0FrameDropped(uint32_t ssrc) override;
    uint32_t OnMaxDelayReached(uint32_t ssrc) override;
    void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                            uint32_t maxBytes) override;

protected:
    std::unique_ptr<CFrameSmoothSendBuffer> m_buffer;

private:
    IFrameSmoothSendSink* const m_sink;
};

class CFrameSmoothSendVideo final : public CFrameSmoothSend {
public:
    CFrameSmoothSendVideo(IFrameSmoothSendSink* sink, bool isTransportType1, std::string_view tag,
                          std::shared_ptr<IPacingContext> context);
};

class CFrameSmoothSendAS final : public CFrameSmoothSend {
public:
    CFrameSmoothSendAS(IFrameSmoothSendSink* sink, std::string_view tag, std::shared_ptr<IPacingContext> context);
};

/// The sending control of a video or screen-share stream: gates whole frames through a send adapter, paces the frames
/// that it keeps through a frame smooth send, and hands every paced packet, after the optional send window, to the
/// stream. It has no lock: frames and packets are on the session's smooth-send thread, and the configuration relies on
/// the adapter's lock and the buffer's guards.
class CSendController final : public ISendingControl, public IFrameSmoothSendSink, public CObjectKey {
public:
    /// The transport type whose refused packets are offered again.
    static constexpr uint32_t kRetryingTransportType = 1;

    /// The stream outlives the controller. `context` is its session's.
    CSendController(ISendingControlSink* sink, uint32_t sessionType, uint32_t transportType,
                    bool sharingOverVideoPipeline, std::string_view tag, std::shared_ptr<IPacingContext> context);
    ~CSendController() override;

    uint32_t Init() override;
    uint32_t SendFrame(FrameHolder frame) override;
    uint32_t SendRTPPacket(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame) override;
    void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket) override;
    void UpdateBandwidth(uint32_t bytesPerSecond) override;
    void SetProbing(uint8_t probing) override;
    void EnableDropP0(uint8_t enable) override;
    void ResetLevelThresholds(int32_t bytesPerSecond) override;
    void SetMaxDelay(uint32_t delayMs) override;
    uint32_t SetMaxPacketSize(uint16_t bytes) override;
    void Reset() override;
    void SetTransportType(uint32_t type) override;
    void SetSendWindow(std::shared_ptr<CSendWindow> window) override { m_sendWindow = std::move(window); }
    void AddToSendWindow(uint32_t ssrc, uint16_t sequenceNumber, uint32_t bytes) override;

    uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame) override;
    uint32_t OnFrameSent(uint32_t channelId) override;
    uint32_t OnT0FrameDropped(uint32_t ssrc) override;
    uint32_t OnMaxDelayReached(uint32_t ssrc) override;
    void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                            uint32_t maxBytes) override;

    CSendAdapter* Adapter() const { return m_adapter.get(); }
    CFrameSmoothSend* SmoothSend() const { return m_smoothSend.get(); }

private:
    bool UsesVideoPipeline() const;

    ISendingControlSink* m_sink;
    bool m_initialised = false;
    std::unique_ptr<CSendAdapter> m_adapter;
    std::unique_ptr<CFrameSmoothSend> m_smoothSend;
    const uint32_t m_sessionType;
    uint32_t m_transportType;
    const bool m_sharingOverVideoPipeline;
    std::shared_ptr<CSendWindow> m_sendWindow;
    const std::string m_tag;
    const std::shared_ptr<IPacingContext> m_context;
};

/// The sending control of audio and game state: every packet goes straight to the stream.
class CDirectSend final : public ISendingControl, public CObjectKey {
public:
    explicit CDirectSend(ISendingControlSink* sink) : m_sink(sink) {}

    uint32_t Init() override { return 0; }
    uint32_t SendFrame(FrameHolder /*frame*/) override;
    uint32_t SendRTPPacket(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame) override;

private:
    ISendingControlSink* m_sink;
};

} // namespace qrtp
