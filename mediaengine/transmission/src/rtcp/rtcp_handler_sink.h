#pragma once

#include "base/ntp_timestamp.h"
#include "qos/network_metrics_record.h"
#include "qos/qos_library.h"
#include "qrtp/feedback.h"
#include "qrtp/result.h"
#include "resilience/feedback.h"
#include "util/message_block.h"

#include <cstdint>
#include <vector>

namespace qrtp {

/// What the RTCP handler tells its session, which implements it. The QoS layer's decisions for the session arrive
/// through the base. Calls come on the "rtcp" thread unless an operation says otherwise; none comes once the
/// handler's Stop has returned.
class IRTCPHandlerSink : public qqos::IQoSServiceListener {
public:
    ~IRTCPHandlerSink() override = default;

    /// Puts one protected RTCP compound on the wire. Any thread that sends RTCP. 0 when it left, QRTP_ERR_NO_OBJECT
    /// without a media transport, QRTP_ERR_WRONG_STATE while the session is not running, else the transport's code.
    virtual Result SendRTCPData(CCmMessageBlock& compound) = 0;
    /// A key frame is asked of the local stream `ssrc`. The record's resolution is kNoResolution; the session fills it.
    virtual Result OnPictureLossIndication(uint32_t ssrc, const PictureLossIndicationRecord& request) = 0;
    virtual void OnRecvSenderReport(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp) = 0;
    /// The active speakers' CSIs.
    virtual Result OnRecvASNO(const std::vector<uint32_t>& csis) = 0;
    /// A peer's report block about the local stream `ssrc`.
    virtual void OnRecvReportBlock(uint32_t ssrc, uint32_t extendedHighestSequence) = 0;
    /// 0 to 1.
    virtual void OnLossRatioIndication(float lossRatio) = 0;
    /// `notice` is kStreamNoticeTimedOut for a remote stream that went silent.
    virtual void OnStreamNotice(uint32_t ssrc, uint32_t notice) = 0;
    /// What a TMMBR allows the local stream `ssrc`, in bytes per second.
    virtual void OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond) = 0;
    /// The receive direction's metrics, on the thread that received the packet; the send direction's.
    virtual void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs) = 0;
    virtual void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs) = 0;
    virtual Result OnRecvBYE(uint32_t ssrc) = 0;
    virtual void OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t nowMs) = 0;
    /// Lost sequence numbers of the local stream `ssrc`, in the order the peer gave them.
    virtual Result OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences) = 0;
    /// Fills the VoIP metrics of the session's first receiving channel; false when it has none.
    virtual bool GetVoIPMetrics(VoIPMetricsRecord& metrics) = 0;
    /// The receive bandwidth that the QoS layer decided, in bits per second.
    virtual void OnRecvBandwidthChanged(uint32_t bitsPerSecond) = 0;

    /// The one notice of OnStreamNotice.
    static constexpr uint32_t kStreamNoticeTimedOut = 2;
};

} // namespace qrtp
