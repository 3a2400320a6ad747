#include "util/thread.h"

#include "worker_thread.h"

#include <map>
#include <mutex>
#include <string>

using cm_detail::CWorkerThread;

namespace {

class CThreadSingletonFactory final : public ACmThreadSingletonFactory {
public:
    CCmThreadPtr GetSingletonThread(std::string_view name) override
    {
        const std::scoped_lock lock(m_mutex);
        auto entry = m_threads.find(name);
        if (entry == m_threads.end()) {
            CCmThreadPtr thread;
            if (CreateUserTaskThread(name, thread) != CM_OK)
                return nullptr;
            entry = m_threads.emplace(name, SharedThread{std::move(thread), 0}).first;
        }
        ++entry->second.users;
        return entry->second.thread;
    }

    CmResult ResleseSingletonThread(std::string_view name) override
    {
        std::unique_lock lock(m_mutex);
        const auto entry = m_threads.find(name);
        if (entry == m_threads.end())
            return CM_ERROR_NOT_FOUND;
        if (--entry->second.users != 0)
            return CM_OK;
        const CCmThreadPtr thread = std::move(entry->second.thread);
        m_threads.erase(entry);
        // The thread's last event may itself call the factory.
        lock.unlock();
        return thread->Destory();
    }

private:
    struct SharedThread {
        CCmThreadPtr thread;
        uint32_t users;
    };

    std::mutex m_mutex;
    std::map<std::string, SharedThread, std::less<>> m_threads;
};

} // namespace

bool ACmThread::IsCurrent() const
{
    return GetThreadId() == GetThreadSelfId();
}

CmResult CreateUserTaskThread(std::string_view name, CCmThreadPtr& thread, bool withEventQueue, bool withTimerQueue,
                              CmThreadType type)
{
    thread.reset();
    auto worker = std::make_shared<CWorkerThread>(
        CWorkerThread::Options{std::string(name), type, withEventQueue, withTimerQueue});
    if (const CmResult result = worker->Start(); result != CM_OK)
        return result;
    // The handles have a count of their own, since the thread's reference to itself would keep the worker's above 0.
    thread = CCmThreadPtr(worker.get(), [worker](ACmThread*) mutable { std::exchange(worker, nullptr)->Destory(); });
    return CM_OK;
}

CCmThreadPtr GetThread(CmThreadType type)
{
    if (type != kThreadTypeSharedWorker)
        return nullptr;

    struct SharedWorker {
        std::mutex mutex;
        CCmThreadPtr thread;
    };
    static auto& worker = *new SharedWorker;
    const std::scoped_lock lock(worker.mutex);
    if (!worker.thread)
        CreateUserTaskThread("shared-worker", worker.thread, true, true, type);
    return worker.thread;
}

ACmThreadSingletonFactory& ACmThreadSingletonFactory::Instance()
{
    static auto& factory = *new CThreadSingletonFactory;
    return factory;
}
