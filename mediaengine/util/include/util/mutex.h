#pragma once

#include "util/result.h"

#include <mutex>

/// A lock with the engine's spelling of the operations. It also works with std::scoped_lock and std::unique_lock.
template <class Mutex>
class CCmMutexT {
public:
    CmResult Lock()
    {
        lock();
        return CM_OK;
    }
    CmResult TryLock() { return try_lock() ? CM_OK : CM_ERROR_NOT_AVAILABLE; }
    CmResult UnLock()
    {
        unlock();
        return CM_OK;
    }
    Mutex& GetMutexType() { return m_mutex; }

    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    Mutex m_mutex;
};

/// Excludes nobody.
struct CCmFakeMutex {
    void lock() {}
    bool try_lock() { return true; }
    void unlock() {}
};

/// Marks an object that is used by one thread at a time. It compares no threads, as such an object may rightly pass
/// from one thread to another.
struct CCmEnsureSingleThread {
    void EnsureSingleThread() const {}
};

/// The lock of an object that is used by one thread at a time.
struct CCmSingleThreadMutex : CCmEnsureSingleThread {
    CCmSingleThreadMutex() { EnsureSingleThread(); }
    void lock() { EnsureSingleThread(); }
    bool try_lock()
    {
        EnsureSingleThread();
        return true;
    }
    void unlock() { EnsureSingleThread(); }
};

using CCmMutexThreadBase = CCmMutexT<std::mutex>;
using CCmMutexThread = CCmMutexThreadBase;
using CCmMutexThreadRecursive = CCmMutexT<std::recursive_mutex>;
using CCmMutexNull = CCmMutexT<CCmFakeMutex>;
using CCmMutexNullSingleThread = CCmMutexT<CCmSingleThreadMutex>;
