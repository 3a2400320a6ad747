#pragma once

#include "qrtp/crypto.h"
#include "qrtp/observers.h"
#include "qrtp/options.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <cstdint>

// The small interfaces among the bases of IRTPSessionClient. Any thread may call them.

namespace qrtp {

/// The negotiated identifiers of RTP header extensions.
class QRTP_API IRTPExtensionObserver {
public:
    /// From now on the extension with this URI is written or read under this identifier. Register only what is wanted:
    /// with the VID extension, records without VIDs are refused. Retransmission and QoS feedback need either the
    /// extension whose URI ends in "timestamp#100us" or the transport-wide ones.
    virtual Result RegisterRTPExtensionId(const char* uri, uint8_t id, StreamDirection directions) = 0;
    /// Gives the identifier, 0 when none is registered; the inbound one when both directions are named.
    /// QRTP_ERR_EXT_INVALID_TYPE for an unknown URI.
    virtual Result QueryExtentionByRTPPacket(const char* uri, StreamDirection directions, uint8_t* id) = 0;

protected:
    virtual ~IRTPExtensionObserver() = default;
};

/// Key-frame requests, to and from the peer.
class QRTP_API IRTPPayloadSpecificIndication {
public:
    /// Null removes the sink.
    virtual void SetPayloadSpecificIndicationSink(IRTPPayloadSpecificIndicationSink* sink) = 0;
    /// Asks the peer for a key frame, which the library never does by itself. An SSRC of 0 means the one that the
    /// channel `mediaSourceId` receives. The request is an MSync message naming `rtpTimestamp` when that is enabled;
    /// else a FIR when that is enabled and either `bFir` is set or PLI is off; else a PLI.
    ///
    /// QRTP_ERR_REFUSED without an SSRC or RTCP. Audio and game-state sessions succeed and send nothing.
    virtual Result IndicatePictureLoss(uint32_t mediaSourceId, uint32_t ssrc, uint32_t rtpTimestamp, bool bFir,
                                       bool* usedMSync) = 0;
    /// Does nothing.
    virtual Result IndicateSlot2() = 0;

protected:
    virtual ~IRTPPayloadSpecificIndication() = default;
};

class QRTP_API IRTPSessionOption {
protected:
    virtual ~IRTPSessionOption() = default;

public:
    /// `scope` is not read. QRTP_ERR_NOT_SUPPORTED for an option that this kind of session does not have.
    virtual Result SetOption(uint32_t scope, QRTPOption option, const void* value, uint32_t size) = 0;
    /// No option can be read: always QRTP_ERR_NOT_SUPPORTED.
    virtual Result GetOption(uint32_t scope, QRTPOption option, void* value, uint32_t* size) = 0;
};

/// SRTP. Configure it before SetMediaTransport, or the first reports leave in clear. To change keys, give the new one
/// to the receiver first.
class QRTP_API IRTPSecurityConfigure {
public:
    /// Ends the sending streams: media goes on under new SSRCs and queued video is lost, so follow with a key frame.
    virtual Result SetOutboundSecurityConfiguration(const CryptoConfiguration* config) = 0;
    /// The previous key is still accepted for a while.
    virtual Result SetInboundSecurityConfiguration(const CryptoConfiguration* config) = 0;
    /// A packet that SRTP refuses is answered with QRTP_ERR_SRTP_UNPROTECT_FAILED by ReceiveRTPPacket and
    /// ReceiveRTCPPacket whatever the reason; the reason is counted in `state->failures`.
    virtual Result GetSecurityConfiguration(SecurityState* state) = 0;

protected:
    virtual ~IRTPSecurityConfigure() = default;
};

} // namespace qrtp
