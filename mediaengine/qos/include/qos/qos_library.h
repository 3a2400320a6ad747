#pragma once

#include "qos/audio_config.h"
#include "qos/network_metrics_record.h"
#include "qos/statistics_records.h"
#include "util/export.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The bandwidth estimation and control that sessions use: one controller for each QoS group, feedback generators for
// what a session receives, and one transport-wide estimator for the process. A host may put a library of its own
// behind these interfaces. Each object locks for itself; calls come on the threads that send and receive packets and
// on the "rtcp" thread. Times in ms are the library's millisecond tick, times in µs its microsecond tick clock.

namespace qqos {

/// Names a QoS group: the sessions of one key share one bandwidth.
struct QoSGroupKey {
    static constexpr uint32_t kMaxLength = 256;

    std::array<uint8_t, kMaxLength> key{};
    /// Of the bytes in `key`, at most kMaxLength.
    uint32_t length = 0;
};

/// What the controller receives with each of its decisions; the words that a session reads have names.
struct QoSInformationRecord {
    /// As the controller measured them here and at the peer, in bytes per second; 0 when it did not.
    uint32_t sendRate = 0;
    uint32_t receiveRate = 0;
    uint32_t queuingDelayMs = 0;
    uint32_t rttMs = 0;
    /// 0 to 1.
    float lossRatio = 0;
};

/// The split of one decision of the newer resilience interface. Bandwidths are in bits per second.
struct RovaBandwidthEvent {
    enum Decision : uint32_t {
        DECISION_NONE = 0,
        DECISION_UP = 1,
        /// The session's token bucket is reset.
        DECISION_DOWN = 2,
        DECISION_HOLD = 3,
    };

    uint32_t mediaBandwidth = 0;
    bool fecOn = false;
    uint32_t sessionBandwidth = 0;
    bool probing = false;
    bool rtxOn = false;
    uint32_t fecBandwidth = 0;
    uint32_t rtxBandwidth = 0;
    uint32_t decision = DECISION_NONE;
    bool dredRecommended = false;
};

/// The FEC decision that comes with a RovaBandwidthEvent: the bytes of the resilience component's FecConfig, which
/// this layer cannot name.
struct RovaFecConfigRecord {
    static constexpr uint32_t kConfigBytes = 56;

    alignas(8) std::array<uint8_t, kConfigBytes> config{};
    bool present = false;
};

/// The retransmission decision that comes with a RovaBandwidthEvent.
struct RovaRtxConfigRecord {
    uint8_t retryLimit = 0;
    /// The retransmission state of every SSRC.
    uint8_t allSsrcSwitch = 0;
    uint8_t perNackRetryLimit = 0;
    bool present = false;
};

/// The resilience component's FecEncoderStats, field by field: what the FEC encoder made of its budget.
struct FreshFecEncoderStats {
    uint32_t fecRate = 0; ///< Repair bits per second.
    uint32_t max_K = 0;
    uint32_t avg_K = 0;
    uint32_t state = 0;
};

/// The resilience component's FecFeedbackReport, field by field: how the receiver's FEC did.
struct FreshFecFeedbackReport {
    uint32_t rtpPkt = 0;
    uint8_t beforeLoss = 0;
    uint8_t afterLoss = 0;
    uint8_t maxBurst = 0;
    uint8_t protect90 = 0;
    uint32_t fecPkt = 0;
    uint8_t fecLoss = 0;
    bool fecCorrupt = false;
};

/// The switches of a robust rollback, from the configuration store.
struct RobustRollbackConfig {
    bool sustainAtRollback = true;
    bool rollupAtHold = true;
    bool sustainProbe = true;
    bool sustainAtDownTriggers = true;
    bool sustainAtAdjustment = true;
    uint32_t minProbeDurationMs = 250;
    double reportedEstimateMargin = 0.0;
    double congestionBackoffMargin = 0.1;
};

/// The sixteen bytes in which the newer interface's session describes its resilience mode to the controller.
using ResilienceModeRecord = std::array<uint8_t, 16>;

/// Hears the controller's decisions for one session.
class QRTP_API IQoSServiceListener {
public:
    virtual ~IQoSServiceListener() = default;

    /// `bandwidth` and `targetRate` are in bytes per second: the session's share, and what the group may send.
    /// `lowBandwidth` concerns audio only.
    virtual void OnNetworkControlledInformation(uint32_t state, const QoSInformationRecord& info, uint32_t bandwidth,
                                                uint32_t targetRate, bool receiveSide, uint8_t lowBandwidth,
                                                bool hold) = 0;
    /// From the newer interface's controller only. `totalBps` is null when absent; `nowMs` and `rttMs` are handed on.
    virtual void OnRovaBandwidthEvent(const RovaBandwidthEvent& /*event*/, const uint32_t* /*totalBps*/,
                                      const RovaFecConfigRecord& /*fec*/, const RovaRtxConfigRecord& /*rtx*/,
                                      uint32_t /*nowMs*/, uint32_t /*rttMs*/)
    {}
};

/// What the controller asks of a session. Bandwidths are in bytes per second.
class QRTP_API IAppBandwidthContact {
public:
    virtual ~IAppBandwidthContact() = default;

    virtual uint32_t GetMaxBandwidth(uint8_t ratioSelector, float resilienceWeight, bool isMaxSubscribed) = 0;
    /// With audio FEC.
    virtual uint32_t GetMinBandwidth() = 0;
    /// Without FEC.
    virtual uint32_t GetMinMediaBandwidth() = 0;
    virtual uint32_t GetMaxSubscribedBandwidth() = 0;
    virtual void GetAdaptiveAudioBWConfig(AdaptiveAudioBWConfig& config) = 0;
    virtual void SetBandwidthShareFlag(bool share) = 0;
    virtual void SetRateDiscountEnabled(bool enabled) = 0;
    virtual bool GetContactFlag() = 0;
    virtual bool IsScreenShareSession() { return false; }
    virtual uint32_t GetRtxBandwidth(uint32_t bandwidth) = 0;
    virtual uint32_t GetRequiredBandwidth(uint32_t bandwidth) = 0;
    virtual uint32_t GetMaxRequiredUplinkConstrainedBW() = 0;
    virtual uint32_t GetLastMaxBandwidth() = 0;
};

/// The arguments of IQoSBandwidthController::Init.
struct ControllerInitParams {
    bool udp = true;
    uint32_t controllerValue = 0;
    bool feedbackGenerator = false;
    bool receiveSide = false;
    bool twcc = false;
};

/// The arguments of IQoSBandwidthController::RegisterService.
struct ServiceRegistration {
    IAppBandwidthContact* contact = nullptr;
    IQoSServiceListener* listener = nullptr;
    bool contactFlag = false;
    bool udp = true;
    bool receiveSide = false;
    bool registrationFlag = false;
    /// 0 when the session set none.
    uint32_t maxSessionBandwidth = 0;
    ResilienceModeRecord resilienceMode{};
    uint64_t resilienceValue = 0;
};

/// Decides the bandwidth of the sessions of one QoS group. Results are 0 for success.
class QRTP_API IQoSBandwidthController {
public:
    virtual int32_t Init(const ControllerInitParams& params) = 0;
    /// Gives the session's service id in `serviceId`.
    virtual int32_t RegisterService(const ServiceRegistration& registration, uint32_t& serviceId) = 0;
    virtual void UnregisterService(uint32_t serviceId) = 0;
    virtual int32_t Reset(uint32_t serviceId) = 0;
    virtual int32_t Restart(uint32_t serviceId) = 0;
    /// `value` is 0, or the transport-wide estimator's sixth value.
    virtual int32_t OnPeerFeedback(uint32_t nowMs, uint32_t serviceId, const NetworkMetricsRecord& metrics,
                                   uint32_t value) = 0;
    virtual void OnPacketSent(uint32_t nowMs, uint32_t serviceId, uint32_t ssrc, uint32_t length, bool isFec,
                              bool isRtx, bool failed) = 0;
    virtual void OnMaxDelayReached(uint32_t serviceId) = 0;
    /// Ends the controller.
    virtual void Release() = 0;
    virtual void SetSwitch(bool on) = 0;
    virtual void SetDynamicAudioFec(bool on) = 0;
    virtual void OnTick(uint32_t nowMs) = 0;
    virtual bool IsTickRequired() = 0;
    /// The call whose configuration the controller reads, and the one under which it reads its feature toggles.
    virtual void SetFeatureCallId(uint32_t callId) = 0;
    virtual void SetCallId(uint32_t callId) = 0;
    virtual void SetDredRecommendationConfig(uint32_t serviceId, const DredRecommendationConfig& config) = 0;
    virtual void SetRobustRollbackConfig(const RobustRollbackConfig& config) = 0;

protected:
    virtual ~IQoSBandwidthController() = default;
};

/// The controller of the newer resilience interface, which also decides FEC and retransmission.
class QRTP_API CQoSBandwidthControllerFreshAPI : public IQoSBandwidthController {
public:
    virtual int32_t UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& mode, uint64_t value) = 0;
    virtual int32_t OnFecEncoderStats(uint32_t serviceId, const FreshFecEncoderStats& stats) = 0;
    virtual int32_t OnFecFeedbackReport(uint32_t serviceId, const FreshFecFeedbackReport& report) = 0;
    virtual int32_t SetRtxSwitch(uint32_t serviceId, bool on) = 0;
    virtual int32_t ForwardValue(uint32_t serviceId, uint32_t value) = 0;
    virtual int32_t SetFreshControllerFactor(uint32_t serviceId, float factor) = 0;
};

/// Measures what one session receives and writes "ROVA" network feedback about it.
class QRTP_API IQoSFeedbackGenerator {
public:
    /// 1 when network-metric feedback is due. `time` is the packet's send time from its header extension, `now100us`
    /// the receive time in 0.1 ms.
    virtual int32_t OnPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                                     uint32_t now100us, uint32_t kind, bool isMedia) = 0;
    /// 0 when it filled the record.
    virtual int32_t GetNetworkMetricFeedback(uint32_t nowMs, NetworkMetricsRecord& metrics) = 0;

protected:
    virtual ~IQoSFeedbackGenerator() = default;
};

/// Null on failure.
QRTP_API IQoSBandwidthController* QQoSCreateBandwidthController(const QoSGroupKey& key);
QRTP_API CQoSBandwidthControllerFreshAPI* QQoSCreateBandwidthControllerFreshAPI(const QoSGroupKey& key);
QRTP_API IQoSFeedbackGenerator* CreateFeedbackGeneratorEx(const QoSGroupKey& key, bool udp, uint32_t periodMs);
QRTP_API void DestroyFeedbackGeneratorEx(IQoSFeedbackGenerator* generator);

/// How one quantity of a group's path was distributed.
struct QoSMetricSeries {
    /// The estimated 0 %, 5 %, ... 100 % quantiles; fewer while there are fewer samples.
    std::vector<double> values;
    MetricPeriod period;
    double mean = 0;
};

/// A stretch of like bandwidth decisions of a group.
struct QoSNetworkEvent {
    enum Kind : uint32_t {
        KIND_HOLD = 0,
        KIND_UP = 1,
        KIND_DOWN = 2,
    };
    uint32_t kind = KIND_HOLD;
    /// At its end, in bytes per second.
    uint32_t bandwidth = 0;
    MetricPeriod period;
    double lossRatio = 0;
};

/// What the layer has seen of the path of one group.
struct AggregateNetworkMetricStats {
    enum Series : size_t {
        SERIES_RTT_MS = 0,
        SERIES_LOSS_RATIO = 1,
        SERIES_QUEUING_DELAY_MS = 2,
        SERIES_SEND_BITRATE = 3,
        SERIES_RECEIVE_BITRATE = 4,
        SERIES_ESTIMATED_BITRATE = 5,
        SERIES_COUNT = 6,
    };
    std::array<QoSMetricSeries, SERIES_COUNT> series;
    /// The shares of the decisions that found loss, and that cut for congestion.
    float lossyRatio = 0;
    float congestedRatio = 0;
    /// The last ones, oldest first.
    std::vector<QoSNetworkEvent> events;
};

/// The path as things stand.
struct NetworkMetricStatsEx {
    float currentLossRatio = 0;
    bool congested = false;
};

/// Sets the layer up; may be repeated. 0 for success.
QRTP_API int32_t QQOSInit();
/// Keeps options 1 to 8 and 10 to 13, which change nothing in this layer. 0 for success.
QRTP_API int32_t QoSSetOption(uint32_t option, const void* value, uint32_t size);
/// Gives back options 1, 2, 3 and 5 as they were set, zeros before, and sets `size` from the room at `value` to the
/// bytes written; fails when the room is shorter than the value.
QRTP_API int32_t QoSGetOption(uint32_t option, void* value, uint32_t* size);
/// Empty for a key that no sending-side group has. False then.
QRTP_API bool QoSGetNetworkMetrics(AggregateNetworkMetricStats& stats, const QoSGroupKey& key);
QRTP_API bool QoSGetNetworkMetricsEx(uint32_t nowMs, NetworkMetricStatsEx& ex, const QoSGroupKey& key);

} // namespace qqos

namespace rovav2 {

/// Writes transport-wide congestion-control feedback about what a session receives.
class QRTP_API TwccFeedbackGenerator {
public:
    virtual ~TwccFeedbackGenerator() = default;

    virtual void OnPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t length) = 0;
    /// Writes at most `limit` bytes; the length written, 0 for none.
    virtual uint32_t BuildFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                                   uint8_t feedbackCount, uint16_t redundancy, uint64_t receiveTimeUs) = 0;
    /// 0 when feedback is due.
    virtual int32_t CheckFeedback(uint64_t receiveTimeUs) = 0;
    /// Forgets every arrival not yet reported, as when the sender's transport-wide numbering starts again.
    virtual void Reset() {}
    /// The arrivals that wait for feedback.
    virtual int32_t PendingPackets() { return 0; }
};

/// The network as transport-wide feedback shows it.
struct TwccNetworkMetrics {
    /// Ratio × 256.
    uint8_t loss = 0;
    /// In 0.1 ms.
    uint32_t queuingDelay = 0;
    uint32_t fallbackRtt = 0;
    uint32_t receiveRateKbps = 0;
    /// In quarter ms; 0 when unknown.
    uint32_t rttQuarterMs = 0;
    uint32_t extraValue = 0;
};

/// The one transport-wide bandwidth estimator of the process.
class QRTP_API BandwidthEstimator {
public:
    /// Sees each packet and feedback report as the estimator takes it, on the estimator's thread.
    class PacketDebugCallback {
    public:
        virtual ~PacketDebugCallback() = default;
        virtual void OnPacketAuxInfo(uint64_t t1, uint64_t t2, uint16_t s, uint32_t r, uint64_t ignored1, uint32_t d,
                                     double f1, double f2, uint64_t ignored2, uint8_t b, uint16_t n) = 0;
        virtual void OnTwccReport(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length) = 0;
    };

    virtual ~BandwidthEstimator() = default;

    virtual void OnPacketSent(uint32_t serviceId, uint64_t sendTimeUs, uint16_t length, uint16_t twccSequence,
                              uint32_t ssrc, uint16_t sequence) = 0;
    /// Takes every transport-wide feedback message of the compound. False only for a malformed compound.
    virtual bool OnRtcpReceived(uint32_t serviceId, uint64_t nowUs, const uint8_t* compound, uint32_t length) = 0;
    virtual void OnRtt(uint32_t serviceId, uint32_t rtt100us) = 0;
    virtual void SetNow(uint64_t nowUs) = 0;
    virtual qqos::TwccSendStats GetSendStats(uint32_t serviceId) = 0;
    virtual qqos::TwccDeliveryStats GetDeliveryStats(uint32_t serviceId) = 0;
    virtual TwccNetworkMetrics GetNetworkMetrics(uint32_t serviceId, uint64_t nowUs) = 0;
    /// Null removes the callback; none comes once this has returned.
    virtual void SetPacketDebugCallback(std::shared_ptr<PacketDebugCallback> callback) = 0;
};

QRTP_API std::unique_ptr<TwccFeedbackGenerator> CreateTWCCFeedbackGeneratorEx();
/// Null when the library has none.
QRTP_API std::shared_ptr<BandwidthEstimator> GetBandwidthEstimatorEx();

} // namespace rovav2
