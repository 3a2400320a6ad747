#pragma once

#include "base/object_key.h"
#include "qos/qos_library.h"
#include "qrtp/network_status.h"
#include "qrtp/qos_control.h"
#include "qrtp/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qrtp {

class CRTCPHandler;
class CRTPSessionContext;
class CTokenBucket;

/// The bandwidth state of a session: every decision (of the QoS layer, the engine, or a peer's bit-rate limit)
/// splits the session's total into a retransmission share, a FEC share and the payload that the media may use. The
/// split goes to the engine's network status observer, the encoder managers and the session's token bucket, and the
/// least of each second is kept for the statistics. Bandwidths are bytes per second; traces show bits.
///
/// Thread-safe. Decisions come on the "rtcp" thread and on the engine's receive thread; the engine's own calls on its
/// threads. One split runs at a time; its words are atomic for the readers. The session mutex guards only the token
/// bucket and is taken last: nothing is called under it but the bucket.
class CSessionBandwidth : public CPartKey {
public:
    /// What the session client adds; the video client has its own answers.
    struct Hooks {
        /// May change the state bits of a decision before they are used.
        std::function<void(uint32_t& state)> onDowngradingCheck;
        std::function<void(uint32_t state, uint32_t evaluatedBandwidth)> onBandwidthStateChanged;
        /// The session's SetTokenBucket; null clears the bucket. Without it the bucket is stored here.
        std::function<void(std::shared_ptr<CTokenBucket> bucket)> setTokenBucket;
        /// Gives the live sending stream of the SSRC its new bandwidth; false when there is none.
        std::function<bool(uint32_t ssrc, uint32_t bytesPerSecond, IRTPNetworkStatusObserver* observer)>
            updateStreamBandwidth;
    };

    /// The words that the statistics read.
    struct Summary {
        uint32_t evaluatedBandwidth = 0;
        uint32_t allocatedBandwidth = 0;
        /// kNoMinimum while no second has ended.
        uint32_t lastSecondMinEvaluated = 0;
        float lastSecondMinRatio = 1.0F;
    };

    static constexpr uint32_t kNoMinimum = 0xFFFFFFFF;
    /// The bandwidth that a session client starts with.
    static constexpr uint32_t kConstructionBandwidth = 355555;

    /// `rtcpHandler` is null in a session without RTCP; `observer` may be null.
    CSessionBandwidth(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context,
                      std::shared_ptr<CRTCPHandler> rtcpHandler, IRTPNetworkStatusObserver* observer, Hooks hooks);
    ~CSessionBandwidth();

    CSessionBandwidth(const CSessionBandwidth&) = delete;
    CSessionBandwidth& operator=(const CSessionBandwidth&) = delete;

    // The engine's calls.
    void SetInitialBandwidthImpl(uint32_t bandwidth);
    /// Returns to the initial bandwidth. Holds no lock of the session while the RTCP handler lets its QoS handlers go.
    Result DisableQoSImpl();
    /// `transportType` is a TransportType. QRTP_ERR_REFUSED (0xFFFFFFFF) without an RTCP handler.
    Result EnableQoSImpl(const QoSEnableParams& params, uint32_t transportType);

    // IQoSServiceListener and IRTCPHandlerSink.
    void OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info, uint32_t bandwidth,
                                        uint32_t targetRate, bool receiveSide, uint8_t lowBandwidth, bool hold);
    void OnAllocatedBandwidth(uint32_t bandwidth);
    void OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond);
    void OnRecvBandwidthChanged(uint32_t bitsPerSecond);
    void OnLossRatioIndication(float lossRatio);

    /// Splits a total: the shares of retransmission and FEC, and the payload of what is left.
    void ResetBandwidth(uint32_t bandwidth);
    /// The payload that the media get of a payload bandwidth, after the header deduction.
    uint32_t PayloadAfterHeaders(uint32_t payloadBandwidth) const;
    /// Starts the per-second minima again.
    void ResetPerSecond();
    Summary GetSummary() const;

    /// The network status observer, which Uninit forgets.
    void SetNetworkStatusObserver(IRTPNetworkStatusObserver* observer) { m_observer.store(observer); }

    // The session's token bucket, under the session mutex.
    void StoreTokenBucket(std::shared_ptr<CTokenBucket> bucket);
    std::shared_ptr<CTokenBucket> GetTokenBucket();
    void ConsumeSessionTokens(uint32_t bytes);
    /// 0 without a bucket.
    int32_t QuerySessionTokens();

    /// The split of a total whose shares are already decided (the newer resilience interface's controller decides
    /// them): the payload after the header deduction, and the minima of the second. With `setLastSecond` the last
    /// second's minimum becomes this total.
    void Split(uint32_t payload, uint32_t bandwidth, uint32_t rtxShare, uint32_t fecShare, bool setLastSecond);

    /// The payload bandwidth that a decision of the newer interface's controller reports to the engine: while
    /// probing it holds what was reported unless the allocation fell (or an UP decision confirms the last one);
    /// then no less than the minimum media bandwidth, and snapped up to the maximum required one when just below.
    uint32_t ReportedPayloadOfFreshDecision(bool probing, bool decisionUp);
    /// The most that a video session with a shared bandwidth gets while it is reduced to 180p.
    static constexpr uint32_t kReducedTo180pBandwidth = 16000;
    /// Whether the session is a screen share over TCP that does not go over the video pipeline: its bandwidth has
    /// a floor (ScreenShareFloor).
    bool HasScreenShareFloor() const;
    /// A bandwidth of such a screen share: below about the construction bandwidth it becomes that; otherwise no
    /// less than the maximum required bandwidth over the payload share.
    uint32_t ScreenShareFloor(uint32_t bandwidth) const;
    /// Whether the session is a video session that shares its bandwidth with a content share.
    bool SharesBandwidthWithContent() const;
    /// Runs `change` on the session's token bucket under the session mutex; nothing without a bucket.
    void WithTokenBucket(const std::function<void(CTokenBucket& bucket)>& change);

private:
    /// What a reported payload becomes after the engine's floor and the snap to the maximum required bandwidth.
    uint32_t BoundReported(uint32_t reported) const;
    void RollSecond(uint32_t evaluated, float ratio);
    /// The payload bandwidth to tell the observer of a decision; updates what was reported.
    uint32_t ReportedPayload(uint32_t originalState, uint32_t state);
    void ApplySendScaling(uint32_t reported);
    /// Informs the observer of a plain state, with the allocated bandwidth.
    void NotifyPlainState(uint32_t state);
    void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket);
    bool IsFecLevelReached(uint32_t state, float lossRatio, bool hold) const;
    void ApplyToEncoderManagers(NetworkStatus& status, bool hold, bool fecLevelReached);
    uint32_t AdjustTargetRate(uint32_t state, uint32_t targetRate) const;
    void ApplyToTokenBucket(uint32_t state, uint32_t targetRate, bool hold);
    uint32_t AdjustForSessionType(uint32_t bandwidth) const;

    const std::shared_ptr<CRTPSessionContext> m_context;
    const std::shared_ptr<CRTCPHandler> m_rtcpHandler;
    const Hooks m_hooks;
    std::atomic<IRTPNetworkStatusObserver*> m_observer;

    /// Serialises the splits; the words below are read without it.
    std::mutex m_splitMutex;
    std::atomic<uint32_t> m_evaluated{0};
    std::atomic<uint32_t> m_currentSecondMinEvaluated{kNoMinimum};
    std::atomic<uint32_t> m_currentSecond{0};
    std::atomic<uint32_t> m_lastSecondMinEvaluated{kNoMinimum};
    std::atomic<float> m_currentSecondMinRatio{1.0F};
    std::atomic<float> m_lastSecondMinRatio{1.0F};
    std::atomic<uint32_t> m_lastAllocated{0};
    std::atomic<uint32_t> m_reportedPayload{0};
    std::atomic<uint32_t> m_allocated{0};

    std::recursive_mutex m_sessionMutex;
    std::shared_ptr<CTokenBucket> m_tokenBucket; ///< Guarded by m_sessionMutex.
};

} // namespace qrtp
