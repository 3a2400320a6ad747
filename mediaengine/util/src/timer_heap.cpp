#include "timer_heap.h"

#include <algorithm>
#include <tuple>

namespace cm_detail {

void CTimerHeap::Schedule(ICmTimerHandler* handler, uint64_t nowUs, uint64_t intervalUs, uint32_t count)
{
    Cancel(handler);
    m_entries.push_back({nowUs + intervalUs, m_nextOrder++, intervalUs, count, handler});
    std::push_heap(m_entries.begin(), m_entries.end(), IsLater);
}

void CTimerHeap::Cancel(const ICmTimerHandler* handler)
{
    if (std::erase_if(m_entries, [handler](const Entry& entry) { return entry.handler == handler; }) != 0)
        std::make_heap(m_entries.begin(), m_entries.end(), IsLater);
}

ICmTimerHandler* CTimerHeap::TakeTick(uint64_t nowUs)
{
    std::pop_heap(m_entries.begin(), m_entries.end(), IsLater);
    Entry& entry = m_entries.back();
    ICmTimerHandler* handler = entry.handler;
    if (entry.ticksLeft != 0 && --entry.ticksLeft == 0) {
        m_entries.pop_back();
        return handler;
    }
    const uint64_t missedTicks = (nowUs - entry.deadlineUs) / entry.intervalUs;
    entry.deadlineUs += (missedTicks + 1) * entry.intervalUs;
    std::push_heap(m_entries.begin(), m_entries.end(), IsLater);
    return handler;
}

void CTimerHeap::Rebase(uint64_t fromUs, uint64_t toUs)
{
    for (Entry& entry : m_entries)
        entry.deadlineUs = toUs + (std::max(entry.deadlineUs, fromUs) - fromUs);
    std::make_heap(m_entries.begin(), m_entries.end(), IsLater);
}

bool CTimerHeap::IsLater(const Entry& a, const Entry& b)
{
    return std::tie(a.deadlineUs, a.order) > std::tie(b.deadlineUs, b.order);
}

} // namespace cm_detail
