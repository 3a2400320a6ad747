#pragma once

#include "qrtp/result.h"
#include "util/timer.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// An endless timer that knows whether it runs: what the two kinds of scheduler have in common. Start and stop it on
/// the thread on which it ticks; any thread may ask `IsRunning`.
class CPeriodicTimer {
public:
    explicit CPeriodicTimer(CCmTimerWrapperIDSink& sink) : m_sink(sink) {}

    /// Does nothing while it runs.
    Result Start(const CCmThreadPtr& thread, uint32_t intervalUs);
    /// Does nothing while it is idle.
    Result Stop();

    bool IsRunning() const { return m_running; }
    /// Whether the argument of a sink's `OnTimer` is this timer.
    bool Is(const CCmTimerWrapperID* timer) const { return timer == &m_timer; }

private:
    CCmTimerWrapperIDSink& m_sink;
    std::atomic<bool> m_running{false};
    CCmTimerWrapperID m_timer;
};

} // namespace qrtp
