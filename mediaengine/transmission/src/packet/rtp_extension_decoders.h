#pragma once

// The header extensions that the receive path reads, each found by its registered id and parsed by the inbound
// manager's parser. False when the type is not registered, the packet has no such element or the parser refuses it;
// plain numbers are then 0.

#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_manager.h"

#include <cstdint>

namespace qrtp {

class CRTPPacket;
class CRTPPacketLazy;

/// Type 8, as on the wire.
bool DecodeExtensionAbsCaptureInfo(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                   RTPHeaderExtAbsCaptureTimeInfo& capture);
/// Type 9, in milliseconds.
bool DecodeExtensionAbsCaptureInfo(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                   RTPHeaderExtAbsCaptureTimeExpInfo& capture);
bool DecodeExtensionCVO(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, RTPHeaderExtCVOInfo& cvo);
bool DecodeExtensionFrameMarking(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                 RTPHeaderExtFrameMarkingInfo& marking);
bool DecodeExtensionFrameMarking(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet,
                                 RTPHeaderExtFrameMarkingInfo& marking);
bool DecodeExtensionTimeOffset(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, int32_t& offset);
bool DecodeExtensionABSSendTime(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, uint32_t& sendTime);
bool DecodeExtensionABSSendTime(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet, uint32_t& sendTime);
bool DecodeExtensionTWCCSequence(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, uint16_t& sequence);
bool DecodeExtensionTWCCSequence(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet, uint16_t& sequence);
bool DecodeExtensionRovaSeqTimestamp(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                     uint16_t& sequenceNumber, uint32_t& timestamp);
bool DecodeExtensionRovaSeqTimestamp(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet,
                                     uint16_t& sequenceNumber, uint32_t& timestamp);
/// `vids.vidCount` is the capacity of `vids.vidArray`; it is 0 when nothing is found.
bool DecodeExtensionVidArray(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, RTPHeaderExtVidInfo& vids);

} // namespace qrtp
