#pragma once

#include "base/ntp_timestamp.h"
#include "base/object_key.h"
#include "base/packet_info.h"
#include "base/sent_report_ring.h"
#include "base/speed_measure.h"
#include "base/thread_singleton.h"
#include "config/config_helper.h"
#include "packet/rtcp_feedback.h"
#include "packet/rtcp_packet.h"
#include "packet/rtcp_xr.h"
#include "qos/qos_library.h"
#include "qrtp/feedback.h"
#include "qrtp/qos_control.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"
#include "resilience/quantile_estimator.h"
#include "rtcp/abs_send_time_unwrapper.h"
#include "rtcp/rtcp_handler_sink.h"
#include "rtcp/rtcp_schedulers.h"
#include "rtcp/rtcp_session_view.h"
#include "rtcp/sink_gate.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/session_io_statistics.h"
#include "rtcp/stats/stream_stats_common.h"
#include "rtcp/stream_state_observer.h"
#include "rtcp/tmmbr_handler.h"
#include "rtcp/transport_wide_sent.h"
#include "send/qos_handler.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include "simulcast/simulcast_transport.h"
#include "util/message_block.h"
#include "util/thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrtp {

class CStreamMonitor;
class TWCCPacketTracer;

/// The RTCP endpoint of one RTP session, as the session sees it.
class IRTCPHandler : public IRTPPacketObserver {
public:
    ~IRTCPHandler() override = default;

    /// Every RTP packet that the session sent, or failed to send, on the sending thread. `flag` is the caller's and is
    /// handed on. Gives 0.
    virtual Result NotifyRTPPacketSend(const RTPPacketSendInfo& info, uint32_t nowMs, bool sendFailed, bool flag) = 0;
    /// Every RTP packet that the session received, on the receiving thread. `sendingTickMs` is only traced.
    virtual void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs) = 0;
    using IRTPPacketObserver::NotifyRTPPacketRecv;
    using IRTPPacketObserver::NotifyRTPPacketSend;
    /// A received RTCP compound, on the engine's thread. The handler copies it; the caller keeps its block. Gives 0.
    virtual Result ReceiveRTCPPacket(const CCmMessageBlock& compound) = 0;
    /// The session, once, right after construction; not owned. Nothing is sent before.
    virtual Result SetSink(IRTCPHandlerSink* sink) = 0;
    /// The peer's CNAME for `ssrc`, with its terminating zero.
    virtual Result GetRemoteCName(uint32_t ssrc, std::span<char, kCNameBufferBytes> buffer) = 0;
    virtual void SetCName(const char* cname) = 0;
    /// QRTP_ERR_CNAME_TOO_LONG, leaving the buffer as it was, for a CNAME of 256 characters or more.
    virtual Result GetCName(std::span<char, kCNameBufferBytes> buffer) = 0;
    /// The QoS layer's target for what this side sends, in bytes per second; taken only while TMMBR is on.
    virtual void SetQoSTargetBandwidth(uint32_t bytesPerSecond) = 0;
    /// The same in bits per second: the media sender's own tuple of the bounding set.
    virtual Result UpdateQoSTBR(uint64_t bitsPerSecond) = 0;
    /// Builds and sends the periodic report now. The "rtcp" thread.
    virtual void OnReportTimer() = 0;
    /// Makes the QoS handler of the side that `params` chooses, once, and initialises it.
    virtual Result InitQoSHandler(const QoSEnableParams& params, uint32_t transportType) = 0;
    /// Empty while that side has none.
    virtual std::shared_ptr<IQoSHandler> GetQoSHandler(bool receiveSide) = 0;
};

/// The bandwidth estimator's transport-wide statistics as the session statistics report them.
using TWCCStatistics = TransportWideStats;

/// The RTCP of one RTP session: reports, feedback in both directions, bitrate limits and the QoS handlers.
///
/// Built by the session, which holds it in a shared pointer (tasks that the handler posts hold it weakly), sets
/// itself as the sink and calls Stop before it lets go. Used from the engine's threads, the sending threads and the
/// "rtcp" thread, which runs received compounds, the three schedulers and every report. After Stop the handler
/// starts no scheduler, calls no sink and sends nothing.
///
/// Locks: the QoS mutex, the timer mutex, the pending mutex and the statistics mutex are never held together; a
/// TMMBR or TMMBN handler's lock is never held across a send.
class CRTCPHandler : public IRTCPHandler,
                     public qqos::IQoSServiceListener,
                     public IRTPStreamStateObserver,
                     public ISimulcastRequestTransport,
                     public qmeStore::QmeConfigHelper,
                     public CObjectKey,
                     public std::enable_shared_from_this<CRTCPHandler> {
public:
    /// Every block that goes to SendRTCPPacket has this much space behind its bytes, for the SRTCP index and tag.
    static constexpr uint32_t kSrtcpTrailerRoom = 20;
    static constexpr uint32_t kReportIntervalMs = 1000;
    static constexpr uint32_t kReportBlockWindowMs = 10000;
    static constexpr size_t kMaxPendingCompounds = 1000;
    static constexpr uint32_t kTwccFeedbackLimitBytes = 1200;
    static constexpr uint32_t kDefaultReceiveBandwidthBps = 1474560;

    explicit CRTCPHandler(std::shared_ptr<IRTCPSessionView> session);
    ~CRTCPHandler() override;
    CRTCPHandler(const CRTCPHandler&) = delete;
    CRTCPHandler& operator=(const CRTCPHandler&) = delete;

    // ---- Structure and lifecycle ----
    Result SetSink(IRTCPHandlerSink* sink) override;
    void SetCName(const char* cname) override;
    Result GetCName(std::span<char, kCNameBufferBytes> buffer) override;
    Result InitQoSHandler(const QoSEnableParams& params, uint32_t transportType) override;
    std::shared_ptr<IQoSHandler> GetQoSHandler(bool receiveSide) override;
    /// The session's EnableQoS; may run more than once.
    Result EnableQoS(const QoSEnableParams& params, uint32_t transportType);
    /// Synchronous, and may be called again: cancels the timers and returns once sink calls under way on other threads
    /// have ended.
    void Stop();
    bool IsStopped() const { return m_stopped.load(std::memory_order_acquire); }
    /// 0 without a normal QoS handler.
    uint32_t GetQoSServiceID();
    /// The session's tag, "." and the own SSRC.
    std::string GetNameSuffix() const;
    uint32_t GetOwnSSRC() const { return m_ownSsrc; }

    // ---- Receive entry and send path ----
    /// Received compounds of one handler that wait for the shared "rtcp" thread; beyond them a compound is dropped
    /// and counted, so that a flood to one session leaves the thread to the others.
    static constexpr uint32_t kMaxRecvBacklog = 256;
    Result ReceiveRTCPPacket(const CCmMessageBlock& compound) override;
    /// One received compound, on the "rtcp" thread. QRTP_ERR_INVALID_PACKET discards the whole compound.
    Result HandleRecvedRTCPPacket(CCmMessageBlock& compound, NTPTimestamp arrival, uint32_t arrivalMs);
    /// Protects the caller's block in place, which needs kSrtcpTrailerRoom of space, counts it and hands it to the
    /// sink, keeping a copy for later where the transport refuses it. Any thread.
    Result SendRTCPPacket(CCmMessageBlock& block);
    Result FlushPendingRTCPPackets();
    void ClearPendingRTCPPackets();
    void QueuePendingRTCPPacket(const CCmMessageBlock& block);
    /// SR, RR, SDES or BYE packets sent (`sent`) or received; 0 for other types.
    uint32_t GetRTCPPacketCount(uint8_t packetType, bool sent) const;
    size_t GetPendingCount();

    // ---- Reports and schedulers ----
    void OnReportTimer() override;
    void BuildAndSendReport(uint32_t nowMs);
    void EnableRTCPXR(bool rcvr_rtt, bool voip_metrics);
    /// The BYE compound for the local streams that stopped.
    void SendBYE(const std::vector<uint32_t>& ssrcs);
    /// Sequence numbers by SSRC, oldest first, as the retransmission receiver gives them.
    void SendGenericNACKs(const std::map<uint32_t, std::vector<uint16_t>>& lost);
    void SendFecFeedbacks();
    void ReportReceiveMetrics(uint32_t nowMs);
    /// What the schedulers call on the "rtcp" thread.
    void OnReportSchedulerTimer();
    void OnGNACKTimer();
    void OnRovaTickTimer();

    // ---- RTP packet notifications ----
    Result NotifyRTPPacketSend(const RTPPacketSendInfo& info, uint32_t nowMs, bool sendFailed, bool flag) override;
    void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs) override;
    /// The short forms take the tick for now, and a send as done.
    void NotifyRTPPacketSend(const RTPPacketSendInfo& info) override;
    void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info) override;
    void SendE2EDReport(uint32_t ssrc, uint32_t csi, uint16_t localDelayMs);

    // ---- Session statistics and QoS handler operations ----
    Result GetSessionStats(RTPSessionStats& stats);
    /// SCR sent, SCA sent, SCA-Ack sent, SCR received, SCA received, SCA-Ack received.
    std::array<uint32_t, 6> GetSimulcastCounters();
    void SetBandwidthControllerSwitch(bool on);
    Result ResetQoS(bool receiveSide);
    Result RestartQoS(bool receiveSide);
    Result ReleaseQoSHandlers();
    /// The session's simulcast parties, held weakly.
    void SetSimulcastRequester(std::weak_ptr<ISimulcastRequest> request, std::weak_ptr<ISimulcastResult> result);
    void SetSimulcastResponser(std::weak_ptr<ISimulcastResponse> responser);

    // ---- Received RTCP and feedback (defined in the dispatch and feedback files) ----
    /// Routes one received packet; the "rtcp" thread.
    void HandleRTCPPacket(CRTCPPacket& packet, NTPTimestamp arrival, uint32_t arrivalMs);
    Result HandleRTPFBPacket(CRTPFBPacket& packet);
    Result HandlePSFBPacket(CPSFBPacket& packet, uint32_t arrivalMs);

    Result HandlePSFBPacketPLI(CPSFBPacket& packet);
    Result HandlePSFBPacketFIR(CPSFBPacket& packet);
    Result HandlePSFBPacketMSync(CPSFBPacket& packet);
    /// A local stream dropped a base-layer frame; on its sending thread. 0, or 0xFFFFFFFF without a sink.
    uint32_t HandleT0FrameDropped(uint32_t ssrc);
    void SendPLIFeedback(uint32_t mediaSsrc);
    void SendFIRFeedback(uint32_t mediaSsrc);
    /// Gives 1.
    int32_t SendMSyncFeedback(uint32_t mediaSsrc, uint32_t rtpTimestamp);
    void SetDisableResponseMSync(bool disable);
    void SetMSyncEnabled(bool enabled);
    Result SendFeedbackPacket(CRTCPPacket& packet);

    Result HandlePSFBPacketROVA(CPSFBPacket& packet, uint32_t arrivalMs);
    Result HandlePSFBPacketROVAFecFeedback(CPSFBPacket& packet);
    Result HandleRTCPASNOPacket(CPSFBPacket& packet);
    Result HandleHandlePSFBPacketE2ED(CPSFBPacket& packet);
    Result HandleRTCPSubscribingPacket(CPSFBPacket& packet);
    Result SendRTCP_PSFB_AFB(const uint8_t* buffer, uint16_t length) override;
    void SetClientInfo(uint32_t nodeType, const uint8_t* countryId, uint32_t length);

    Result HandleRTPFBPacketGNACK(CRTPFBPacket& packet);
    Result HandleRTPFBPacketTWCC(CRTPFBPacket& packet);
    void OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info, uint32_t bandwidth,
                                        uint32_t targetRate, bool receiveSide, uint8_t lowBandwidth,
                                        bool hold) override;
    /// The receive side's decision, in bytes per second.
    void UpdateReceiveBandwidth(uint32_t bytesPerSecond, const qqos::QoSInformationRecord& info);

    Result HandleSRPacket(CSRPacket& packet, NTPTimestamp arrival, uint32_t arrivalMs);
    Result HandleRRPacket(CRRPacket& packet, NTPTimestamp arrival, uint32_t arrivalMs);
    Result HandleSDESPacket(CSDESPacket& packet, uint32_t arrivalMs);
    void HandleRRBlocks(const std::vector<RTCPReportBlock>& blocks, NTPTimestamp arrival);
    Result HandleXRPacket(CXRPacket& packet, uint32_t arrivalMs);
    Result HandleBYEPacket(CBYEPacket& packet);
    Result GetRemoteCName(uint32_t ssrc, std::span<char, kCNameBufferBytes> buffer) override;
    void OnStreamStateChanged(uint32_t ssrc, uint32_t direction) override;
    void OnStreamClockRateChanged(uint32_t ssrc, uint32_t clockRateHz, uint32_t direction) override;

    void EnableTMMBR(bool enable);
    void SetQoSTargetBandwidth(uint32_t bytesPerSecond) override;
    Result UpdateQoSTBR(uint64_t bitsPerSecond) override;
    Result HandleRTPFBPacketTMMBR(CRTPFBPacket& packet);
    Result HandleRTPFBPacketTMMBN(CRTPFBPacket& packet);
    Result TrySendTMMBR();
    Result TrySendTMMBN();
    Result SendTMMBR(const std::vector<TMMBRTuple>& tuples);
    Result SendTMMBN(const std::vector<TMMBRTuple>& tuples);

protected:
    /// The way to the session, once it is set and until Stop. Hold the pass for the call.
    struct SinkAccess {
        std::optional<CSinkGate::Pass> pass;
        IRTCPHandlerSink* sink = nullptr;
        explicit operator bool() const { return sink != nullptr; }
        IRTCPHandlerSink* operator->() const { return sink; }
    };
    SinkAccess AccessSink();
    /// Runs `task` on the "rtcp" thread with the handler, unless the handler is gone or stopped by then.
    template <class Task>
    void PostTask(Task task);
    /// A new QoS handler of the kind that this class uses.
    virtual std::shared_ptr<IQoSHandler> CreateQoSHandler();
    /// An empty block with room for `bytes` with kSrtcpTrailerRoom of space behind them.
    static CCmMessageBlockPtr NewSendBlock(uint32_t bytes);
    /// Encodes the packets in order into one block; null when one fails.
    static CCmMessageBlockPtr EncodeCompound(const std::vector<CCmRefPtr<CRTCPPacket>>& packets);

    const std::shared_ptr<IRTCPSessionView> m_session;
    const std::shared_ptr<CStreamMonitor> m_streamMonitor;

private:
    class CRecvRTCPEvent;

    /// A place in the backlog of received compounds, or false, counted and traced, when it is full.
    bool TakeRecvBacklogPlace();
    /// Gives a received compound, whole, to the bandwidth estimator's transport-wide feedback.
    void OfferToEstimator(const CCmMessageBlock& compound);
    void StartScheduler(CRTCPHandlerScheduler& scheduler, uint32_t intervalUs);
    void StopSchedulers();
    void ReportNow();
    void PostFirstReport();
    /// The SRs of the sending streams, or the RR; gives the SRs' SSRCs.
    std::vector<uint32_t> AppendReports(const std::vector<SenderInfoEntry>& senders,
                                        const std::vector<ReportBlockInfo>& blocks,
                                        std::vector<CCmRefPtr<CRTCPPacket>>& packets);
    void AppendXRBlocks(uint32_t nowMs, std::vector<CCmRefPtr<CRTCPPacket>>& packets);
    /// The CNAME of the own SSRC and of each reporter.
    void AppendSdes(const std::vector<uint32_t>& reporters, std::vector<CCmRefPtr<CRTCPPacket>>& packets);
    void NotifyTwccFeedback(const RTPPacketRecvInfo& info, IQoSHandler& qos);
    void NotifyTwccNetworkMetrics(const RTPPacketRecvInfo& info, uint32_t nowMs, IQoSHandler& qos);
    /// Hands a received packet to the bandwidth control, as far as it may steer it.
    void NotifyQoS(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs, bool twcc, IQoSHandler& qos);
    void NotifyRovaNetworkMetrics(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs,
                                  IQoSHandler& qos);
    /// The receive rate that the feedback generator measured, with the unchecked repair bytes of the same interval
    /// added within their bound; starts the next interval.
    uint32_t TakeReceiveRate(uint32_t measuredRate);
    /// Counts a sent packet as one that transport-wide feedback can report, or as a repair packet that left without a
    /// transport-wide number, which it never reports.
    void CountTransportWideSent(const RTPPacketSendInfo& info, uint32_t nowMs);
    /// The rate that transport-wide feedback acknowledged, with the repair bytes sent without a number beside the
    /// acknowledged packets counted at the share of the numbered ones that it shows delivered.
    uint32_t TransportWideReceiveRate(uint32_t ackedRate, uint32_t rttMs, uint32_t nowMs);
    /// The common steps for a filled network-metrics record; `outOfRangeCount` throttles its trace.
    void TakeNetworkMetrics(qqos::NetworkMetricsRecord& metrics, uint32_t ssrc, uint32_t nowMs,
                            std::atomic<uint32_t>& outOfRangeCount);
    uint32_t NackRepeatCount(uint32_t nowMs);
    void CountSent(uint8_t packetType);

    // ---- Identity ----
    const uint32_t m_ownSsrc;
    std::recursive_mutex m_timerMutex; ///< Guards starting the schedulers, the stopped flag's setting and the CNAME.
    std::string m_cname;

    // ---- Sink and lifecycle ----
    CRTCPThreadUser m_rtcpThreadUser;
    std::atomic<IRTCPHandlerSink*> m_sink{nullptr};
    CSinkGate m_sinkGate;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_firstReportPosted{false};
    std::atomic<bool> m_reportMade{false};

    // ---- Reports ----
    std::atomic<uint32_t> m_sentReportIntervalMs{0};
    std::atomic<uint32_t> m_lastReportTickMs{0};
    std::atomic<uint32_t> m_recvReportIntervalMs{0}; ///< Written by received receiver reports.
    std::atomic<uint32_t> m_lastRecvReportTickMs{0};
    /// SR, RR, SDES, BYE received; the same sent.
    std::array<std::atomic<uint32_t>, 4> m_recvCounts{};
    std::atomic<uint32_t> m_recvBacklog{0}; ///< Received compounds posted to the "rtcp" thread and not yet run.
    std::atomic<uint32_t> m_recvDropped{0}; ///< Received compounds dropped because kMaxRecvBacklog waited.
    std::array<std::atomic<uint32_t>, 4> m_sentCounts{};

    // ---- QoS ----
    std::recursive_mutex m_qosMutex; ///< Guards the two QoS handler pointers.
    std::shared_ptr<IQoSHandler> m_qosHandler;
    std::shared_ptr<IQoSHandler> m_recvQoSHandler;
    std::atomic<bool> m_twccEnabled{false};
    std::atomic<bool> m_networkFeedbackEnabled{false};
    std::atomic<uint16_t> m_twccRedundancy{1};
    std::atomic<bool> m_twccRedundancyRead{false};
    std::atomic<uint8_t> m_twccFeedbackCount{0};
    std::shared_ptr<TWCCPacketTracer> m_twccTracer; ///< Guarded by m_qosMutex.

    // ---- Schedulers; built after everything they call. ----
    CRTCPReportScheduler m_reportScheduler{*this};
    CGNACKScheduler m_nackScheduler{*this};
    CRTCPRovaTickScheduler m_rovaTickScheduler{*this};

    // ---- XR: the switches are any thread's, the rest the "rtcp" thread's. ----
    std::atomic<bool> m_xrRcvrRtt{false};
    std::atomic<bool> m_xrVoipMetrics{false};
    SentReportRing m_rrtrRing;
    /// The last received RRTR, answered by the next report; SSRC 0 when none waits.
    uint32_t m_recvRrtrSsrc = 0;
    uint64_t m_recvRrtrNtp = 0;
    uint32_t m_recvRrtrTickMs = 0;
    /// From the last DLRR block about this side.
    uint32_t m_xrRttMs = 0;
    uint32_t m_xrRttTickMs = 0;
    VoIPMetricsRecord m_voipMetrics;
    uint32_t m_lastVoipMetricsTickMs = 0;

    // ---- Packet notifications ----
    /// The bytes since the last "ROVA" feedback of the packets that its generator measured, and of the repair
    /// packets that SRTP could not check, which it never sees.
    struct RovaIntervalBytes {
        uint64_t measured = 0;
        uint64_t unchecked = 0;
    };
    std::mutex m_meterMutex; ///< Guards the packet rate meters, the unwrapper and the counted bytes.
    CPacketRateMeter m_recvPacketRate;
    CPacketRateMeter m_sentPacketRate;
    AbsSendTimeUnwrapper m_absSendTimeUnwrapper;
    RovaIntervalBytes m_rovaIntervalBytes;
    CTransportWideSent m_transportWideSent;
    std::atomic<uint32_t> m_tmmbrTargetSsrc{0};
    std::atomic<uint32_t> m_lastLossTickMs{0};
    std::atomic<uint32_t> m_lastE2EDTickMs{0};
    std::atomic<uint32_t> m_twccOutOfRangeCount{0};
    std::atomic<uint32_t> m_rovaOutOfRangeCount{0};

    // ---- Shared with the feedback handling ----
    /// Loss ratio of the peer's last "ROVA" network feedback, with its tick.
    std::atomic<float> m_lastLossRatio{0.0F};
    std::atomic<uint32_t> m_lastLossRatioTickMs{0};
    std::atomic<uint32_t> m_lastReportedRecvBandwidthBps{kDefaultReceiveBandwidthBps};
    std::atomic<bool> m_statisticsTaken{false};
    std::mutex m_statisticsMutex; ///< Guards m_twccStatistics.
    TWCCStatistics m_twccStatistics;
    std::mutex m_simulcastMutex; ///< Guards the three weak pointers and the counters.
    std::weak_ptr<ISimulcastRequest> m_simulcastRequest;
    std::weak_ptr<ISimulcastResult> m_simulcastResult;
    std::weak_ptr<ISimulcastResponse> m_simulcastResponser;
    std::array<uint32_t, 6> m_simulcastCounters{};

    // ---- Pending compounds ----
    std::recursive_mutex m_pendingMutex; ///< Guards m_pending.
    std::list<CCmMessageBlockPtr> m_pending;

    // ==== Feedback state: the block that the dispatch and feedback files own. ====
    // Members here use default member initialisers (they may read m_ownSsrc), so that the constructor stays as it is.
    std::atomic<bool> m_msyncEnabled{false};
    std::atomic<bool> m_msyncResponseDisabled{false};
    std::atomic<uint32_t> m_msyncRequestsReceived{0};
    std::atomic<uint32_t> m_msyncRequestsSent{0};
    std::atomic<uint32_t> m_keyFrameRequestsReceived{0};
    std::mutex m_clientInfoMutex; ///< Guards the node type and country id.
    uint32_t m_nodeType = 0;
    std::array<char, 6> m_countryId{};
    std::atomic<bool> m_tmmbrEnabled{false};
    /// The last accepted "ASNO": its sender and sequence number; the "rtcp" thread's.
    uint32_t m_lastAsnoSender = 0;
    uint16_t m_lastAsnoSequence = 0;
    /// The TMMBN handler goes first.
    TMMBR_Handler m_tmmbrHandler{m_ownSsrc};
    TMMBN_Handler m_tmmbnHandler{m_ownSsrc};
    /// What received TMMBRs allowed; the "rtcp" thread's.
    TMMBRBitrateStatistics m_maxNetBitrateStatistics;

    /// The TMMBR branch of UpdateReceiveBandwidth: the receive side's decision becomes this side's request.
    void RequestReceiveBandwidth(uint32_t bytesPerSecond);
    /// Counts what a received TMMBR allows at the sent packet rate, and traces the figures now and then.
    void UpdateMaxNetBitrateStatistics(uint64_t maxNetBitrateBps);
    uint64_t SentPacketRate();
    uint64_t RecvPacketRate();
    // ==== End of the feedback block. ====
};

/// The RTCP handler of the sessions of the newer resilience interface, whose QoS handler also decides FEC and
/// retransmission.
class CRTCPHandlerFreshAPI : public CRTCPHandler {
public:
    explicit CRTCPHandlerFreshAPI(std::shared_ptr<IRTCPSessionView> session);
    ~CRTCPHandlerFreshAPI() override;

    /// Gives the controller's result, or 0 when the controller is not of the newer interface.
    int32_t UpdateResilienceMode(const qqos::ResilienceModeRecord& mode, uint64_t value);
    /// These two give -1 when the controller is not of the newer interface.
    int32_t SetFreshControllerFactor(float factor);
    int32_t ForwardToFreshBandwidthController(uint32_t value);
    void OnRovaBandwidthEvent(const qqos::RovaBandwidthEvent& event, const uint32_t* totalBps,
                              const qqos::RovaFecConfigRecord& fec, const qqos::RovaRtxConfigRecord& rtx,
                              uint32_t nowMs, uint32_t rttMs) override;

protected:
    std::shared_ptr<IQoSHandler> CreateQoSHandler() override;

private:
    /// Null when either is not of the newer interface.
    std::shared_ptr<qqos::CQoSBandwidthControllerFreshAPI> FreshController(uint32_t& serviceId);
};

} // namespace qrtp

namespace qrtp {

template <class Task>
void CRTCPHandler::PostTask(Task task)
{
    RunInCmThread(GetRTCPThread(), [weak = weak_from_this(), task = std::move(task)]() mutable {
        auto handler = weak.lock();
        if (handler != nullptr && !handler->IsStopped())
            task(*handler);
    });
}

} // namespace qrtp
