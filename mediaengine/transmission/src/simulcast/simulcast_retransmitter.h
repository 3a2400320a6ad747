#pragma once

#include "base/object_key.h"
#include "base/rtp_timer.h"
#include "simulcast/simulcast_transport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qrtp {

/// Sends the last message of its owner again until the owner stops it: 300 ms after each start, then every 300 ms
/// for the first three resends of its life and every 500 ms after them. It never gives up. The timer runs on the
/// "rtcp" thread, which must have a user when the object is made. Thread-safe; hold it by `std::shared_ptr`.
class CSimulcastRetransmitter : public IRTPTimerCallback,
                                public std::enable_shared_from_this<CSimulcastRetransmitter>,
                                public CObjectKey {
public:
    enum class Kind : uint8_t { Announce = 0, Request = 1 };

    static constexpr uint32_t kFirstIntervalMs = 300;
    static constexpr uint32_t kLaterIntervalMs = 500;
    /// Resends of the object's life that still wait the first interval.
    static constexpr uint32_t kShortIntervalResends = 3;

    CSimulcastRetransmitter(Kind kind, std::string_view tag);
    CSimulcastRetransmitter(const CSimulcastRetransmitter&) = delete;
    CSimulcastRetransmitter& operator=(const CSimulcastRetransmitter&) = delete;
    ~CSimulcastRetransmitter() override;

    /// Keeps a copy of the bytes and resends it. No bytes only stop the resending.
    void Start(const uint8_t* buffer, uint16_t length, std::weak_ptr<ISimulcastRequestTransport> transport);
    /// With `wait`, returns once no resend can begin any more; otherwise the stop may still be on its way. The copy
    /// stays.
    void Stop(bool wait);
    /// Empties the copy, which ends the resending at the next tick.
    void ClearCopy();

    uint32_t GetResendCount() const;

    void OnTimer() override;

private:
    /// Gives the timer's answer, QRTP_ERR_WRONG_STATE when it is armed already.
    Result ArmTimer(uint32_t intervalMs);
    /// Arms the timer for a new message, replacing any one-shot that is left armed.
    void RearmTimer(uint32_t intervalMs);

    const Kind m_kind;
    mutable std::recursive_mutex m_mutex; ///< Guards the next four.
    uint32_t m_resendCount = 0;
    std::weak_ptr<ISimulcastRequestTransport> m_transport;
    bool m_running = false;
    std::vector<uint8_t> m_copy;
    const std::shared_ptr<CRTPTimer> m_timer;
};

} // namespace qrtp
