/*
 * Turns a stream of true and false reports into few callbacks by counting the true ones in an
 * atomic counter that a false report sets back to 0. The manager routes a report by index to that
 * slot's notifier. A notifier has to be created before its reports count: a report for an empty
 * slot is dropped.
 */
#include "base/state_notifier.h"

#include "base/trace.h"

namespace qrtp {

CStateNotifier::CStateNotifier(FirstCallback onFirst, CountCallback onCleared, CountCallback onPeriodic,
                               uint32_t period)
    : m_period(period),
      m_onFirst(std::move(onFirst)),
      m_onCleared(std::move(onCleared)),
      m_onPeriodic(std::move(onPeriodic))
{}

void CStateNotifier::Notify(bool active)
{
    if (active)
        Raise();
    else
        Clear();
}

void CStateNotifier::Raise()
{
    const uint32_t count = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
    // The atomic increment gives concurrent callers different counts, so one of them alone sees 1.
    if (count == 1 && m_onFirst)
        m_onFirst();
    // The zero test has to stand ahead of the modulo, which would otherwise divide by zero. A
    // period of 500 calls back at 500, 1000 and so on; a period of 1 also does so at the first
    // occurrence.
    if (m_period != 0 && count % m_period == 0 && m_onPeriodic)
        m_onPeriodic(count);
}

void CStateNotifier::Clear()
{
    // Every good packet comes here, so look before writing.
    if (m_count.load(std::memory_order_relaxed) == 0)
        return;
    // Several threads may pass the check above, but the exchange hands the count to one of them;
    // the others get 0 and stay silent.
    const uint32_t count = m_count.exchange(0, std::memory_order_relaxed);
    if (count != 0 && m_onCleared)
        m_onCleared(count);
}

CStateNotificationManager::CStateNotificationManager(uint32_t maxCount) : m_maxCount(maxCount), m_slots(maxCount) {}

CStateNotificationManager::~CStateNotificationManager()
{
    for (auto& slot : m_slots)
        delete slot.load();
}

CStateNotifier* CStateNotificationManager::GetOrCreateNotifier(uint32_t index, CStateNotifier::FirstCallback onFirst,
                                                               CStateNotifier::CountCallback onCleared,
                                                               CStateNotifier::CountCallback onPeriodic,
                                                               uint32_t period)
{
    if (!IsValid(index))
        return nullptr;
    auto& slot = m_slots[index];
    if (!slot.load()) {
        const std::lock_guard lock(m_creationLock);
        // Another thread may have filled the slot while this one waited for the lock; its notifier
        // then stays and the callbacks given here go unused.
        if (!slot.load())
            slot = new CStateNotifier(std::move(onFirst), std::move(onCleared), std::move(onPeriodic), period);
    }
    return slot.load();
}

void CStateNotificationManager::Notify(uint32_t index, bool active)
{
    if (!IsValid(index))
        return;
    if (CStateNotifier* notifier = m_slots[index].load())
        notifier->Notify(active);
}

bool CStateNotificationManager::IsValid(uint32_t index) const
{
    QRTP_ASSERT(index < m_maxCount);
    return index < m_maxCount;
}

} // namespace qrtp
