#pragma once

#include "qrtp/crypto.h"
#include "qrtp/result.h"

#include <cstddef>
#include <cstdint>

namespace qrtp {

/// What one SRTP suite needs and adds, in bytes.
struct CryptoSuiteSizes {
    /// Master key and master salt, which the configuration supplies and the strategy keeps.
    uint32_t keyAndSalt;
    /// The master key alone.
    uint32_t masterKey;
    /// Room to reserve behind an RTP packet.
    uint32_t rtpReserve;
};

/// Room to reserve behind an RTCP compound, in every suite: the SRTCP index and the longest tag.
inline constexpr uint32_t kRtcpReserveBytes = 20;
/// The longest master key and salt of any suite.
inline constexpr uint32_t kMaxKeyAndSaltBytes = 46;
/// The least that any suite stores; a stream is not added with less.
inline constexpr uint32_t kMinKeyAndSaltBytes = 28;
/// The ended streams whose whole libsrtp state an inbound strategy keeps, as it keeps a live stream's: some 400 bytes
/// each. Each stream that ended before them costs some 40 to 50 bytes more for the rest of the key's life (10 000 ended
/// streams: about 500 KB in all), and only a holder of the key can end one; see ISecurityStrategy::RemoveStream.
inline constexpr size_t kMaxEndedInboundStreams = 256;

/// Null for a suite that is not one of CryptoSuiteType's SRTP suites (CRYPTO_SUITE_NONE included).
const CryptoSuiteSizes* FindCryptoSuiteSizes(uint32_t suite);

/// One SRTP context for one direction of one session. Protecting and unprotecting work in place; the caller
/// reserves `GetTagLength` bytes behind the packet first. Thread-safe.
///
/// A strategy keeps the indexes that it has used for as long as it lives. Key and nonce pairs stay unique as long as
/// the engine gives a key to one strategy of one direction only, never gives a key that it replaced or dropped again,
/// and never uses a key with another suite or service (AddStream included).
class ISecurityStrategy {
public:
    /// `direction` is STREAM_OUT or STREAM_IN. A second call changes nothing.
    virtual Result Init(const CryptoConfiguration& configuration, uint32_t direction) = 0;
    /// For a SecurityPacketKind; 0 before Init.
    virtual uint32_t GetMaxTagLength(uint32_t kind) = 0;
    virtual uint32_t GetTagLength(uint32_t kind) = 0;
    /// The length grows by the tag, and the SRTCP index for RTCP.
    virtual Result ProtectRTP(uint8_t* packet, int32_t* length) = 0;
    /// The length shrinks; it is left as it was on a failure.
    virtual Result UnprotectRTP(uint8_t* packet, int32_t* length) = 0;
    virtual Result ProtectRTCP(uint8_t* compound, int32_t* length) = 0;
    virtual Result UnprotectRTCP(uint8_t* compound, int32_t* length) = 0;
    /// Bit 0 of `streamType` applies `service` to RTP, bit 1 to RTCP; a kind whose bit is clear keeps its service.
    virtual Result AddStream(uint32_t ssrc, uint32_t service, uint32_t streamType) = 0;
    /// An outbound strategy refuses, from then on, to protect RTP packets and RTCP compounds of a removed SSRC, since
    /// libsrtp would make the stream anew and start its indexes again under the same key.
    ///
    /// An inbound strategy keeps the state of a removed stream (its rollover counter and its replay lists) for as
    /// long as it lives, so that the packets of a source that said BYE are still checked against what came before:
    /// the last kMaxEndedInboundStreams of them in full; an older one is let go and its packets are refused from then
    /// on, as libsrtp would otherwise take its replays as a fresh stream's. A removed stream whose packets go on
    /// authenticating is live again, and is no nearer to being let go than any other. Removing an SSRC that never had
    /// a stream gives QRTP_ERR_SRTP_REMOVE_STREAM_FAILED and changes nothing.
    virtual Result RemoveStream(uint32_t ssrc) = 0;
    /// RemoveStream for a sending stream whose SSRC is reserved against GenerateSSRC. True when this outbound
    /// strategy takes the reservation over and gives the SSRC back only when it goes, since it refuses the SSRC until
    /// then; false when the caller is to give it back.
    virtual bool RetireOutboundSsrc(uint32_t ssrc) = 0;
    /// Copies out the suite and the master key and salt; `length` gives the buffer's size and takes their count.
    virtual bool GetSRTPConfig(uint32_t* suite, uint8_t* buffer, uint32_t* length) = 0;
    /// A silent strategy neither counts nor traces unprotect failures.
    virtual void SetSilentMode(bool silent) = 0;
    virtual ~ISecurityStrategy() = default;

    /// The SecurityService of a SecurityPacketKind; SECURITY_SERVICE_NONE before Init.
    virtual uint32_t GetSecurityService(uint32_t kind) const = 0;
    /// Whether `configuration` is valid and has this strategy's suite, master key and salt, and services.
    virtual bool IsConfiguredAs(const CryptoConfiguration& configuration) const = 0;
};

} // namespace qrtp
