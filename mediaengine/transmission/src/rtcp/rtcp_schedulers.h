#pragma once

#include "base/object_key.h"
#include "base/rtcp_scheduler.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

class CRTCPHandler;

/// The three periodic ticks of an RTCP handler on the "rtcp" thread. Each is owned by its handler, which it calls
/// back; its destructor stops it and waits, so no tick reaches a handler that is gone.
class CRTCPHandlerScheduler : public CRTCPScheduler, public CObjectKey {
public:
    CRTCPHandlerScheduler(CRTCPHandler& owner, uint32_t intervalUs, const char* name);
    ~CRTCPHandlerScheduler() override;

    /// Whether a start was asked for; the timer runs once the "rtcp" thread has come to it.
    bool IsStartRequested() const { return m_startRequested.load(std::memory_order_acquire); }
    void MarkStartRequested() { m_startRequested.store(true, std::memory_order_release); }

protected:
    CRTCPHandler& Owner() const { return m_owner; }

private:
    CRTCPHandler& m_owner;
    std::atomic<bool> m_startRequested{false};
};

/// The periodic report, every 1000 ms.
class CRTCPReportScheduler final : public CRTCPHandlerScheduler {
public:
    static constexpr uint32_t kIntervalUs = 1000000;
    explicit CRTCPReportScheduler(CRTCPHandler& owner);
    void OnTimer(CCmTimerWrapperID* timer) override;
};

/// The generic-NACK collection, every 20 ms.
class CGNACKScheduler final : public CRTCPHandlerScheduler {
public:
    static constexpr uint32_t kIntervalUs = 20000;
    explicit CGNACKScheduler(CRTCPHandler& owner);
    void OnTimer(CCmTimerWrapperID* timer) override;
};

/// The bandwidth controller's resilience tick, every 500 ms.
class CRTCPRovaTickScheduler final : public CRTCPHandlerScheduler {
public:
    static constexpr uint32_t kIntervalUs = 500000;
    explicit CRTCPRovaTickScheduler(CRTCPHandler& owner);
    void OnTimer(CCmTimerWrapperID* timer) override;
};

} // namespace qrtp
