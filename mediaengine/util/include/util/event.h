#pragma once

#include "util/export.h"
#include "util/recycler.h"
#include "util/result.h"

/// Work for another thread. It is fired at most once, and destroyed exactly once: after it ran, when the queue
/// refuses it, or when the queue's thread ends first.
class QRTP_API ICmEvent : public CCmRecycled {
public:
    virtual CmResult OnEventFire() = 0;
    virtual void OnDestorySelf() { delete this; }
    virtual ~ICmEvent() = default;
};

/// The one first-in, first-out queue of a thread. Any thread may call; both calls take the event over, also when they
/// fail. CM_OK says that it was queued or has run, whatever OnEventFire gave; a stopping thread gives
/// CM_ERROR_NOT_AVAILABLE.
class QRTP_API ICmEventQueue {
public:
    virtual CmResult PostEvent(ICmEvent* event) = 0;
    /// Returns when the event has run and is destroyed. On the queue's own thread it runs at once.
    virtual CmResult SendEvent(ICmEvent* event) = 0;

protected:
    virtual ~ICmEventQueue() = default;
};
