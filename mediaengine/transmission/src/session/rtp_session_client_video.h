#pragma once

#include "session/rtp_session_client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qrtp {

class CSendWindow;
class CSessionPacingContext;
class CSmoothSendingScheduler;

/// The names of the QoS state bits that are set, joined by "|"; "BANDWIDTH_HOLD" for none.
std::string BandwidthStateToString(uint32_t state);

/// The session client of video and screen share. Beside the common client it paces its media on a "smoothsend" thread
/// of its own under a token bucket of its own, whose parent is the session's bucket (the QoS group's once QoS is on);
/// it watches congestion decisions on TCP links (the downgrading observation) and applies every bandwidth decision to
/// its streams and its bucket; it asks the peer for key frames (PLI, FIR or MSync), hands the peer's requests to the
/// engine, sends the eye-position message, and gives its sending channels the VIDs that the peer's requests keep
/// active.
///
/// Threads: decisions arrive on the thread of the QoS decision ("rtcp" or the engine's receive thread); key-frame
/// requests and eye positions are built and sent on the engine's calling thread; the streams send on "smoothsend".
/// The observation's words are atomics; the bucket guards its rate and parent itself.
class CRTPSessionClientVideo : public virtual CRTPSessionClient {
public:
    /// The video bucket's rate until the first decision, bytes per second.
    static constexpr uint32_t kInitialVideoRate = 320000;
    /// The pacing tick, microseconds.
    static constexpr uint32_t kPacingIntervalUs = 20000;
    /// An observation ends at the first decision at least this long after it began.
    static constexpr uint32_t kObservationSeconds = 36;

    /// What a lookup of a source's received SSRC traces when there is no channel, or no SSRC yet.
    struct SourceLookupTexts {
        const char* noChannel;
        const char* noSsrc;
    };

    /// A more derived class builds the virtual base itself, and this part then takes no part in that.
    explicit CRTPSessionClientVideo(const QRTPSessionParams& params);
    ~CRTPSessionClientVideo() override;

    Result Uninit() override;

    /// Before a decision is used: runs the downgrading observation and may add BANDWIDTH_PROBING to `state`.
    void UpdateDowngrading(uint32_t& state);
    /// After a decision: the streams' send-buffer mode and the video bucket's rate, from the evaluated bandwidth.
    void UpdateBandwidth(uint32_t state, uint32_t bandwidth);
    bool IsObserving() const { return m_observing.load(); }

    // The peer's key-frame requests, and ours.
    Result OnPictureLossIndication(uint32_t ssrc, const PictureLossIndicationRecord& request) override;
    Result IndicatePictureLoss(uint32_t mediaSourceId, uint32_t ssrc, uint32_t rtpTimestamp, bool bFir,
                               bool* usedMSync) override;
    Result EnableMSync(bool enable) override;
    uint32_t GetMSyncEnableCount() const { return m_msyncEnableCnt.load(); }
    uint32_t GetMSyncFallbackResetCount() const { return m_msyncFallbackResetCnt.load(); }

    Result SetMediaTransport(IQmeMediaTransport* transport) override;
    Result SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position) override;
    void OnRecvReportBlock(uint32_t ssrc, uint32_t extendedHighestSequence) override;
    Result OnRecvASNO(const std::vector<uint32_t>& csis) override;
    /// The simulcast responser's change observer: the VIDs that the peer's requests keep active, to every channel
    /// that sends.
    void OnActiveVIDsChanged(const uint8_t* vids, uint8_t count);

    Result SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                         const RTPPacketSendInfo& info) override;
    std::shared_ptr<IPacingContext> GetPacingContext() const override;
    const std::shared_ptr<CTokenBucket>& GetVideoTokenBucket() const { return m_videoTokenBucket; }

protected:
    void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket) override;
    void OnDowngradingCheck(uint32_t& state) override { UpdateDowngrading(state); }
    void OnBandwidthStateChanged(uint32_t state, uint32_t evaluatedBandwidth) override
    {
        UpdateBandwidth(state, evaluatedBandwidth);
    }

private:
    /// The SSRC that the channel of the source receives; 0 with a trace when there is none.
    uint32_t ReceivedSsrcOfSource(const SourceLookupTexts& texts, uint32_t mediaSourceId, bool& found);
    void StartObserving(uint32_t state, uint32_t nowMs);
    void StopObserving(uint32_t state, uint32_t elapsedSeconds);
    uint32_t ObservedSeconds(uint32_t nowMs) const;
    bool IsScreenShare() const { return GetSessionType() == QRTP_SESSION_SCREEN_SHARE; }
    void StopScheduler();

    /// Nothing sets it yet; the operations that use it do nothing while it is empty.
    std::shared_ptr<CSendWindow> m_sendWindow;
    std::shared_ptr<CSmoothSendingScheduler> m_scheduler;
    const std::shared_ptr<CTokenBucket> m_videoTokenBucket;
    std::shared_ptr<CSessionPacingContext> m_pacing;

    /// While set, key-frame requests use PLI or FIR although MSync is on. Nothing sets it yet.
    std::atomic<bool> m_msyncFallback{false};
    std::atomic<uint32_t> m_msyncEnableCnt{0};
    std::atomic<uint32_t> m_msyncFallbackResetCnt{0};

    std::atomic<bool> m_observing{false};
    std::atomic<uint32_t> m_observationStartMs{0};
};

} // namespace qrtp
