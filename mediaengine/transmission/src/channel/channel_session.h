#pragma once

#include "qrtp/codec.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"
#include "qrtp/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

class CCmMessageBlock;

namespace qrtp {

class CRTPChannel;
class CRTPSessionContext;
class CRTPStream;
class IPacingContext;
struct CRTPPacketMetaInfo;
struct RTPPacketRecvInfo;
struct RTPPacketSendInfo;
struct LocalVidStatsRecord;
struct RemoteVidStatsRecord;

/// Why a stream leaves its session's stream maps.
enum class StreamRemovalReason : int32_t {
    Bye = 1,      ///< The peer sent a BYE for it.
    Released = 2, ///< Its channel or the session let go of it.
};

/// What the channels and streams of a session need of it. The session client implements it and hands it to the
/// channel factory; channels and streams keep a plain pointer. A channel holds one user reference on its session from
/// construction to its release, and the session releases its channels before it goes, so the pointer outlives every
/// channel and every stream that a channel holds.
///
/// Called on the engine's threads (sending audio and game state, receiving), on the session's "smoothsend" thread
/// (sending video) and on the threads that hand back recovered packets. No call is made under a lock of the channel
/// or the stream, except the receive mutex below.
class IChannelSession {
public:
    virtual ~IChannelSession() = default;

    // Lifetime.

    /// The channel's user reference on the session (engine-style counting of IRTPSessionClient).
    virtual void AddChannelUser() = 0;
    virtual void ReleaseChannelUser() = 0;
    /// Erases the channel from the session's channel map. Called once, by a channel whose user count reached 0,
    /// before it releases its user reference.
    virtual void RemoveChannel(CRTPChannel& channel) = 0;

    /// The session's shared state; never null.
    virtual std::shared_ptr<CRTPSessionContext> GetSessionContext() const = 0;

    // Streams. The session builds the stream class of its session type and enters it into its stream maps.

    /// A sending stream (`direction` STREAM_OUT); empty when the session type has no stream kind.
    virtual std::shared_ptr<CRTPStream> BuildStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction) = 0;
    /// The receiving stream of a newly seen SSRC; an SSRC that already has a live receiving stream gets that one.
    virtual std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec) = 0;
    virtual void RemoveStream(uint32_t ssrc, StreamDirection direction, StreamRemovalReason reason) = 0;
    /// Takes this receiving stream out of the session. An entry that a newer stream of the same SSRC holds by now
    /// (after a BYE or a failover) stays, and so does that SSRC.
    virtual void RemoveReceiveStream(const CRTPStream& stream, StreamRemovalReason reason) = 0;

    // Receiving.

    /// One recursive mutex per session, held around every channel's receive entry and around the taking out of a
    /// channel's receive streams at its release. Packets that FEC or RTX rebuild enter a channel from within another
    /// channel's receive entry, on that thread; this keeps them from racing the channel's own receive thread.
    virtual std::recursive_mutex& ReceiveMutex() = 0;
    /// Received packets are accounted only when the session has an RTCP handler.
    virtual bool HasRTCPHandler() const = 0;
    /// Every received RTP packet of the session, media, FEC and RTX. `captureTick` is ms, 0 when unknown.
    virtual void NotifyRTPPacketReceived(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t captureTick) = 0;
    /// The receive-side loss ratio of the last complete second, 0 to 1; false while the session has none.
    virtual bool GetRecvLossRatio(float& ratio) const = 0;
    /// The time-sync values that go with a received record; false when the session's per-second windows are stale
    /// (older than 3000 ms at `nowMs`). The RTX flag is the caller's.
    virtual bool GetTimeSyncInfo(TimeSyncInfo& info, uint32_t nowMs) const = 0;

    // End-to-end payload protection.

    /// Whether SFrame is on for the session: payloads are then protected packet by packet.
    virtual bool IsSFrameEnabled() const = 0;
    /// Protects one payload into `output`; the protected bytes as a part of `output`, empty on any failure.
    virtual std::span<uint8_t> EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) = 0;
    /// Removes the protection of one payload into `output`; empty when it does not authenticate.
    virtual std::span<uint8_t> DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) = 0;

    // Sending.

    /// Logs a packed, protected media packet and sends it through the media transport. 0 when it was sent.
    virtual Result LogAndSendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                       const RTPPacketSendInfo& info) = 0;
    /// Every media packet offered to the transport, sent or failed: the session's I/O statistics and its RTCP handler.
    virtual void NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t tickMs, bool failed) = 0;
    /// A base-layer frame of `ssrc` was dropped before sending. kSendRefused without an RTCP handler.
    virtual uint32_t HandleT0FrameDropped(uint32_t ssrc) = 0;
    /// The send buffer of `ssrc` reached its maximum delay; the session tells its QoS handler on the "rtcp" thread.
    /// kSendRefused without an RTCP handler.
    virtual uint32_t OnSendBufferMaxDelay(uint32_t ssrc) = 0;

    /// Video: runs `task` on the session's "smoothsend" thread, queued behind what is there; false without one.
    virtual bool PostToSendingThread(std::function<void()> task) = 0;
    /// Returns once every task posted before the call has run (at once on the "smoothsend" thread itself).
    virtual void WaitForSendingThread() = 0;
    /// Video: what the send controllers of the session's streams pace against. Null while the session has none, and
    /// then no video leaves.
    virtual std::shared_ptr<IPacingContext> GetPacingContext() const { return nullptr; }

    // Statistics, from the session's stream monitor.

    virtual Result GetRemoteStatistics(uint32_t ssrc, RemoteVidStatsRecord& record) = 0;
    /// The round trip of GetRemoteStatistics alone, for the receive path, which needs no more.
    virtual Result GetRemoteRtt(uint32_t ssrc, uint32_t& rttMs)
    {
        RemoteVidStatsRecord record;
        const Result result = GetRemoteStatistics(ssrc, record);
        rttMs = record.rtt;
        return result;
    }
    /// `count` holds the room at `records`, then the number filled.
    virtual Result GetLocalStatistics(LocalVidStatsRecord* records, uint32_t& count, bool byDid) = 0;

    // Channel settings.

    /// The RTCP handler's extended-report VoIP-metrics switch; false without a handler.
    virtual bool IsVoIPMetricsReportEnabled() const = 0;
    /// Video: the session's VID map becomes one entry, the outbound codec of `codecType`.
    virtual Result RegisterDefaultPayloadType(uint8_t vid, CodecType codecType) = 0;
};

} // namespace qrtp
