/*
 * Gathers the largest n and k seen within a window and takes them over, telling the observer, as
 * soon as either grows or the window has run out.
 */
#include "resilience/rsfec/fec_parameter_tracker.h"

#include "resilience/sequence.h"

#include <algorithm>

namespace qrtp {

CFECParameterTracker::CFECParameterTracker(IFECParameterObserver* observer, uint32_t nowMs)
    : m_observer(observer), m_windowStartMs(nowMs)
{}

void CFECParameterTracker::TrackFECParameter(uint8_t n, uint8_t k, uint32_t nowMs)
{
    m_windowMaxN = std::max(m_windowMaxN, n);
    m_windowMaxK = std::max(m_windowMaxK, k);
    const bool grew = m_windowMaxN > m_currentN || m_windowMaxK > m_currentK;
    // At exactly half the clock's range apart, the smaller tick counts as the later one.
    const bool windowOver = !rova::IsOlderTick(nowMs, m_windowStartMs + m_windowMs, rova::Tie::SmallerIsNewer);
    if (!grew && !windowOver)
        return;

    m_currentN = m_windowMaxN;
    m_currentK = m_windowMaxK;
    // The packet at hand is already counted in the values just taken.
    m_windowMaxN = 0;
    m_windowMaxK = 0;
    m_windowStartMs = nowMs;
    // Told last, so that the getters already return the new values during the call.
    if (m_observer != nullptr)
        m_observer->OnFECParameterChanged(m_currentN, m_currentK);
}

} // namespace qrtp
