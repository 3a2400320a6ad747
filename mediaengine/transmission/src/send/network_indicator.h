#pragma once

#include "qrtp/network_indicator.h"
#include "qrtp/statistics.h"
#include "send/loss_pattern_detector.h"
#include "util/thread.h"
#include "util/timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace qrtp {

/// Rates the uplink and downlink of the process, 0 to 50, from the statistics of every registered session: a
/// loss-pattern detector for each session and direction, the worst score over the sessions, and a moving average of
/// it. Ticks every `update_interval` ms on the "low-pri-stat" thread while a session is registered.
///
/// Thread-safe. The tick and the registrations share m_lock; registering, unregistering, Start and Stop are also
/// serialised by m_controlLock, which the tick never takes, so the timer is cancelled without the tick's lock.
class CNetworkIndicatorImp : public CCmTimerWrapperIDSink {
public:
    using NetworkDirection = CNetworkIndicator::NetworkDirection;
    using NetworkIndex = CNetworkIndicator::NetworkIndex;

    static constexpr int32_t kBestIndex = 50;
    static constexpr int32_t kDefaultUpdateIntervalMs = 1000;
    static constexpr float kDefaultIndexMaFactor = 0.8F;
    static constexpr uint32_t kLogIntervalMs = 5000;
    static constexpr const char* kThreadName = "low-pri-stat";

    /// The one indicator, built at first use so that a host can name the configuration file first.
    static CNetworkIndicatorImp& Instance();

    /// Reads `index_ma_factor` of the configuration file.
    CNetworkIndicatorImp();
    CNetworkIndicatorImp(const CNetworkIndicatorImp&) = delete;
    CNetworkIndicatorImp& operator=(const CNetworkIndicatorImp&) = delete;
    ~CNetworkIndicatorImp() override;

    /// A session client registers itself through its statistics face, which is all that the indicator reads.
    /// True when added. The first session starts the ticks.
    bool RegisterSessionClient(IRTCPStatistic* session);
    /// True when removed. The last session stops the ticks.
    bool UnRegisterSessionClient(IRTCPStatistic* session);

    virtual Result Start();
    /// Cancels the ticks, gives the thread back and resets the indexes; the sessions stay registered.
    virtual Result Stop();
    virtual bool IsStarted() const { return m_started.load(); }
    /// The resets of Stop, alone.
    Result ResetIndex();

    /// Any thread, no lock.
    NetworkIndex GetNetworkIndex(NetworkDirection direction) const;
    /// One key of the "network_idx" section of the configuration file, or its default; 0 for an unknown key.
    static float GetNetworkIdxParam(std::string_view key);
    /// Quantises a score to the nearest index at or below it; 0 outside 10 to 50.
    static NetworkIndex ToNetworkIndex(int32_t index);

    void OnTimer(CCmTimerWrapperID* timer) override;
    /// One tick at `nowMs`, as the timer runs it.
    void OnTick(uint32_t nowMs);

    int32_t GetUplinkIndex() const { return m_uplinkIdx.load(); }
    int32_t GetDownlinkIndex() const { return m_downlinkIdx.load(); }
    float GetUplinkAverage() const { return m_uplinkIdxAvg.load(); }
    float GetDownlinkAverage() const { return m_downlinkIdxAvg.load(); }

private:
    struct DirectionIndex {
        CLossPatternDectector detector;
        int32_t networkIndex = 0;
    };
    struct IndexPerSession {
        DirectionIndex uplink;
        DirectionIndex downlink;
    };

    Result StartLocked();
    Result StopLocked();
    void ResetIndexes();
    void UpdateNetworkIndex(IRTCPStatistic* session, IndexPerSession& record, uint32_t nowMs);
    int32_t ScoreDirection(DirectionIndex& direction, int32_t rttMs, float lossRatio, uint32_t nowMs) const;
    void CalcOverallNetworkIndex();
    void UpdateAvgNetworkIndex();
    float FoldIntoAverage(int32_t index, float average) const;

    std::map<IRTCPStatistic*, std::shared_ptr<IndexPerSession>> m_sessions;
    /// Guards m_sessions, the log fields, and the writes of the indexes.
    std::recursive_mutex m_lock;
    uint32_t m_lastLogMs = 0;
    bool m_logGate = false;
    std::atomic<int32_t> m_uplinkIdx{kBestIndex};
    std::atomic<int32_t> m_downlinkIdx{kBestIndex};
    std::atomic<float> m_uplinkIdxAvg{0.0F};
    std::atomic<float> m_downlinkIdxAvg{0.0F};
    const float m_indexMaFactor;
    /// Serialises the registrations, Start and Stop; guards m_thread.
    std::mutex m_controlLock;
    CCmTimerWrapperID m_timer;
    CCmThreadPtr m_thread;
    std::atomic<bool> m_started{false};
};

} // namespace qrtp
