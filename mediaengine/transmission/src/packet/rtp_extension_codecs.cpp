/*
 * Converts header-extension values between records in memory and their bytes on the wire, one
 * builder and one parser for each supported type. Callers pass untyped pointers, so the extension
 * type is the only check that a record fits a codec. Fixed-size types go through BuildFixed and
 * ParseFixed, which check the arguments and then run a small lambda over a bounded writer or
 * reader. VID lists, CSSync and a few parsers that accept other lengths or types do their checks
 * by hand. No state is kept between calls; results go only to the caller's record, buffer and
 * length.
 */
#include "packet/rtp_extension_codecs.h"

#include "base/trace.h"
#include "base/vid_list.h"
#include "util/byte_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace qrtp {

namespace {

// These sizes serve as the Size argument of both the builder and the parser of a type, so changing
// one moves both directions together.
constexpr uint8_t kOneByte = 1;
constexpr uint8_t kTOffsetBytes = 3;
constexpr uint8_t kTimestamp100usBytes = 7;
constexpr uint8_t kNTP64Bytes = 8;
// Two 64-bit fields. This takes up the whole kRTPExtensionBuilderRoom of 16, so a larger fixed
// size would be refused by StartBuild when a caller offers just that room.
constexpr uint8_t kAbsCaptureTimeBytes = 16;
constexpr uint8_t kNamedMediaGroupListBytes = 2;
constexpr uint8_t kTWCCBytes = 2;
constexpr uint8_t kAbsSendTimeBytes = 3;

// Audio level (RFC 6464).
constexpr uint8_t kVoiceActivityBit = 0x80;
constexpr uint8_t kLevelMask = 0x7F;

// Frame marking.
constexpr uint8_t kStartOfFrameBit = 0x80;
// The marking byte is laid out as start, end and independent in bits 7 to 5, the 2-bit discardable
// field in bits 4 and 3, and the temporal layer in bits 2 to 0. The masks must not overlap,
// because the builder ORs the parts together.
constexpr uint8_t kEndOfFrameBit = 0x40;
constexpr uint8_t kIndependentBit = 0x20;
constexpr uint32_t kDiscardableShift = 3;
constexpr uint8_t kDiscardableMask = 0x3;
constexpr uint8_t kTemporalLayerMask = 0x7;

// Transmission offset (RFC 5450), here in sign and magnitude.
constexpr uint32_t kTOffsetSignBit = 0x800000;
constexpr uint32_t kTOffsetMagnitudeMask = 0x7FFFFF;

// CSSync: a flag byte, two bytes of 7-bit values with a flag bit each, then the optional fields.
constexpr uint8_t kCSSyncBaseFlags = 0x03;
constexpr uint8_t kCSSyncWallClockFlag = 0x04;
constexpr uint8_t kCSSyncExtraDataFlag = 0x08;
constexpr uint8_t kCSSyncBaseBytes = 3;
constexpr uint8_t kCSSyncWallClockBytes = 2;
constexpr uint8_t kCSSyncExtraDataBytes = 4;
constexpr uint8_t kCSSyncValueMask = 0x7F;

// Named media group list: byte 1 holds a 4-bit share type above a flag bit.
constexpr uint32_t kShareTypeShift = 1;
constexpr uint8_t kShareTypeMask = 0x0F;
constexpr uint8_t kAnnotationBit = 0x01;

/// One unit of 32.32 fixed point is 2^-32 s.
constexpr double kFixedPerMs = 4294967.296;
// The inverse of kFixedPerMs: 2^32 units make 1000 ms.
constexpr double kMsPerFixed = 1000.0 / 4294967296.0;

/// Checks a builder's arguments; it takes the room from `length` and leaves 0 there.
bool StartBuild(uint32_t extType, uint32_t ownType, const void* value, const uint8_t* data, uint8_t* length,
                uint8_t needed, uint8_t* room = nullptr)
{
    // This comes first because the lines below read and write through the pointer. On this path
    // `room` is left unset.
    if (length == nullptr)
        return false;
    if (room != nullptr)
        *room = *length;
    // The room has to be compared before the length is cleared. Clearing it before the other
    // checks means that a refused build reports 0 bytes and not the caller's room.
    const bool fits = *length >= needed;
    *length = 0;
    return extType == ownType && value != nullptr && data != nullptr && fits;
}

// Changes nothing, so a parser that stops here leaves the caller's record as it was. `needed` is a
// minimum: longer elements pass.
bool StartParse(uint32_t extType, uint32_t ownType, const void* value, const uint8_t* data, uint8_t length,
                uint8_t needed)
{
    return extType == ownType && value != nullptr && data != nullptr && length >= needed;
}

// The last step of a successful build, and the only place where a length other than 0 is stored.
Result Built(uint8_t* length, uint8_t written)
{
    *length = written;
    return QRTP_ERR_NOERR;
}

/// A builder of a value that the writer puts into `Size` bytes.
template <uint32_t OwnType, class Value, uint8_t Size, class Write>
Result BuildFixed(uint32_t extType, const void* value, uint8_t* data, uint8_t* length, Write write)
{
    // With a non-null length, a failure here has already set it to 0, so the early return needs no
    // cleanup.
    if (!StartBuild(extType, OwnType, value, data, length, Size))
        return QRTP_ERR_INVALID_PARAM;
    CCmByteWriter writer({data, Size});
    // The cast relies on the caller having passed a `Value`; the type check in StartBuild is all
    // that ties the pointer to it.
    write(writer, *static_cast<const Value*>(value));
    // Reports Size without asking the writer how far it got, so each lambda must write exactly
    // Size bytes. One that wrote fewer would send stale buffer bytes.
    return Built(length, Size);
}

/// A parser of a value that the reader takes from `Size` bytes.
template <uint32_t OwnType, class Value, uint8_t Size, class Read>
Result ParseFixed(uint32_t extType, void* value, const uint8_t* data, uint8_t length, Read read)
{
    if (!StartParse(extType, OwnType, value, data, length, Size))
        return QRTP_ERR_INVALID_PARAM;
    // The reader sees only the first Size bytes, so the tail of a longer element is ignored. A
    // 5-byte element for a 3-byte type parses like its first 3 bytes.
    CCmByteReader reader({data, Size});
    read(reader, *static_cast<Value*>(value));
    return QRTP_ERR_NOERR;
}

/// Milliseconds in 32.32 fixed point, rounded and held to what the result type can say.
template <class Integer>
Integer MsToFixed(int64_t ms)
{
    // 1500 ms gives 1.5 * 2^32 = 6442450944. 1 ms gives 4294967.296, rounded to 4294967, which
    // FixedToMs turns back into 1.
    const double fixed = std::round(static_cast<double>(ms) * kFixedPerMs);
    // 2^64 and 2^63 are exact as doubles; the largest values below them are not, so compare before converting.
    constexpr double kLimit = static_cast<double>(std::numeric_limits<Integer>::max()) + 1.0;
    // Converting a double that is out of range to an integer is undefined, so both ends are held
    // first. For uint64_t the upper limit is reached at 4294967296000 ms, for int64_t at half of
    // that.
    if (fixed >= kLimit)
        return std::numeric_limits<Integer>::max();
    // For the unsigned form the minimum is 0, so a negative time becomes 0 and does not wrap to a
    // huge one.
    if (fixed <= static_cast<double>(std::numeric_limits<Integer>::min()))
        return std::numeric_limits<Integer>::min();
    return static_cast<Integer>(fixed);
}

// Rounds to the nearest millisecond, halves away from zero. Large values lose low bits in the
// double, but even near 2^64 its step is 2048 units, about half a microsecond. The largest
// uint64_t gives 4294967296000 ms, well inside int64_t.
template <class Integer>
int64_t FixedToMs(Integer fixed)
{
    return std::llround(static_cast<double>(fixed) * kMsPerFixed);
}

} // namespace

Result RTPHeaderExtVidBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    uint8_t room = 0;
    // The list length varies, so only one byte is demanded here and the real room is kept for the
    // cut below. Even an empty list needs that one byte of room.
    if (!StartBuild(extType, RTPEXT_VID, value, data, length, kOneByte, &room))
        return QRTP_ERR_INVALID_PARAM;
    const auto& vids = *static_cast<const RTPHeaderExtVidInfo*>(value);
    // A null array is accepted only with a count of 0; it then builds an empty element with length
    // 0 and success.
    if (vids.vidArray == nullptr && vids.vidCount != 0)
        return QRTP_ERR_INVALID_PARAM;
    const std::span<const uint8_t> list(vids.vidArray, vids.vidArray != nullptr ? vids.vidCount : 0);
    // Duplicates are reported but there is no error return: if the assertion macro comes back, the
    // list is written as given, repeats included.
    if (CheckVIDDup(list))
        QRTP_ASSERT_FAILED("!CheckVIDDup(vidInfo->vidArray, vidInfo->vidCount)");
    // A list longer than the room is cut and still succeeds: 20 entries with a room of 16 send the
    // first 16. The minimum is at most 255, so the cast loses nothing.
    const auto written = static_cast<uint8_t>(std::min<size_t>(list.size(), room));
    std::copy_n(list.begin(), written, data);
    return Built(length, written);
}

Result RTPHeaderExtVidParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    if (extType != RTPEXT_VID || value == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    auto& vids = *static_cast<RTPHeaderExtVidInfo*>(value);
    // An empty element is a valid empty list. It also nulls the caller's array pointer, so a
    // caller that reuses the record must set the array and its capacity again, and must hold its
    // own pointer if it has to free the array.
    if (data == nullptr || length == 0) {
        vids.vidArray = nullptr;
        vids.vidCount = 0;
        return QRTP_ERR_NOERR;
    }
    if (vids.vidArray == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // vidCount goes in as capacity and comes out as the number copied. 5 bytes into a capacity of
    // 3 give 3, and the rest is dropped without an error. The count must be settled before the
    // copy, which uses it as its bound.
    vids.vidCount = std::min(length, vids.vidCount);
    std::copy_n(data, vids.vidCount, vids.vidArray);
    return QRTP_ERR_NOERR;
}

Result RTPHeaderExtAudioLevelBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // The level is masked, not clamped: 200 would go out as 72. Activity with level 30 gives 0x80
    // | 0x1E = 0x9E.
    return BuildFixed<RTPEXT_AudioLevel, RTPHeaderExtAudioLevelInfo, kOneByte>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtAudioLevelInfo& audio) {
            writer.WriteU8(
                static_cast<uint8_t>((audio.voiceActivity != 0 ? kVoiceActivityBit : 0) | (audio.level & kLevelMask)));
        });
}

Result RTPHeaderExtAudioLevelParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_AudioLevel, RTPHeaderExtAudioLevelInfo, kOneByte>(
        extType, value, data, length, [](CCmByteReader& reader, RTPHeaderExtAudioLevelInfo& audio) {
            const uint8_t byte = reader.ReadU8();
            // Flags are stored as 1 or 0, not as the raw bit, so 0x9E reads back as activity 1 and
            // level 30.
            audio.voiceActivity = (byte & kVoiceActivityBit) != 0 ? 1 : 0;
            audio.level = byte & kLevelMask;
        });
}

Result RTPHeaderExtFrameMarkingBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // The shift binds tighter than the OR, so the discardable field lands in bits 4 and 3. Start
    // and independent set, discardable 2 and layer 1 give 0x80 | 0x20 | 0x10 | 0x01 = 0xB1. Values
    // too wide for their field lose their upper bits and cannot spill into a neighbour.
    return BuildFixed<RTPEXT_FrameMarking, RTPHeaderExtFrameMarkingInfo, kOneByte>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtFrameMarkingInfo& marking) {
            writer.WriteU8(static_cast<uint8_t>((marking.startOfFrame != 0 ? kStartOfFrameBit : 0) |
                                                (marking.endOfFrame != 0 ? kEndOfFrameBit : 0) |
                                                (marking.independent != 0 ? kIndependentBit : 0) |
                                                (marking.discardableAndBase & kDiscardableMask) << kDiscardableShift |
                                                (marking.temporalLayerId & kTemporalLayerMask)));
        });
}

Result RTPHeaderExtFrameMarkingParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_FrameMarking, RTPHeaderExtFrameMarkingInfo, kOneByte>(
        extType, value, data, length, [](CCmByteReader& reader, RTPHeaderExtFrameMarkingInfo& marking) {
            const uint8_t byte = reader.ReadU8();
            marking.startOfFrame = (byte & kStartOfFrameBit) != 0 ? 1 : 0;
            marking.endOfFrame = (byte & kEndOfFrameBit) != 0 ? 1 : 0;
            marking.independent = (byte & kIndependentBit) != 0 ? 1 : 0;
            // The shift comes before the mask: 0xB1 >> 3 = 0x16, and & 0x3 leaves 2.
            marking.discardableAndBase = byte >> kDiscardableShift & kDiscardableMask;
            marking.temporalLayerId = byte & kTemporalLayerMask;
        });
}

Result RTPHeaderExtTOffsetBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildFixed<RTPEXT_TOffset, int32_t, kTOffsetBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, int32_t offset) {
            // Zero is written with the sign bit set. The magnitude is taken unsigned, so that INT32_MIN is defined.
            const bool negative = offset <= 0;
            const uint32_t magnitude = negative ? 0U - static_cast<uint32_t>(offset) : static_cast<uint32_t>(offset);
            // -5 goes out as 0x800005 and 5 as 0x000005. Only -8388607 to 8388607 survives the
            // trip; beyond that the mask drops the upper magnitude bits, so 8388608 reads back as
            // 0.
            writer.WriteU24((negative ? kTOffsetSignBit : 0) | (magnitude & kTOffsetMagnitudeMask));
        });
}

Result RTPHeaderExtTOffsetParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_TOffset, int32_t, kTOffsetBytes>(
        extType, value, data, length, [](CCmByteReader& reader, int32_t& offset) {
            const uint32_t field = reader.ReadU24();
            const auto magnitude = static_cast<int32_t>(field & kTOffsetMagnitudeMask);
            // A set sign bit with magnitude 0, the builder's form of zero, gives plain 0. The
            // magnitude has at most 23 bits, so negating it cannot overflow.
            offset = (field & kTOffsetSignBit) != 0 ? -magnitude : magnitude;
        });
}

Result RTPHeaderExtTimestamp100usBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildFixed<RTPEXT_Timestamp100us, RTPHeaderExtTimestamp100usInfo, kTimestamp100usBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtTimestamp100usInfo& time) {
            // A filler byte that brings the 2-byte and 4-byte fields to 7. The parser skips it
            // without checking its value, so the two must stay in step.
            writer.WriteU8(0);
            writer.WriteU16(time.sequenceNumber);
            writer.WriteU32(time.timestamp);
        });
}

Result RTPHeaderExtTimestamp100usParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_Timestamp100us, RTPHeaderExtTimestamp100usInfo, kTimestamp100usBytes>(
        extType, value, data, length, [](CCmByteReader& reader, RTPHeaderExtTimestamp100usInfo& time) {
            reader.Skip(1);
            time.sequenceNumber = reader.ReadU16();
            time.timestamp = reader.ReadU32();
        });
}

namespace {

// The shared builder for types whose value is a single uint8_t, copied whole with no masking.
template <uint32_t OwnType>
Result BuildByte(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildFixed<OwnType, uint8_t, kOneByte>(extType, value, data, length,
                                                  [](CCmByteWriter& writer, uint8_t byte) { writer.WriteU8(byte); });
}

} // namespace

Result RTPHeaderExtNamedMediaGroupBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildByte<RTPEXT_NamedMediaGroup>(extType, value, data, length);
}

Result RTPHeaderExtNamedMediaGroupParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    if (extType != RTPEXT_NamedMediaGroup || value == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // An empty element succeeds and leaves the value alone, even with null data, so success does
    // not prove that a value was read. Callers should set a default first. ParseFixed would refuse
    // this case, hence the checks by hand.
    if (length == 0)
        return QRTP_ERR_NOERR;
    if (data == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    *static_cast<uint8_t*>(value) = data[0];
    return QRTP_ERR_NOERR;
}

Result RTPHeaderExtPriorityBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildByte<RTPEXT_Priority>(extType, value, data, length);
}

Result RTPHeaderExtPriorityParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    // Unlike the named media group parser, this one refuses an empty element.
    return ParseFixed<RTPEXT_Priority, uint8_t, kOneByte>(
        extType, value, data, length, [](CCmByteReader& reader, uint8_t& priority) { priority = reader.ReadU8(); });
}

Result RTPHeaderExtNTP64Builder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // Seconds go before the fraction; the parser relies on the same order.
    return BuildFixed<RTPEXT_NTP64, NTPTimestamp, kNTP64Bytes>(extType, value, data, length,
                                                               [](CCmByteWriter& writer, const NTPTimestamp& time) {
                                                                   writer.WriteU32(time.seconds);
                                                                   writer.WriteU32(time.fraction);
                                                               });
}

Result RTPHeaderExtNTP64Parser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_NTP64, NTPTimestamp, kNTP64Bytes>(extType, value, data, length,
                                                               [](CCmByteReader& reader, NTPTimestamp& time) {
                                                                   time.seconds = reader.ReadU32();
                                                                   time.fraction = reader.ReadU32();
                                                               });
}

namespace {

// Gives 3, 5, 7 or 9 bytes. The builder and the parser both use it, so they agree on the size that
// a set of flags stands for.
uint8_t CSSyncLength(bool wallClock, bool extraData)
{
    return static_cast<uint8_t>(kCSSyncBaseBytes + (wallClock ? kCSSyncWallClockBytes : 0) +
                                (extraData ? kCSSyncExtraDataBytes : 0));
}

} // namespace

Result RTPHeaderExtCSSyncBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    uint8_t room = 0;
    // Only the base size can be checked here, since the full size depends on the record, which
    // must not be read before its pointer is known to be non-null.
    if (!StartBuild(extType, RTPEXT_CSSync, value, data, length, kCSSyncBaseBytes, &room))
        return QRTP_ERR_INVALID_PARAM;
    const auto& sync = *static_cast<const ColocatedSourceSyncInfo*>(value);
    const uint8_t needed = CSSyncLength(sync.wallClockSet, sync.hasExtraData);
    // Nothing has been written yet and the length is already 0, so a record not marked valid, or
    // one too large for the room, leaves the buffer untouched.
    if (!sync.valid || room < needed)
        return QRTP_ERR_INVALID_PARAM;
    CCmByteWriter writer({data, needed});
    writer.WriteU8(static_cast<uint8_t>(kCSSyncBaseFlags | (sync.wallClockSet ? kCSSyncWallClockFlag : 0) |
                                        (sync.hasExtraData ? kCSSyncExtraDataFlag : 0)));
    // Group 5 with the leader flag gives 5 << 1 | 1 = 0x0B. Values above 127 lose their upper
    // bits, so they cannot run into the flag.
    writer.WriteU8(static_cast<uint8_t>((sync.groupId & kCSSyncValueMask) << 1 | (sync.leader ? 1 : 0)));
    writer.WriteU8(static_cast<uint8_t>((sync.audioQuality & kCSSyncValueMask) << 1 | (sync.remoteActivity ? 1 : 0)));
    if (sync.wallClockSet) {
        writer.WriteU8(sync.tokenSequence);
        writer.WriteU8(sync.timeSinceRecv4ms);
    }
    // The extra data follows the wall clock pair when both are present. The parser reads them in
    // that order, and nothing but the flag byte tells where they start.
    if (sync.hasExtraData) {
        // The engine's word goes least significant byte first.
        for (uint32_t shift = 0; shift < 32; shift += 8)
            writer.WriteU8(static_cast<uint8_t>(sync.extraData >> shift));
    }
    return Built(length, needed);
}

Result RTPHeaderExtCSSyncParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    if (!StartParse(extType, RTPEXT_CSSync, value, data, length, kCSSyncBaseBytes))
        return QRTP_ERR_INVALID_PARAM;
    auto& sync = *static_cast<ColocatedSourceSyncInfo*>(value);
    // Cleared before anything is read, so an element refused below leaves a record marked invalid.
    // A refusal by StartParse above does not touch the record.
    sync.valid = false;
    // The reader spans the whole element because its needed size is known only after the flag
    // byte. The 3 bytes checked above cover that first read.
    CCmByteReader reader({data, length});
    const uint8_t flags = reader.ReadU8();
    const bool wallClock = (flags & kCSSyncWallClockFlag) != 0;
    const bool extraData = (flags & kCSSyncExtraDataFlag) != 0;
    // Both base flags must be set, and the optional fields must fit before they are read. Flags
    // 0x07 need 5 bytes, so an element of 4 is refused. Surplus bytes are ignored.
    if ((flags & kCSSyncBaseFlags) != kCSSyncBaseFlags || length < CSSyncLength(wallClock, extraData))
        return QRTP_ERR_INVALID_PARAM;
    const uint8_t first = reader.ReadU8();
    const uint8_t second = reader.ReadU8();
    sync.groupId = first >> 1;
    sync.leader = (first & 1) != 0;
    sync.audioQuality = second >> 1;
    sync.remoteActivity = (second & 1) != 0;
    sync.wallClockSet = wallClock;
    // Without the flag, the two fields keep whatever the record held before; readers must look at
    // wallClockSet first.
    if (wallClock) {
        sync.tokenSequence = reader.ReadU8();
        sync.timeSinceRecv4ms = reader.ReadU8();
    }
    sync.hasExtraData = extraData;
    if (extraData) {
        // The bytes are ORed in, so an old value would mix with the new one if it were not
        // cleared. Without the flag the old value stays, and only hasExtraData tells.
        sync.extraData = 0;
        for (uint32_t shift = 0; shift < 32; shift += 8)
            sync.extraData |= uint32_t{reader.ReadU8()} << shift;
    }
    // Set last, when all the fields are in place.
    sync.valid = true;
    return QRTP_ERR_NOERR;
}

Result RTPHeaderExtCVOBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // The byte is sent as it is, with no check or mask on its bits.
    return BuildFixed<RTPEXT_CVO, RTPHeaderExtCVOInfo, kOneByte>(
        extType, value, data, length,
        [](CCmByteWriter& writer, const RTPHeaderExtCVOInfo& cvo) { writer.WriteU8(cvo.orientation); });
}

Result RTPHeaderExtCVOParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    if (extType != RTPEXT_CVO || value == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // An empty element succeeds and keeps the old orientation, so a record reused between packets
    // carries the earlier value on.
    if (length == 0)
        return QRTP_ERR_NOERR;
    if (data == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    static_cast<RTPHeaderExtCVOInfo*>(value)->orientation = data[0];
    return QRTP_ERR_NOERR;
}

Result RTPHeaderExtAV1DescBuilder(uint32_t extType, const void* /*value*/, uint8_t* /*data*/, uint8_t* length)
{
    QRTP_WARN_PLAIN("RTPHeaderExtAV1DescBuilder is not implemented, extType=" << extType);
    // Keeps a caller that ignores the result from taking its own room for bytes written.
    if (length != nullptr)
        *length = 0;
    return QRTP_ERR_NOT_SUPPORTED;
}

Result RTPHeaderExtAV1DescParser(uint32_t extType, void* /*value*/, const uint8_t* /*data*/, uint8_t /*length*/)
{
    QRTP_WARN_PLAIN("RTPHeaderExtAV1DescParser is not implemented" << extType);
    return QRTP_ERR_NOT_SUPPORTED;
}

Result RTPHeaderExtAbsCaptureTimeBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildFixed<RTPEXT_AbsCaptureTime, RTPHeaderExtAbsCaptureTimeInfo, kAbsCaptureTimeBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtAbsCaptureTimeInfo& capture) {
            writer.WriteU64(capture.absCaptime);
            // The cast keeps the two's complement bits, so the parser's cast back restores a
            // negative offset: -1 travels as 64 set bits.
            writer.WriteU64(static_cast<uint64_t>(capture.offset));
        });
}

Result RTPHeaderExtAbsCaptureTimeParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_AbsCaptureTime, RTPHeaderExtAbsCaptureTimeInfo, kAbsCaptureTimeBytes>(
        extType, value, data, length, [](CCmByteReader& reader, RTPHeaderExtAbsCaptureTimeInfo& capture) {
            capture.absCaptime = reader.ReadU64();
            capture.offset = static_cast<int64_t>(reader.ReadU64());
        });
}

Result RTPHeaderExtAbsCaptureTimeExpBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    return BuildFixed<RTPEXT_AbsCaptureTimeExperimental, RTPHeaderExtAbsCaptureTimeExpInfo, kAbsCaptureTimeBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtAbsCaptureTimeExpInfo& capture) {
            // The capture time uses the unsigned form and the offset the signed one. 1500 ms
            // becomes 0x180000000, and an offset of -250 ms becomes -1073741824, a quarter of 2^32
            // below zero.
            writer.WriteU64(MsToFixed<uint64_t>(capture.absCaptime));
            writer.WriteU64(static_cast<uint64_t>(MsToFixed<int64_t>(capture.offset)));
        });
}

Result RTPHeaderExtAbsCaptureTimeExpParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    // Type 8 is matched against itself and any other type against type 9, so StartParse accepts
    // exactly these two. Both carry the same 16 bytes; here they become milliseconds, where the
    // plain parser keeps the fixed point.
    const uint32_t ownType =
        extType == RTPEXT_AbsCaptureTime ? RTPEXT_AbsCaptureTime : RTPEXT_AbsCaptureTimeExperimental;
    if (!StartParse(extType, ownType, value, data, length, kAbsCaptureTimeBytes))
        return QRTP_ERR_INVALID_PARAM;
    CCmByteReader reader({data, kAbsCaptureTimeBytes});
    auto& capture = *static_cast<RTPHeaderExtAbsCaptureTimeExpInfo*>(value);
    capture.absCaptime = FixedToMs(reader.ReadU64());
    // The cast to signed must come before the conversion. Otherwise a small negative offset would
    // read as nearly 2^64 units, about 4294967296000 ms.
    capture.offset = FixedToMs(static_cast<int64_t>(reader.ReadU64()));
    return QRTP_ERR_NOERR;
}

Result RTPHeaderExtNamedMediaGroupListBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // Share type 5 with annotation gives 5 << 1 | 1 = 0x0B in the second byte. Its top three bits
    // go out as 0 and are ignored by the parser.
    return BuildFixed<RTPEXT_NamedMediaGroupList, RTPHeaderExtNamedMediaGroupListInfo, kNamedMediaGroupListBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, const RTPHeaderExtNamedMediaGroupListInfo& group) {
            writer.WriteU8(group.groupType);
            writer.WriteU8(static_cast<uint8_t>((group.shareType & kShareTypeMask) << kShareTypeShift |
                                                (group.annotation != 0 ? kAnnotationBit : 0)));
        });
}

Result RTPHeaderExtNamedMediaGroupListParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_NamedMediaGroupList, RTPHeaderExtNamedMediaGroupListInfo, kNamedMediaGroupListBytes>(
        extType, value, data, length, [](CCmByteReader& reader, RTPHeaderExtNamedMediaGroupListInfo& group) {
            group.groupType = reader.ReadU8();
            const uint8_t byte = reader.ReadU8();
            group.shareType = byte >> kShareTypeShift & kShareTypeMask;
            group.annotation = byte & kAnnotationBit;
        });
}

Result RTPHeaderExtTWCCBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // The value must point to a uint16_t, not to a wider counter.
    return BuildFixed<RTPEXT_TWCC, uint16_t, kTWCCBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, uint16_t sequence) { writer.WriteU16(sequence); });
}

Result RTPHeaderExtTWCCParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_TWCC, uint16_t, kTWCCBytes>(
        extType, value, data, length, [](CCmByteReader& reader, uint16_t& sequence) { sequence = reader.ReadU16(); });
}

Result RTPHeaderExtAbsSendTimeBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length)
{
    // The value is a uint32_t but only three bytes travel, so a time above 0xFFFFFF does not come
    // back as it went in.
    return BuildFixed<RTPEXT_AbsSendTime, uint32_t, kAbsSendTimeBytes>(
        extType, value, data, length, [](CCmByteWriter& writer, uint32_t time) { writer.WriteU24(time); });
}

Result RTPHeaderExtAbsSendTimeParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length)
{
    return ParseFixed<RTPEXT_AbsSendTime, uint32_t, kAbsSendTimeBytes>(
        extType, value, data, length, [](CCmByteReader& reader, uint32_t& time) { time = reader.ReadU24(); });
}

// The two overloads match the builder and parser pointer types, so the same name can fill either
// slot of a handler and the target type picks the right one. Neither touches its arguments; in
// particular the builder form leaves *length at the caller's room.
Result RTPHEADEREXTPlaceholder(uint32_t /*extType*/, const void* /*value*/, uint8_t* /*data*/, uint8_t* /*length*/)
{
    QRTP_ERROR_PLAIN("RTPHEADEREXTPlaceholder: Should NOT be called!!!");
    return QRTP_ERR_NOT_IMPLEMENTED;
}

Result RTPHEADEREXTPlaceholder(uint32_t /*extType*/, void* /*value*/, const uint8_t* /*data*/, uint8_t /*length*/)
{
    QRTP_ERROR_PLAIN("RTPHEADEREXTPlaceholder: Should NOT be called!!!");
    return QRTP_ERR_NOT_IMPLEMENTED;
}

} // namespace qrtp
