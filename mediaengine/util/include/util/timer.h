#pragma once

#include "util/export.h"
#include "util/result.h"
#include "util/thread.h"
#include "util/time_value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

/// What a timer queue calls, on its thread.
class QRTP_API ICmTimerHandler {
public:
    virtual void OnTimeout() = 0;

protected:
    virtual ~ICmTimerHandler() = default;
};

/// The timers of one thread, one for each handler. CCmTimerWrapperID is the way to use it, and states the rules.
class QRTP_API ICmTimerQueue {
public:
    virtual CmResult ScheduleTimer(ICmTimerHandler& handler, const CCmTimeValue& interval, uint32_t count) = 0;
    virtual CmResult CancelTimer(ICmTimerHandler& handler) = 0;

protected:
    virtual ~ICmTimerQueue() = default;
};

class CCmTimerWrapperID;

class QRTP_API CCmTimerWrapperIDSink {
public:
    /// One tick of `timer`, on the timer's thread and under no lock of this layer.
    virtual void OnTimer(CCmTimerWrapperID* timer) = 0;
    virtual ~CCmTimerWrapperIDSink() = default;
};

/// A one-shot, counted or endless timer on a worker thread. Thread-safe; its own tick may schedule, cancel or
/// destroy it. Deadlines are absolute, so ticks do not drift; those that a stalled thread missed altogether are not
/// made up for.
class QRTP_API CCmTimerWrapperID final : private ICmTimerHandler {
public:
    static constexpr uint32_t kEndless = 0;

    CCmTimerWrapperID() = default;
    CCmTimerWrapperID(const CCmTimerWrapperID&) = delete;
    CCmTimerWrapperID& operator=(const CCmTimerWrapperID&) = delete;
    /// Cancels. The thread may be gone by then.
    ~CCmTimerWrapperID() override;

    /// ScheduleInThread on the calling thread; CM_ERROR_NOT_AVAILABLE when that is no worker thread.
    CmResult Schedule(CCmTimerWrapperIDSink* sink, const CCmTimeValue& interval, uint32_t count = kEndless);
    /// Ticks `count` times, first after one interval, in place of any earlier schedule. An interval of 0 is 1 ms.
    CmResult ScheduleInThread(ACmThread* thread, CCmTimerWrapperIDSink* sink, const CCmTimeValue& interval,
                              uint32_t count = kEndless);
    /// Succeeds on an idle timer. From another thread it waits out a running tick, so never call it under a lock that
    /// the tick takes.
    CmResult Cancel();

private:
    void OnTimeout() override;

    std::atomic<CCmTimerWrapperIDSink*> m_sink{nullptr};
    std::mutex m_mutex;
    /// The thread of the latest schedule. Guarded by m_mutex.
    std::weak_ptr<ACmThread> m_thread;
};
