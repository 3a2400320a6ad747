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
