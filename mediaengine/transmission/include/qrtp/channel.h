#pragma once

#include "qrtp/channel_sinks.h"
#include "qrtp/codec.h"
#include "qrtp/media_data.h"
#include "qrtp/options.h"
#include "qrtp/reference_control.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <array>
#include <cstdint>

namespace qrtp {

struct LocalVidStatsRecord;

/// Gives one video stream its DID and its rate. The stream is found by codec type and resolution; without a resolution
/// by the first VID, and without one of those by streamId. Each must be as in the stream's media data records.
struct StreamIdEntry {
    /// The stream's DID.
    uint8_t streamId = 0;
    /// Of payload, in bytes per second.
    uint32_t bandwidth = 0;
    /// As in the stream's records: MakeResolution's word, or kNoResolution (the default).
    uint32_t resolution = kNoResolution;
    uint8_t vidCount = 0;
    /// Read only during the call; may be null.
    const uint8_t* vids = nullptr;
    uint32_t reserved = 0;
    CodecType codecType = CODEC_TYPE_UNKNOWN;
};

/// All the streams that a video channel is to send. A stream without an entry counts as superseded, and loses its
/// queued frames.
struct StreamIdAssignment {
    static constexpr uint32_t kMaxEntries = 6;

    uint32_t channelId = 0;
    uint32_t entryCount = 0;
    std::array<StreamIdEntry, kMaxEntries> entries{};
};

/// The media side of a channel.
class QRTP_API IRTPMediaChannel {
public:
    /// Call it from one thread at a time. Audio and game state leave inside the call, one packet for each record, so a
    /// record must fit the maximum payload size. Video is queued for the "smoothsend" thread and paced: success means
    /// only that the record was accepted.
    ///
    /// QRTP_ERR_INVALID_PARAM for a closed channel, a wrong media type, an unregistered codec, a layer above its
    /// maximum or missing VIDs. A game-state channel writes the record's capture tick and RTP timestamp.
    virtual Result SendMediaData(MediaDataRecord* record) = 0;
    /// Null removes the sink.
    virtual void SetMediaDataSink(IRTPMediaDataSink* sink) = 0;

protected:
    virtual ~IRTPMediaChannel() = default;
};

/// No channel has an option: both operations answer QRTP_ERR_NOT_SUPPORTED.
class QRTP_API IRTPChannelOption {
protected:
    virtual ~IRTPChannelOption() = default;

public:
    virtual Result SetOption(QRTPOption option, const void* value, uint32_t size) = 0;
    virtual Result GetOption(QRTPOption option, void* value, uint32_t* size) = 0;
};

/// One media source of a session, sent, received or both; made by IRTPSessionClient::CreateRTPChannel. It keeps its
/// session alive.
///
/// A channel receives two SSRCs at a time, and a video channel delivers only the newer, so give each source and each
/// simulcast layer its own. FEC and retransmitted packets may go to any channel of the session.
///
/// Stop delivering packets before the last release, and never make that release inside a callback. It sends a BYE, so
/// the transport must still be there; video that is still queued is lost.
class QRTP_API IRTPChannel : public IRTPReferenceControl, public IRTPMediaChannel, public IRTPChannelOption {
public:
    /// Changes neither the CSI nor the identifier under which the session finds the channel.
    virtual void SetChannelId(uint32_t channelId) = 0;
    virtual uint32_t GetChannelId() = 0;

    /// Takes one RTP packet from the network, also after Close; the bytes are copied. Deliver a session's packets from
    /// one thread at a time. With `accountOnly` the packet only enters the statistics. A packet that end-to-end
    /// decryption refuses is dropped with QRTP_ERR_NOERR.
    virtual Result ReceiveRTPData(const uint8_t* data, uint32_t length, bool accountOnly) = 0;
    /// The same for a package of PACKAGE_FORMAT_RTP, but a closed channel answers QRTP_ERR_WRONG_STATE.
    virtual Result ReceiveRTPPacket(qme::IQmeMediaPackage* package) = 0;
    /// Refuses media and packages from now on. The channel still has to be released.
    virtual void Close() = 0;

    /// Null removes the cipher.
    virtual Result SetMediaContentCipher(IRTPMediaContentCipher* cipher) = 0;
    /// `count` holds the room at `records`, then the number filled. With `byDid` there is a record for each spatial
    /// layer that sends with VIDs; without, one for each stream (audio, game state) or resolution (video).
    virtual Result GetLocalStatistics(LocalVidStatsRecord* records, uint32_t* count, bool byDid) = 0;
    /// Sets the contributing source of the channel's packets, at first the channel identifier. kInvalidCsi is refused.
    virtual Result UpdateCSI(uint32_t csi) = 0;

    /// The sink gets OnRecvRTPPackage or, with `noPacketCopies`, OnSentMediaData in its place. With `sinkTakesPackets`
    /// it also gets OnRecvSRInfo, received packets go no further, and what OnSentMediaData shows is not sent.
    virtual Result SetRecvPacketSink(IRTPRecvPacketSink* sink, bool sinkTakesPackets, bool noPacketCopies) = 0;
    /// Removes the sink. The two switches stay as they are.
    virtual Result ResetRecvPacketSink() = 0;

    /// Audio: queues a DTMF event (RFC 4733), which leaves in place of the records that follow.
    virtual Result SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) = 0;
    /// Video: drops the frames that wait to be sent.
    virtual void ClearSendBuffer() = 0;
    /// Video: replaces the session's VID map by one entry, the outbound codec of this type.
    virtual Result RegisterDefaultPayloadType(uint8_t /*vid*/, CodecType /*codecType*/) { return QRTP_ERR_NOERR; }
    /// Video and game state: ends the sending streams. The next record starts a new one. Called from inside the
    /// engine's transport (IQmeMediaTransport), where it would end the stream that is sending, it does nothing.
    virtual void Cleanup() = 0;

    // The library makes the remaining calls itself; an engine has no need of them.

    /// Video: the VIDs that the peer still wants, so that the streams of others can be ended.
    virtual void UpdateSendingVids(const uint8_t* vids, uint8_t count) = 0;
    /// Does nothing.
    virtual Result ReservedQuery() = 0;
    virtual void TransportTypeChanged(TransportType type) = 0;
    virtual void SharingOverVideoPipelineChanged(bool overVideoPipeline) = 0;
    virtual void OnTransportReconnected() = 0;
    /// Received DTMF ends here: the events are parsed, this answers 0, and nothing reaches the engine. An engine that
    /// wants them reads the RFC 4733 packets from a raw packet sink (SetRecvPacketSink).
    virtual Result OnTelephoneEventReceived(uint8_t event, uint16_t duration, uint8_t volume) = 0;

protected:
    ~IRTPChannel() override = default;
};

} // namespace qrtp
