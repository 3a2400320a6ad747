#pragma once

#include "base/periodic_timer.h"

#include <mutex>
#include <string_view>

namespace qrtp {

/// A periodic tick on a thread of its own. A subclass implements `OnTimer`, and calls `Stop` in its destructor: this
/// class's is too late for a tick that is on its way. One owner starts and stops it.
class CScheduler : public CCmTimerWrapperIDSink {
public:
    static constexpr uint32_t kDefaultIntervalUs = 20'000;

    ~CScheduler() override;

    /// Starts the thread, and with `startTimer` the ticks.
    virtual Result Start(std::string_view threadName, bool startTimer, CmThreadType threadType);
    /// Returns when the thread has ended.
    virtual Result Stop();

    /// These two are called on the scheduler's thread.
    virtual Result StartTimer();
    virtual Result StopTimer();

    /// Null while stopped. Any thread.
    CCmThreadPtr Thread() const;
    /// Whether the ticks run. Any thread.
    bool IsTimerRunning() const { return m_timer.IsRunning(); }

protected:
    bool IsOwnTimer(const CCmTimerWrapperID* timer) const { return m_timer.Is(timer); }

    /// A subclass may change it before the timer starts.
    uint32_t m_timerIntervalInMicroSec = kDefaultIntervalUs;

private:
    class CStartEvent;
    class CStopEvent;

    void SetThread(CCmThreadPtr thread);

    mutable std::mutex m_threadLock; ///< Guards m_thread.
    CCmThreadPtr m_thread;
    CPeriodicTimer m_timer{*this};
};

} // namespace qrtp
