#pragma once

#include <cstdint>

namespace qrtp {

class CRTPSessionContext;

// How a session's send bandwidth divides into retransmission, FEC and the payload that the media may use. All
// bandwidths are in bytes per second. Each reads the context's encoder managers afresh, so any thread may call them.

/// The header overhead that an audio session allows for beside the 1600 of its packets: less under SRTP.
inline constexpr uint32_t kAudioPacketOverhead = 1600;
inline constexpr uint32_t kAudioOverheadWithSrtp = 800;
inline constexpr uint32_t kAudioOverheadWithoutSrtp = 1800;

/// A screen share that may send at the higher rate is paced at no less than this while the network goes up or holds.
inline constexpr uint32_t kHigherSendingFloor = 1572864;
/// What a probing decision adds to the rate: over a stream transport, and over any other.
inline constexpr double kTcpProbingFactor = 1.1;
inline constexpr double kProbingFactor = 1.05;

/// The rate of a probing decision, saturated: more over any transport, except that a session on a stream transport
/// keeps its rate while it observes a downgrade.
uint32_t ProbingRate(uint32_t rate, bool streamTransport, bool observingDowngrade);

/// The further overhead that the outbound configuration asks for, or 0 when its overhead switch is off.
uint32_t AudioExtraOverhead(const CRTPSessionContext& context);
/// Retransmission's share of a total: its ratio for the total, capped at the RTX encoder manager's budget, which it
/// also gives for a share of 0. 0 without the manager.
uint32_t CalcRtxBandwidth(const CRTPSessionContext& context, uint32_t bandwidth);
/// FEC's share of a total: in video its maximum ratio to the media, capped at the FEC budget (which it also gives for
/// a share of 0); in audio what its level takes. 0 without the FEC encoder manager.
uint32_t CalcFecBandwidth(const CRTPSessionContext& context, uint32_t bandwidth);
/// What FEC adds to a payload bandwidth that already carries its headers.
uint32_t CalcFecAddition(const CRTPSessionContext& context, uint32_t bandwidth);
/// The total that carries a payload bandwidth: headers, FEC and retransmission added.
uint32_t CalcRequiredBandwidth(const CRTPSessionContext& context, uint32_t payloadBandwidth);

} // namespace qrtp
