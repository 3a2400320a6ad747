/*
 * Repeats one stored message through a one-shot timer that each tick arms again. Start ends the
 * old repetition, stores the bytes and arms the first tick; OnTimer sends them and arms the next;
 * Stop clears m_running, which a tick checks both before and after its send. The timer calls and
 * the send are made without m_mutex.
 */
#include "simulcast/simulcast_retransmitter.h"

#include "base/trace.h"

namespace qrtp {

CSimulcastRetransmitter::CSimulcastRetransmitter(Kind kind, std::string_view tag)
    : CObjectKey("CSimulcastRetransmitter", tag), m_kind(kind), m_timer(std::make_shared<CRTPTimer>())
{}

CSimulcastRetransmitter::~CSimulcastRetransmitter()
{
    // The timer holds this object weakly, so a tick that is still on its way finds nothing to call.
    constexpr bool kMayPost = true;
    m_timer->Stop(kMayPost);
}

void CSimulcastRetransmitter::Start(const uint8_t* buffer, uint16_t length,
                                    std::weak_ptr<ISimulcastRequestTransport> transport)
{
    // m_resendCount survives a restart, so a message started after more than three resends waits
    // 300 ms once and 500 ms from then on.
    Stop(false);
    if (buffer == nullptr || length == 0)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_copy.assign(buffer, buffer + length);
        m_transport = std::move(transport);
        m_running = true;
    }
    RearmTimer(kFirstIntervalMs);
}

void CSimulcastRetransmitter::Stop(bool wait)
{
    std::unique_lock lock(m_mutex);
    if (!m_running)
        return;
    lock.unlock();
    // The lock is open here because a waiting stop may have to outlast a tick, and OnTimer needs
    // m_mutex to finish.
    m_timer->Stop(!wait);
    lock.lock();
    m_running = false;
}

void CSimulcastRetransmitter::ClearCopy()
{
    const std::lock_guard lock(m_mutex);
    m_copy.clear();
}

uint32_t CSimulcastRetransmitter::GetResendCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_resendCount;
}

Result CSimulcastRetransmitter::ArmTimer(uint32_t intervalMs)
{
    return m_timer->Start(weak_from_this(), intervalMs, 1);
}

void CSimulcastRetransmitter::RearmTimer(uint32_t intervalMs)
{
    if (ArmTimer(intervalMs) != QRTP_ERR_WRONG_STATE)
        return;
    // A resend under way re-armed the timer for the old message after Stop; it re-arms once, so it is done now.
    constexpr bool kMayPost = true;
    m_timer->Stop(kMayPost);
    ArmTimer(intervalMs);
}

void CSimulcastRetransmitter::OnTimer()
{
    std::vector<uint8_t> bytes;
    std::shared_ptr<ISimulcastRequestTransport> transport;
    uint32_t resendCount = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        transport = m_transport.lock();
        // Returning without arming the timer is what ends the repetition.
        if (!transport || m_copy.empty())
            return;
        // The send works on its own copy, so Start or ClearCopy may change m_copy meanwhile.
        bytes = m_copy;
        resendCount = ++m_resendCount;
    }
    const Result result = transport->SendRTCP_PSFB_AFB(bytes.data(), static_cast<uint16_t>(bytes.size()));
    QRTP_INFO_PLAIN(
        QRTP_KEY << (m_kind == Kind::Request ? "OnTimer: retransmitted an SCR [" : "OnTimer: retransmitted an SCA [")
                 << resendCount << "], ret=" << result);
    std::unique_lock lock(m_mutex);
    // Stop may have run during the send; arming now would revive a stopped message.
    if (!m_running)
        return;
    lock.unlock();
    ArmTimer(resendCount <= kShortIntervalResends ? kFirstIntervalMs : kLaterIntervalMs);
}

} // namespace qrtp
