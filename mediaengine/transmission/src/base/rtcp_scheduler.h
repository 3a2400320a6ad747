#pragma once

#include "base/periodic_timer.h"

#include <atomic>
#include <memory>

namespace qrtp {

/// A periodic tick on the shared "rtcp" thread. A subclass implements `OnTimer`, and calls `Stop(false)` in its
/// destructor: this class's is too late for a tick that is on its way.
class CRTCPScheduler : public CCmTimerWrapperIDSink {
public:
    explicit CRTCPScheduler(uint32_t intervalUs) : m_intervalUs(intervalUs) {}
    ~CRTCPScheduler() override;

    /// Any thread. With `post` the request is queued; without, the call waits for it. QRTP_ERR_NO_OBJECT when there
    /// is no "rtcp" thread.
    virtual Result Start(bool post);
    /// The same. No tick runs after a stop that was not posted.
    virtual Result Stop(bool post);

    /// These two are called on the "rtcp" thread.
    Result StartTimer();
    Result StopTimer() { return m_timer.Stop(); }

    /// Whether the timer is scheduled; after a posted `Start`, only once the thread has come to it.
    bool IsStarted() const { return m_timer.IsRunning(); }
    /// Takes effect when the timer next starts.
    void SetInterval(uint32_t intervalUs) { m_intervalUs = intervalUs; }

protected:
    bool IsOwnTimer(const CCmTimerWrapperID* timer) const { return m_timer.Is(timer); }

private:
    enum class State { Stopped, Started, StopPosted };

    class CRequestEvent;
    class CStartEvent;
    class CStopEvent;

    /// Takes the event over.
    static Result Request(ICmEvent* event, bool post);

    std::atomic<State> m_state{State::Stopped};
    std::atomic<uint32_t> m_intervalUs;
    /// Requests are numbered, because one that is sent on the thread itself overtakes those in the queue. These then
    /// do nothing, and do not touch the scheduler, which may be gone.
    std::atomic<uint64_t> m_lastRequested{0};
    const std::shared_ptr<std::atomic<uint64_t>> m_lastApplied = std::make_shared<std::atomic<uint64_t>>(0);
    CPeriodicTimer m_timer{*this};
};

} // namespace qrtp
