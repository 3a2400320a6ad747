#pragma once

#include "util/thread.h"

#include <cstdint>
#include <mutex>

namespace qrtp {

/// Keeps the process's one "rtcp" thread from its first user to its last. Thread-safe.
class CThreadSingleton {
public:
    static CThreadSingleton& Instance();

    void AddUserCount();
    /// The last user joins the thread.
    void SubUserCount();

    /// Null while there is no user. Does not wait for a join, so the thread itself may ask.
    CCmThreadPtr Thread() const;

private:
    void SetThread(CCmThreadPtr thread);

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
class CRTCPThreadUser {
public:
    CRTCPThreadUser() { CThreadSingleton::Instance().AddUserCount(); }
    CRTCPThreadUser(const CRTCPThreadUser&) = delete;
    CRTCPThreadUser& operator=(const CRTCPThreadUser&) = delete;
    ~CRTCPThreadUser() { CThreadSingleton::Instance().SubUserCount(); }
};

} // namespace qrtp
