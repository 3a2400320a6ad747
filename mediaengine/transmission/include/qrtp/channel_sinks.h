#pragma once

#include "qrtp/feedback.h"
#include "qrtp/media_data.h"
#include "qrtp/package_info.h"
#include "qrtp/result.h"
#include "util/export.h"

#include <cstdint>

// What an engine implements for a channel. A sink is held by a plain pointer and called under a lock that its setter
// takes, so once it has been replaced no call on it is running.

namespace qme {
class IQmeMediaPackage;
} // namespace qme

namespace qrtp {

/// Takes the media that a channel receives. The queries are put by audio channels only; each returns QRTP_ERR_NOERR
/// when it has an answer and anything else when it has none.
class QRTP_API IRTPMediaDataSink {
public:
    virtual ~IRTPMediaDataSink() = default;

    /// Called on the thread that delivered a packet; for video that waited behind a gap, also on a timer's thread. The
    /// record is valid only during the call.
    ///
    /// Audio and game state come in order of arrival, so repaired packets come late. Video comes in order. Of an
    /// incomplete frame come the units that are whole, the last with MediaDataRecord::lastUnit.
    virtual void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& packets,
                                 const TimeSyncInfo& timeSync) = 0;

    /// Asked at each packet: up to which sequence number of which SSRC a retransmission would come too late.
    virtual Result QueryNackClearPoint(uint32_t& /*ssrc*/, uint16_t& /*sequence*/) { return QRTP_ERR_NOT_IMPLEMENTED; }
    /// Asked at each packet: whether the decoder conceals a lone loss of an SSRC, which is then not asked for again.
    virtual Result QueryNackSwitch(uint32_t& /*ssrc*/, bool& /*ignoreSingleLoss*/) { return QRTP_ERR_NOT_IMPLEMENTED; }
    /// Completes the metrics for an extended report, on the "rtcp" thread. Without an answer none are reported.
    virtual Result GetVoIPMetrics(VoIPMetricsRecord& /*metrics*/) { return QRTP_ERR_NOT_IMPLEMENTED; }
    /// Gives two words of the engine's own on the state of its audio channel, which the library passes on unread.
    virtual Result QueryAudioChannelState(uint32_t* /*state*/, uint32_t* /*detail*/)
    {
        return QRTP_ERR_NOT_IMPLEMENTED;
    }
};

/// Taps a channel, as a recorder does. IRTPChannel::SetRecvPacketSink says which of the calls come.
class QRTP_API IRTPRecvPacketSink {
public:
    virtual ~IRTPRecvPacketSink() = default;

    /// A record of the top spatial layer that was handed to a video channel, on the thread that handed it in, and
    /// when, in ms on qrtp::NowMs().
    virtual void OnSentMediaData(uint32_t nowMs, PackageFormat format, const SentMediaInfo& info, const uint8_t* data,
                                 uint32_t size) = 0;
    /// A received or repaired RTP packet, with SRTP and SFrame removed, on the thread that delivered it. To keep the
    /// package beyond the call, add a reference.
    virtual void OnRecvRTPPackage(qme::IQmeMediaPackage* package) = 0;
    /// The times of a sender report, on the "rtcp" thread. `ntpTime` has the seconds in its high half.
    virtual void OnRecvSRInfo(uint32_t ssrc, uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t clockRate) = 0;
};

/// The engine's own end-to-end cipher. Without SFrame it is given each record's content, less the first 12 bytes of
/// video and game state, which stay clear. With SFrame it is given each RTP payload, after SFrame.
///
/// A channel holds a reference on its cipher and makes one call at a time, on the sending or the receiving thread.
class QRTP_API IRTPMediaContentCipher {
public:
    /// Both return the new count.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

    /// On success `output` is a buffer of the cipher's, which comes back through FreeBuffer.
    virtual Result Encrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) = 0;
    virtual Result Decrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) = 0;
    virtual void FreeBuffer(uint8_t* buffer) = 0;

protected:
    virtual ~IRTPMediaContentCipher() = default;
};

} // namespace qrtp
