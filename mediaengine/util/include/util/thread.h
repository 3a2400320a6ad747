#pragma once

#include "util/event.h"
#include "util/export.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

class ICmTimerQueue;

/// Names a thread of the process. Never 0, and never used twice.
using CmThreadId = uint64_t;

/// What a thread is for.
enum CmThreadType : int32_t {
    kThreadTypeUser = 0,
    kThreadTypeSharedWorker = 4,
    kThreadTypeSmoothSend = 22,
    kThreadTypeRtcp = 23,
};

/// A worker thread with an event queue and timers. Thread-safe. The object stays valid while a handle to it exists,
/// and refuses work once the thread is stopping.
class QRTP_API ACmThread : public std::enable_shared_from_this<ACmThread> {
public:
    virtual ~ACmThread() = default;

    virtual CmThreadId GetThreadId() const = 0;
    virtual CmThreadType GetThreadType() const = 0;
    virtual ICmEventQueue* GetEventQueue() = 0;
    virtual ICmTimerQueue* GetTimerQueue() = 0;

    /// Asks the thread to end after its current event or tick. Queued events are destroyed unrun.
    virtual CmResult Stop() = 0;
    /// Waits until the thread has ended; CM_ERROR_WOULD_DEADLOCK on the thread itself.
    virtual CmResult Join() = 0;
    /// Stop and Join. On the thread itself it leaves the thread to end and free itself. Gives CM_OK.
    virtual CmResult Destory() = 0;

    /// Whether the caller runs on this thread.
    bool IsCurrent() const;
};

/// Shares a thread. The last of the handles that stem from CreateUserTaskThread calls Destory.
using CCmThreadPtr = std::shared_ptr<ACmThread>;

/// Starts a thread. Without `withEventQueue` or `withTimerQueue` it refuses that kind of work.
QRTP_API CmResult CreateUserTaskThread(std::string_view name, CCmThreadPtr& thread, bool withEventQueue = true,
                                       bool withTimerQueue = true, CmThreadType type = kThreadTypeUser);

/// The layer's own thread of a type, started on first use and kept until exit. Only kThreadTypeSharedWorker has one.
QRTP_API CCmThreadPtr GetThread(CmThreadType type);

/// The id of the calling thread, worker or not.
QRTP_API CmThreadId GetThreadSelfId();

/// Threads that several users share by name. Thread-safe.
class QRTP_API ACmThreadSingletonFactory {
public:
    static ACmThreadSingletonFactory& Instance();

    /// Counts a user of the thread, and starts it for the first. Null, and not counted, when it cannot be started.
    virtual CCmThreadPtr GetSingletonThread(std::string_view name) = 0;
    /// Counts a user off; after the last, the thread is stopped and joined.
    virtual CmResult ResleseSingletonThread(std::string_view name) = 0;

protected:
    virtual ~ACmThreadSingletonFactory() = default;
};

namespace qrtp {

/// An event that calls a callable, whose captures live as long as the event.
template <class Function>
class CExecuteEvent final : public ICmEvent {
public:
    explicit CExecuteEvent(Function function) : m_function(std::move(function)) {}

    CmResult OnEventFire() override
    {
        m_function();
        return CM_OK;
    }

private:
    Function m_function;
};

enum class Dispatch {
    /// Queue the work and go on.
    Post,
    /// Wait until the work has run; on the target thread itself, run it at once.
    Send,
};

/// Runs `function` on `thread`. When the thread is null (CM_ERROR_NULL_POINTER) or refuses it, it never runs.
template <class Function>
CmResult RunInCmThread(ACmThread* thread, Function function, Dispatch dispatch = Dispatch::Post)
{
    if (thread == nullptr)
        return CM_ERROR_NULL_POINTER;
    ICmEventQueue* queue = thread->GetEventQueue();
    auto* event = new CExecuteEvent<Function>(std::move(function));
    return dispatch == Dispatch::Post ? queue->PostEvent(event) : queue->SendEvent(event);
}

template <class Function>
CmResult RunInCmThread(const CCmThreadPtr& thread, Function function, Dispatch dispatch = Dispatch::Post)
{
    return RunInCmThread(thread.get(), std::move(function), dispatch);
}

} // namespace qrtp
