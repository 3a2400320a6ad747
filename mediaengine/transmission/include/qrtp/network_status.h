#pragma once

#include "qos/bandwidth_state.h"
#include "qrtp/codec.h"
#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// A decision on how much a session may send. Only the first two fields are filled when the decision is not the
/// bandwidth controller's. On the newer resilience interface only bandwidth and targetRate are.
struct NetworkStatus {
    /// qqos::BandwidthState bits.
    uint32_t state = qqos::BANDWIDTH_HOLD;
    /// In bytes per second. For the engine this is what its encoders may produce: headers, FEC and retransmission have
    /// been taken off.
    uint32_t bandwidth = 0;
    /// What all sessions of the QoS group may put on the wire together, in bytes per second.
    uint32_t targetRate = 0;
    uint32_t queuingDelayMs = 0;
    uint32_t rttMs = 0;
    /// 0 to 1.
    float lossRatio = 0;
    /// As the bandwidth controller measured them here and at the peer, in bytes per second; 0 when it did not.
    uint32_t sendRate = 0;
    uint32_t receiveRate = 0;
};

/// Names one sending stream to the engine. It and its VIDs are valid only during the call that brings it.
struct StreamIdentityRecord {
    /// The identifier of the stream's channel.
    uint32_t trackLabel = 0;
    uint8_t did = 0;
    /// Null when there are none.
    const uint8_t* vids = nullptr;
    uint8_t vidCount = 0;
    /// These two always have the values given here.
    int32_t reservedId = -1;
    CodecType reservedCodecType = CODEC_TYPE_H264;
};

/// Learns how much the engine may send. Calls come on the engine's own threads and on the "rtcp" thread; the first
/// OnBandwidthNotification comes inside QRTPCreateRTPSessionClient, before the engine has the session.
class QRTP_API IRTPNetworkStatusObserver {
public:
    virtual ~IRTPNetworkStatusObserver() = default;

    /// The session does not share the bandwidth among its video streams: pass their rates to SetStreamId.
    virtual void OnBandwidthNotification(const NetworkStatus& status) = 0;
    /// The peer has limited one stream (TMMBR).
    virtual void OnStreamBandwidthNotification(const StreamIdentityRecord& /*stream*/, uint32_t /*bytesPerSecond*/) {}
    /// The receive-side controller's estimate of what can reach this side.
    virtual void OnReceiveBandwidthChanged(uint32_t /*bitsPerSecond*/) {}
};

} // namespace qrtp
