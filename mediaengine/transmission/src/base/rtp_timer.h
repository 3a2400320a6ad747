#pragma once

#include "qrtp/result.h"
#include "util/timer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qrtp {

class IRTPTimerCallback {
public:
    /// One tick, on the timer's thread and under no lock of the timer.
    virtual void OnTimer() = 0;
    virtual ~IRTPTimerCallback() = default;
};

/// A counted or endless timer that calls a weakly held callback. Thread-safe; hold it by `std::shared_ptr`.
class CRTPTimer final : public CCmTimerWrapperIDSink, public std::enable_shared_from_this<CRTPTimer> {
public:
    static constexpr uint32_t kEndless = CCmTimerWrapperID::kEndless;

    /// Ticks on `thread`, by default the "rtcp" thread of this moment.
    explicit CRTPTimer(CCmThreadPtr thread = nullptr);
    ~CRTPTimer() override;

    /// Ticks `count` times. QRTP_ERR_WRONG_STATE while it runs, which a counted timer does until its last tick
    /// begins; QRTP_ERR_NO_OBJECT without a thread.
    Result Start(std::weak_ptr<IRTPTimerCallback> callback, uint32_t intervalMs, uint32_t count);
    /// No tick begins afterwards. Without `mayPost` it also waits for one in progress, so hold no lock that the
    /// callback takes.
    Result Stop(bool mayPost);

private:
    /// Numbers the accepted starts, so that an event or tick of an earlier one cannot act on a later one.
    using RunNumber = uint64_t;

    class CStartEvent;
    class CStopEvent;

    void OnTimer(CCmTimerWrapperID* timer) override;
    void StartTimerImpl(RunNumber run, uint32_t intervalMs, uint32_t count);
    void StopTimerImpl();
    bool BeginTick(std::shared_ptr<IRTPTimerCallback>& callback);

    bool IsRunning() const { return m_endless || m_remaining != 0; }
    void EndRun();

    const CCmThreadPtr m_thread;

    std::mutex m_lock; ///< Guards the next five.
    std::weak_ptr<IRTPTimerCallback> m_callback;
    RunNumber m_run = 0;
    bool m_endless = false;
    uint32_t m_remaining = 0;
    bool m_inTick = false;

    RunNumber m_scheduledRun = 0; ///< The run for which m_timer was last scheduled. On the timer's thread only.
    std::atomic<bool> m_scheduled{false};
    CCmTimerWrapperID m_timer;
};

} // namespace qrtp
