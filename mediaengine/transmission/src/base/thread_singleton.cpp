/*
 * Starts the thread when the user count leaves 0 and stops, joins and drops it when the count
 * returns to 0. One lock covers a whole start or stop; a second one covers just the pointer, so
 * that the thread can be looked up during a join.
 */
#include "base/thread_singleton.h"

#include "base/trace.h"

namespace qrtp {

CThreadSingleton& CThreadSingleton::Instance()
{
    // Never destroyed: it must outlive every thread that asks for it.
    static auto& instance = *new CThreadSingleton;
    return instance;
}

CThreadSingleton::CThreadSingleton(ThreadMaker makeThread) : m_makeThread(std::move(makeThread)) {}

CmResult CThreadSingleton::MakeRtcpThread(CCmThreadPtr& thread)
{
    return CreateUserTaskThread("rtcp", thread, true, true, kThreadTypeRtcp);
}

bool CThreadSingleton::AddUserCount()
{
    const std::lock_guard lock(m_userLock);
    if (m_userCount++ != 0)
        return true;
    CCmThreadPtr thread;
    if (const CmResult result = m_makeThread(thread); result != CM_OK) {
        QRTP_WARN_PLAIN("CThreadSingleton(): failed to create a thread, err: " << result);
        // Undoes the increment above, so that the next user counts as the first and makes another
        // attempt.
        m_userCount = 0;
        return false;
    }
    SetThread(std::move(thread));
    QRTP_INFO_PLAIN("CThreadSingleton(): thread launched");
    return true;
}

void CThreadSingleton::SubUserCount()
{
    const std::lock_guard lock(m_userLock);
    if (m_userCount == 0) {
        QRTP_WARN_PLAIN("CThreadSingleton::SubUserCount(), user count is 0");
        return;
    }
    if (--m_userCount != 0)
        return;
    // The pointer stays published until the join is over, so code still running on the thread can
    // go on finding it.
    const CCmThreadPtr thread = Thread();
    thread->Stop();
    if (const CmResult result = thread->Join(); result != CM_OK)
        QRTP_WARN_PLAIN("CThreadSingleton(): failed to join the thread, err: " << result);
    thread->Destory();
    SetThread(nullptr);
    QRTP_INFO_PLAIN("CThreadSingleton(): thread destroyed");
}

CCmThreadPtr CThreadSingleton::Thread() const
{
    const std::lock_guard lock(m_threadLock);
    return m_thread;
}

void CThreadSingleton::SetThread(CCmThreadPtr thread)
{
    const std::lock_guard lock(m_threadLock);
    // The swap leaves the old pointer in the parameter, which outlives the lock guard, so that
    // reference is released outside the lock.
    m_thread.swap(thread);
}

} // namespace qrtp
