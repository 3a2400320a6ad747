/*
 * Rates how far sending lags behind as one of three states. UpdateSendingStatus() takes each
 * reading and lets NextState() choose the state, while GetSendingStatus() falls back to
 * STATE_NORMAL once readings stop coming. The state and two times are separate relaxed atomics
 * with no lock around them, and all callers must pass times from the same millisecond clock.
 */
#include "send/sending_status.h"

#include "base/trace.h"

namespace qrtp {
namespace {

// Unsigned subtraction survives the wrap of the clock: now 5 and then 4294967291 give 10. The
// result is negative if thenMs is the later time.
int32_t Since(uint32_t nowMs, uint32_t thenMs)
{
    return static_cast<int32_t>(nowMs - thenMs);
}

} // namespace

uint32_t CSendingStatus::NextState(uint32_t state, uint32_t sendingNeedMs, uint32_t nowMs) const
{
    const int32_t sinceHighMs = Since(nowMs, m_lastHighMs.load(std::memory_order_relaxed));
    switch (state) {
    case STATE_NORMAL:
        // The higher limit is tested first, so one large reading goes straight to
        // STATE_FAR_BEHIND.
        if (sendingNeedMs > kFarBehindMs)
            return STATE_FAR_BEHIND;
        return sendingNeedMs > kBehindMs ? STATE_BEHIND : STATE_NORMAL;
    case STATE_BEHIND:
        if (sendingNeedMs > kFarBehindMs)
            return STATE_FAR_BEHIND;
        return sinceHighMs > kBehindExpiryMs ? STATE_NORMAL : STATE_BEHIND;
    // Leaves only by expiry and straight to STATE_NORMAL, never through STATE_BEHIND; a low
    // reading alone does not end it.
    case STATE_FAR_BEHIND: return sinceHighMs > kFarBehindExpiryMs ? STATE_NORMAL : STATE_FAR_BEHIND;
    default: return state;
    }
}

void CSendingStatus::UpdateSendingStatus(uint32_t sendingNeedMs, uint32_t nowMs)
{
    // Stored for every reading, even if the state stays the same, because GetSendingStatus()
    // measures staleness from it.
    m_lastUpdateMs.store(nowMs, std::memory_order_relaxed);
    const uint32_t lastState = m_state.load(std::memory_order_relaxed);
    const uint32_t newState = NextState(lastState, sendingNeedMs, nowMs);
    // Every change to a state behind comes with a reading above kBehindMs.
    if (sendingNeedMs > kBehindMs)
        m_lastHighMs.store(nowMs, std::memory_order_relaxed);

    QRTP_VERBOSE("CSendingStatus::UpdateSendingStatus laststate=" << lastState << " newstate=" << newState
                                                                  << " sendingNeedMs=" << sendingNeedMs);
    if (newState == lastState)
        return;
    QRTP_INFO("CSendingStatus::UpdateSendingStatus change state laststate=" << lastState << " newstate=" << newState
                                                                            << " sendingNeedMs=" << sendingNeedMs);
    m_state.store(newState, std::memory_order_relaxed);
}

uint32_t CSendingStatus::GetSendingStatus(uint32_t nowMs)
{
    const uint32_t state = m_state.load(std::memory_order_relaxed);
    if (state != STATE_NORMAL && Since(nowMs, m_lastUpdateMs.load(std::memory_order_relaxed)) > kStaleMs) {
        // Asking can change the state: the reset is stored, so the next reading is judged from
        // STATE_NORMAL.
        m_state.store(STATE_NORMAL, std::memory_order_relaxed);
        return STATE_NORMAL;
    }
    return state;
}

} // namespace qrtp
