#pragma once

#include "util/thread.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace qrtp {

/// Keeps the process's one "rtcp" thread from its first user to its last. Thread-safe.
///
/// Adding and removing users are serialised across the start and the join of the thread, so the last user's removal
/// waits for what the thread runs: a user is never added on the thread itself while the last one may be leaving.
class CThreadSingleton {
public:
    /// Starts the thread for a first user.
    using ThreadMaker = std::function<CmResult(CCmThreadPtr& thread)>;

    static CThreadSingleton& Instance();

    /// The process's holder uses the utility library's threads; tests give a maker of their own.
    explicit CThreadSingleton(ThreadMaker makeThread = MakeRtcpThread);

    /// False, with nothing counted, when the first user's thread cannot be started: the next user tries again.
    bool AddUserCount();
    /// The last user joins the thread.
    void SubUserCount();

    /// Null while there is no user. Does not wait for a join, so the thread itself may ask.
    CCmThreadPtr Thread() const;

private:
    static CmResult MakeRtcpThread(CCmThreadPtr& thread);
    void SetThread(CCmThreadPtr thread);

    const ThreadMaker m_makeThread;

    std::recursive_mutex m_userLock; ///< Guards m_userCount; held while the thread is started or joined.
    uint32_t m_userCount = 0;
    mutable std::mutex m_threadLock; ///< Guards m_thread.
    CCmThreadPtr m_thread;
};

/// The "rtcp" thread, or null.
inline CCmThreadPtr GetRTCPThread()
{
    return CThreadSingleton::Instance().Thread();
}

/// Counts as one user of the "rtcp" thread while it lives. Declare it ahead of the members that need the thread.
/// A user whose thread could not be started counts for nothing, and leaves without subtracting.
class CRTCPThreadUser {
public:
    explicit CRTCPThreadUser(CThreadSingleton& holder = CThreadSingleton::Instance())
        : m_holder(holder), m_counted(holder.AddUserCount())
    {}
    CRTCPThreadUser(const CRTCPThreadUser&) = delete;
    CRTCPThreadUser& operator=(const CRTCPThreadUser&) = delete;
    ~CRTCPThreadUser()
    {
        if (m_counted)
            m_holder.SubUserCount();
    }

private:
    CThreadSingleton& m_holder;
    const bool m_counted;
};

} // namespace qrtp
