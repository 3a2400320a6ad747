#pragma once

#include <cstdint>
#include <limits>
#include <vector>

class ICmTimerHandler;

namespace cm_detail {

inline constexpr uint64_t kNeverUs = std::numeric_limits<uint64_t>::max();

/// The deadlines of one thread; equal ones come in the order in which they were scheduled. Not locked.
class CTimerHeap {
public:
    /// Replaces the handler's earlier entry. A count of 0 is endless; the interval is above 0.
    void Schedule(ICmTimerHandler* handler, uint64_t nowUs, uint64_t intervalUs, uint32_t count);
    void Cancel(const ICmTimerHandler* handler);

    uint64_t NextDeadlineUs() const { return m_entries.empty() ? kNeverUs : m_entries.front().deadlineUs; }
    /// Gives the handler of the next deadline, and moves its entry to the first of its ticks after `nowUs`.
    ICmTimerHandler* TakeTick(uint64_t nowUs);
    /// Carries the deadlines over from a clock that reads `fromUs` to one that reads `toUs`.
    void Rebase(uint64_t fromUs, uint64_t toUs);

private:
    struct Entry {
        uint64_t deadlineUs;
        uint64_t order;
        uint64_t intervalUs;
        uint32_t ticksLeft;
        ICmTimerHandler* handler;
    };

    static bool IsLater(const Entry& a, const Entry& b);

    std::vector<Entry> m_entries;
    uint64_t m_nextOrder = 0;
};

} // namespace cm_detail
