/*
 * Reads single header extensions out of a received packet into typed records or plain numbers. The
 * manager supplies the parser and the id agreed for a type, the packet supplies the bytes of the
 * element with that id, and the parser writes the caller's record. The public functions all go
 * through Decode, which turns the outcome of FindAndParse into a bool and traces refusals.
 * Templates let CRTPPacket and CRTPPacketLazy share one body where both are supported.
 */
#include "packet/rtp_extension_decoders.h"

#include "base/trace.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"

namespace qrtp {

namespace {

// Absent and refused are kept apart because a missing element is ordinary and stays silent, while
// a refused one is traced. Callers of Decode see false for both.
enum class Found : uint8_t { No, Parsed, Refused };

/// Finds the element of `type` and runs its parser over it.
template <class Packet>
Found FindAndParse(const CRTPHeaderExtManager& manager, const Packet& packet, RTPExtensionType type, void* record)
{
    // A null handler means that no id is registered for the type. The parse test covers a manager
    // made with builders, whose handlers have no parser: decoding through it finds nothing.
    const RTPHeaderExtHandler* handler = manager.GetExtHandler(type);
    if (handler == nullptr || handler->parse == nullptr)
        return Found::No;
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    if (packet.GetExtensionElement(manager.GetExtId(type), data, length) != QRTP_ERR_NOERR)
        return Found::No;
    // The record travels as an untyped pointer, so the compiler cannot check that it is the
    // structure this type's parser writes. Type and record must be paired correctly by the calling
    // function.
    return handler->parse(type, record, data, length) == QRTP_ERR_NOERR ? Found::Parsed : Found::Refused;
}

/// The line that a decode function writes when the parser refuses its element. Every decode function has a
/// throttle of its own, as each would have its own trace statement.
struct FailureLine {
    const char* text;
    CTraceThrottle& throttle;
};

/// True when the element was found and parsed; a parser that refuses it is traced.
template <class Packet>
bool Decode(const CRTPHeaderExtManager& manager, const Packet& packet, RTPExtensionType type, void* record,
            FailureLine failure)
{
    const Found found = FindAndParse(manager, packet, type, record);
    // The order of the tests matters: the throttle is asked for refusals alone, so packets that
    // simply lack the element do not use up its allowance.
    if (found == Found::Refused && failure.throttle.Pass(kRtpTracePeriod))
        QRTP_WARN_PLAIN(failure.text << type << ", extId=" << manager.GetExtId(type) << ", extManager=" << &manager);
    return found == Found::Parsed;
}

} // namespace

// On false the record stays as the caller or a refusing parser left it, since nothing resets it
// here. The same holds for the CVO and frame marking functions.
bool DecodeExtensionAbsCaptureInfo(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                   RTPHeaderExtAbsCaptureTimeInfo& capture)
{
    // Constant initialisation spares a guard on the first call from several threads. The throttle
    // is shared by all managers that come through this overload, so failures in one session can
    // hold back the trace of another.
    static constinit CTraceThrottle throttle;
    return Decode(
        manager, packet, RTPEXT_AbsCaptureTime, &capture,
        {"DecodeExtensionAbsCaptureInfo: Failed to parse Abs captime info header extension: extType=", throttle});
}

bool DecodeExtensionAbsCaptureInfo(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                   RTPHeaderExtAbsCaptureTimeExpInfo& capture)
{
    static constinit CTraceThrottle throttle;
    return Decode(
        manager, packet, RTPEXT_AbsCaptureTimeExperimental, &capture,
        {"DecodeExtensionAbsCaptureInfo: Failed to parse Abs captime info header extension: extType=", throttle});
}

bool DecodeExtensionCVO(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, RTPHeaderExtCVOInfo& cvo)
{
    static constinit CTraceThrottle throttle;
    return Decode(manager, packet, RTPEXT_CVO, &cvo,
                  {"DecodeExtensionCVO: Failed to parse CVO header extension: extType=", throttle});
}

bool DecodeExtensionFrameMarking(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                 RTPHeaderExtFrameMarkingInfo& marking)
{
    static constinit CTraceThrottle throttle;
    return Decode(manager, packet, RTPEXT_FrameMarking, &marking,
                  {"DecodeExtensionFrameMarking: Failed to parse FrameMarking header extension: extType=", throttle});
}

bool DecodeExtensionFrameMarking(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet,
                                 RTPHeaderExtFrameMarkingInfo& marking)
{
    static constinit CTraceThrottle throttle;
    return Decode(manager, packet, RTPEXT_FrameMarking, &marking,
                  {"DecodeExtensionFrameMarking: Failed to parse FrameMarking header extension: extType=", throttle});
}

bool DecodeExtensionTimeOffset(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, int32_t& offset)
{
    offset = 0;
    static constinit CTraceThrottle throttle;
    const bool found = Decode(
        manager, packet, RTPEXT_TOffset, &offset,
        {"DecodeExtensionTimeOffset: Failed to parse Transmission Time Offset header extension: extType=", throttle});
    // A parser that refuses its element may already have written to the number, so the zero stored
    // before the call is not enough to keep the promise of 0 on failure.
    if (!found)
        offset = 0;
    return found;
}

namespace {

template <class Packet>
bool DecodeABSSendTime(const CRTPHeaderExtManager& manager, const Packet& packet, uint32_t& sendTime)
{
    sendTime = 0;
    // A static in a function template exists once per instantiation, so the two packet classes are
    // throttled separately, here and in the two templates below.
    static constinit CTraceThrottle throttle;
    const bool found =
        Decode(manager, packet, RTPEXT_AbsSendTime, &sendTime,
               {"DecodeExtensionABSSendTime: Failed to parse ABS Send Time header extension: extType=", throttle});
    if (!found)
        sendTime = 0;
    return found;
}

template <class Packet>
bool DecodeTWCCSequence(const CRTPHeaderExtManager& manager, const Packet& packet, uint16_t& sequence)
{
    sequence = 0;
    static constinit CTraceThrottle throttle;
    const bool found =
        Decode(manager, packet, RTPEXT_TWCC, &sequence,
               {"DecodeExtensionTWCCSequence: Failed to parse TWCC Sequence header extension: extType=", throttle});
    if (!found)
        sequence = 0;
    return found;
}

template <class Packet>
bool DecodeRovaSeqTimestamp(const CRTPHeaderExtManager& manager, const Packet& packet, uint16_t& sequenceNumber,
                            uint32_t& timestamp)
{
    RTPHeaderExtTimestamp100usInfo time;
    static constinit CTraceThrottle throttle;
    const bool found =
        Decode(manager, packet, RTPEXT_Timestamp100us, &time,
               {"DecodeExtensionRovaSeqTimestamp: Failed to parse ROVA header extension: extType=", throttle});
    // The record is read after a successful parse and not otherwise. On failure both outputs
    // become 0 together, so a caller never sees a sequence number without its timestamp.
    sequenceNumber = found ? time.sequenceNumber : 0;
    timestamp = found ? time.timestamp : 0;
    return found;
}

} // namespace

bool DecodeExtensionABSSendTime(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, uint32_t& sendTime)
{
    return DecodeABSSendTime(manager, packet, sendTime);
}

bool DecodeExtensionABSSendTime(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet, uint32_t& sendTime)
{
    return DecodeABSSendTime(manager, packet, sendTime);
}

bool DecodeExtensionTWCCSequence(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, uint16_t& sequence)
{
    return DecodeTWCCSequence(manager, packet, sequence);
}

bool DecodeExtensionTWCCSequence(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet, uint16_t& sequence)
{
    return DecodeTWCCSequence(manager, packet, sequence);
}

bool DecodeExtensionRovaSeqTimestamp(const CRTPHeaderExtManager& manager, const CRTPPacket& packet,
                                     uint16_t& sequenceNumber, uint32_t& timestamp)
{
    return DecodeRovaSeqTimestamp(manager, packet, sequenceNumber, timestamp);
}

bool DecodeExtensionRovaSeqTimestamp(const CRTPHeaderExtManager& manager, const CRTPPacketLazy& packet,
                                     uint16_t& sequenceNumber, uint32_t& timestamp)
{
    return DecodeRovaSeqTimestamp(manager, packet, sequenceNumber, timestamp);
}

bool DecodeExtensionVidArray(const CRTPHeaderExtManager& manager, const CRTPPacket& packet, RTPHeaderExtVidInfo& vids)
{
    static constinit CTraceThrottle throttle;
    const bool found = Decode(manager, packet, RTPEXT_VID, &vids,
                              {"DecodeExtensionVidArray: Failed to parse VID header extension: extType=", throttle});
    // The count is input and output at once, so a failed call wipes the capacity. A record that is
    // used again, say with room for 4 ids, needs vidCount set back to 4 before the next call.
    if (!found)
        vids.vidCount = 0;
    return found;
}

} // namespace qrtp
