#pragma once

#include "util/export.h"
#include "util/mutex.h"
#include "util/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

/// The process's view of its threads, and the locks that the engine's code shares. Thread-safe.
class QRTP_API CCmThreadManager {
public:
    /// A place on which the engine listens.
    struct CListenElement {
        std::string address;
        uint16_t port = 0;
        uint32_t type = 0;

        /// By address, port and type. The addresses are compared over the length of the left one only, so an address
        /// ties with every longer one that begins with it: this is no strict weak order.
        bool operator<(const CListenElement& other) const;
    };

    struct CLinkSummary {
        uint32_t linkCount = 0;
        uint32_t LinkNum() const { return linkCount; }
    };

    using LinkSummaryMap = std::map<CListenElement, CLinkSummary>;

    static CCmThreadManager& Instance();

    static CmThreadId GetThreadSelfId() { return ::GetThreadSelfId(); }
    static bool IsThreadEqual(CmThreadId a, CmThreadId b) { return a == b; }
    static bool IsEqualCurrentThread(CmThreadId id) { return id == GetThreadSelfId(); }

    CCmMutexThreadRecursive& GetSingletonMutex() { return m_singletonMutex; }
    CCmMutexThread& GetReferenceControlMutex() { return m_referenceControlMutex; }
    /// Copies the links by listening place. This layer counts none, so the copy is empty.
    void GetLinkSummaryInfo(LinkSummaryMap& summaries);

private:
    CCmThreadManager() = default;

    CCmMutexThreadRecursive m_singletonMutex; ///< Also guards m_linkSummaries.
    CCmMutexThread m_referenceControlMutex;
    LinkSummaryMap m_linkSummaries;
};

/// Lets threads wait until a count of signals has come. Thread-safe.
class QRTP_API ThreadWaiter {
public:
    ThreadWaiter() : ThreadWaiter(1) {}
    explicit ThreadWaiter(uint32_t count) : m_count(count) {}

    /// Counts one signal; the last releases the waiters. Signals beyond the count do nothing.
    void Signal();
    void Wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    uint32_t m_count; ///< Guarded by m_mutex.
};

/// Raises a flag of the host's when it goes, so that other threads can tell that the main thread has left.
class CCmMainThreadExitProtect {
public:
    CCmMainThreadExitProtect() = default;
    CCmMainThreadExitProtect(const CCmMainThreadExitProtect&) = delete;
    CCmMainThreadExitProtect& operator=(const CCmMainThreadExitProtect&) = delete;
    ~CCmMainThreadExitProtect()
    {
        if (m_flag != nullptr)
            m_flag->store(1, std::memory_order_release);
        m_flag = nullptr;
    }

    /// The flag must outlive this object.
    void SetFlag(std::atomic<uint8_t>* flag) { m_flag = flag; }

private:
    std::atomic<uint8_t>* m_flag = nullptr;
};
