/*
 * Converts a RequestCodecCapability to and from a run of payload infos, each a 4-byte header
 * followed by a body padded to whole words. For encoding, PlanPayloadInfos turns the capability
 * type into an ordered list of infos, and both CodecCapabilityLength and EncodeCodecCapability
 * walk that list, so they need the same capability and version to agree. For decoding,
 * DecodeCodecCapability cuts up to three infos out of a block, and the codec registry decides
 * which decoder reads each one. Every decoder works on a copy that replaces the capability only
 * when it is accepted. Comparison and text output share the same limits on layer and version
 * counts.
 */
#include "simulcast/codec_capability.h"

#include "base/trace.h"
#include "simulcast/codec_registry.h"
#include "simulcast/fci_message.h"

#include <algorithm>
#include <span>
#include <vector>

namespace qrtp {

namespace {

// Payload type (1), flags (1) and body length (2).
constexpr uint32_t kPayloadInfoHeaderLength = 4;
constexpr uint32_t kWordLength = 4;
// Bounds the decode loop, and with it the number of payload types that one block can add to the
// list.
constexpr uint32_t kMaxPayloadInfos = 3;
constexpr uint32_t kMaxPaddingLength = 3;
/// maxMBPS, maxFS, maxFPS and the layer count.
constexpr uint32_t kH264FixedLength = 9;
/// level, tier, reserved, maxHSize, maxVSize, maxPicSize, maxDecodeRate and the layer count.
constexpr uint32_t kAv1FixedLength = 21;
constexpr uint32_t kLayerLength = 2;
/// An unregistered payload type that is read as H.264 without a trace.
constexpr uint8_t kQuietUnknownPayloadType = 128;

constexpr uint8_t kFlagLandscape = 0x01;
constexpr uint8_t kFlagCvo = 0x02;
// Norcodec gives mAvatar a bit of its own, so it can be sent together with landscape and cvo
// without changing either.
constexpr uint8_t kFlagAudioAvatar = 0x04;
/// The common, H.264 and AV1 payload infos send mAvatar as both other flags; video reads either back as mAvatar.
constexpr uint8_t kFlagVideoAvatar = kFlagLandscape | kFlagCvo;
// Bits under this mask are traced when set; they do not cause a payload info to be refused.
constexpr uint8_t kFlagsReserved = 0xFC;

// kTlvEnd is a lone byte without a length. Its value 0 is also that of padding, so the first zero
// byte behind the last TLV ends the list and the encoder needs no separate end mark.
enum TlvType : uint8_t { kTlvEnd = 0, kTlvMaxRefFrames = 1, kTlvMaxWidth = 2, kTlvMaxHeight = 3 };
constexpr uint8_t kTlvHeaderLength = 2;
constexpr uint8_t kTlvMaxRefFramesLength = 1;
constexpr uint8_t kTlvSizeLength = 4;

// The mask works because the word length is a power of two: 11 becomes 14 & ~3 = 12, and 12 stays
// 12.
constexpr uint32_t RoundUpToWord(uint32_t length)
{
    return (length + kWordLength - 1) & ~(kWordLength - 1);
}

// The single gate for the optional parameters. Length, encoding and decoding all ask it, so that a
// version never counts TLVs that it does not write.
constexpr bool CarriesOptionalParams(uint8_t version)
{
    return HasVersion3Fields(version);
}

/// The kinds of payload info, in the order of a capability's list.
enum class PayloadInfoKind { Common, H264, Av1, NorcodecHP, NorcodecULP };

/// What EncodeCodecCapability writes, so that the length field and the bytes cannot disagree.
using PayloadInfoPlan = std::vector<PayloadInfoKind>;

// Fixes both the choice and the order of the payload infos. An empty plan means that there is
// nothing to send, and EncodeCodecCapability reports that as a failure.
PayloadInfoPlan PlanPayloadInfos(const RequestCodecCapability& capability)
{
    switch (capability.type) {
    case REQUEST_CODEC_TYPE_COMMON:
    case REQUEST_CODEC_TYPE_GAMESTATE: return {PayloadInfoKind::Common};
    case REQUEST_CODEC_TYPE_AUDIO: {
        PayloadInfoPlan plan;
        const auto count = std::min<size_t>(capability.payloadTypeCount, kMaxRequestPayloadTypes);
        // The infos follow the order of payloadTypes. Each listed type is matched against the
        // common, HP and ULP capabilities in turn and the first match wins; a type that matches
        // none of them adds no info.
        for (size_t i = 0; i < count; ++i) {
            const uint8_t payloadType = capability.payloadTypes[i];
            if (payloadType == capability.commonCodecCap.payloadType)
                plan.push_back(PayloadInfoKind::Common);
            else if (payloadType == capability.norcodecHPCap.payloadType)
                plan.push_back(PayloadInfoKind::NorcodecHP);
            else if (payloadType == capability.norcodecULPCap.payloadType)
                plan.push_back(PayloadInfoKind::NorcodecULP);
        }
        return plan;
    }
    case REQUEST_CODEC_TYPE_H264: return {PayloadInfoKind::H264};
    case REQUEST_CODEC_TYPE_H264_AV1:
        // Payload type 0 marks the AV1 part as not filled in, so the request goes out with H.264
        // alone.
        if (capability.AV1CodecCap.payloadType == 0)
            return {PayloadInfoKind::H264};
        return {PayloadInfoKind::H264, PayloadInfoKind::Av1};
    }
    return {};
}

// Every loop over temporal layers takes its bound from here, or from the array size when reading,
// so a count above the limit cannot lead past the array.
uint32_t LayerCount(uint8_t count)
{
    return std::min<uint32_t>(count, kMaxTemporalLayers);
}

// The same limit for versionNums: length, encoding, text and comparison all take their bound from
// it.
uint32_t NorcodecVersionCount(uint8_t count)
{
    return std::min<uint32_t>(count, kMaxNorcodecVersions);
}

/// The value of the length field: the body without padding, then rounded up.
uint32_t TlvLength(const CodecOptionalParams& params)
{
    // A value of 0 means that the parameter is absent and takes no space. All three present give 3
    // + 6 + 6 = 15. The tests must stay the same as in WriteTlvs, or the length field no longer
    // fits the bytes.
    uint32_t length = 0;
    if (params.maxRefFrames != 0)
        length += kTlvHeaderLength + kTlvMaxRefFramesLength;
    if (params.maxWidth != 0)
        length += kTlvHeaderLength + kTlvSizeLength;
    if (params.maxHeight != 0)
        length += kTlvHeaderLength + kTlvSizeLength;
    return length;
}

uint32_t H264BodyLength(const H264CodecCapability& h264, uint8_t version)
{
    // One layer and all three optional parameters give 9 + 2 + 15 = 26, rounded up to 28;
    // EncodeH264 fills the other two bytes.
    uint32_t length = kH264FixedLength + kLayerLength * LayerCount(h264.temporalLayerCount);
    if (CarriesOptionalParams(version))
        length += TlvLength(h264.optionalParams);
    return RoundUpToWord(length);
}

uint32_t Av1BodyLength(const Av1CodecCapability& av1)
{
    // The sum is odd for any layer count, so the remainder is 1 or 3 and the padding 3 or 1: one
    // layer gives 23 and then 24, two layers give 25 and then 28. No version is needed, as
    // EncodeAv1 writes no TLVs.
    const uint32_t length = kAv1FixedLength + kLayerLength * LayerCount(av1.temporalLayerCount);
    // Always at least one byte of padding.
    return length + (kWordLength - (length & (kWordLength - 1)));
}

uint32_t NorcodecBodyLength(const NorcodecCodecCapability& norcodec)
{
    // The extra 1 is the count byte. Two versions give 3, rounded up to 4; no versions give 1,
    // also rounded up to 4, so an encoded Norcodec body is never empty.
    return RoundUpToWord(NorcodecVersionCount(norcodec.numberVersion) + 1);
}

// Must return for each kind exactly what its encoder writes behind the 4-byte header.
uint32_t BodyLength(PayloadInfoKind kind, const RequestCodecCapability& capability, uint8_t version)
{
    switch (kind) {
    case PayloadInfoKind::Common: return 0;
    case PayloadInfoKind::H264: return H264BodyLength(capability.h264CodecCap, version);
    case PayloadInfoKind::Av1: return Av1BodyLength(capability.AV1CodecCap);
    case PayloadInfoKind::NorcodecHP: return NorcodecBodyLength(capability.norcodecHPCap);
    case PayloadInfoKind::NorcodecULP: return NorcodecBodyLength(capability.norcodecULPCap);
    }
    return 0;
}

uint8_t CommonFlags(const CommonCodecCapability& common)
{
    // mAvatar takes over both bits, so landscape and cvo are not sent on their own when it is set:
    // the result is 0x03 whatever they hold.
    if (common.mAvatar)
        return kFlagVideoAvatar;
    return static_cast<uint8_t>((common.landscape ? kFlagLandscape : 0) | (common.cvo ? kFlagCvo : 0));
}

// Here the three flags are independent: landscape with mAvatar gives 0x05, and ReadAudioFlags gets
// the same two back.
uint8_t NorcodecFlags(const CommonCodecCapability& common)
{
    return static_cast<uint8_t>((common.landscape ? kFlagLandscape : 0) | (common.cvo ? kFlagCvo : 0) |
                                (common.mAvatar ? kFlagAudioAvatar : 0));
}

void ReadVideoFlags(CommonCodecCapability& common, uint8_t payloadType, uint8_t flags)
{
    common.payloadType = payloadType;
    common.landscape = (flags & kFlagLandscape) != 0;
    common.cvo = (flags & kFlagCvo) != 0;
    // Tests for either bit, not both: flags 0x01 read as landscape and mAvatar set, cvo clear.
    common.mAvatar = (flags & kFlagVideoAvatar) != 0;
}

void ReadAudioFlags(CommonCodecCapability& common, uint8_t payloadType, uint8_t flags)
{
    common.payloadType = payloadType;
    common.landscape = (flags & kFlagLandscape) != 0;
    common.cvo = (flags & kFlagCvo) != 0;
    common.mAvatar = (flags & kFlagAudioAvatar) != 0;
}

// The length covers the body alone, without these 4 bytes; the decoder uses it to cut the body out
// of the block.
void WritePayloadInfoHeader(CCmByteWriter& writer, uint8_t payloadType, uint8_t flags, uint32_t bodyLength)
{
    writer.WriteU8(payloadType);
    writer.WriteU8(flags);
    writer.WriteU16(static_cast<uint16_t>(bodyLength));
}

// Writes the limited count, not the given one, so that the count byte, the layers behind it and
// the body length agree. With a limit of four, a count of 6 writes the byte 4 and four 16-bit
// layers, 9 bytes in all.
template <size_t N>
void WriteLayers(CCmByteWriter& writer, uint8_t count, const std::array<uint16_t, N>& layers)
{
    const uint32_t written = LayerCount(count);
    writer.WriteU8(static_cast<uint8_t>(written));
    for (uint32_t i = 0; i < written; ++i)
        writer.WriteU16(layers[i]);
}

// Each parameter goes out as type, length and value, and a zero one is left out. A maxWidth of
// 1280 becomes the bytes 2, 4, 0, 0, 5, 0. A parameter added here also needs its share in
// TlvLength and a case in DecodeTlvs.
void WriteTlvs(CCmByteWriter& writer, const CodecOptionalParams& params)
{
    if (params.maxRefFrames != 0) {
        writer.WriteU8(kTlvMaxRefFrames);
        writer.WriteU8(kTlvMaxRefFramesLength);
        writer.WriteU8(params.maxRefFrames);
    }
    if (params.maxWidth != 0) {
        writer.WriteU8(kTlvMaxWidth);
        writer.WriteU8(kTlvSizeLength);
        writer.WriteU32(params.maxWidth);
    }
    if (params.maxHeight != 0) {
        writer.WriteU8(kTlvMaxHeight);
        writer.WriteU8(kTlvSizeLength);
        writer.WriteU32(params.maxHeight);
    }
}

void EncodeCommon(const CommonCodecCapability& common, CCmByteWriter& writer, const void* self)
{
    // An audio one too, although the audio rule reads its mAvatar from the third bit.
    WritePayloadInfoHeader(writer, common.payloadType, CommonFlags(common), 0);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode CommonCodecCapability codecCap.payloadType "
                       << common.payloadType << " landscape " << common.landscape << " cvo " << common.cvo
                       << " mAvatar " << common.mAvatar << CCmTraceThis{self});
}

void EncodeH264(const H264CodecCapability& h264, uint8_t version, CCmByteWriter& writer, const void* self)
{
    const uint32_t bodyLength = H264BodyLength(h264, version);
    // Kept so that the padding can be worked out from what was really written.
    const size_t start = writer.Position();
    WritePayloadInfoHeader(writer, h264.payloadType, CommonFlags(h264), bodyLength);
    writer.WriteU32(h264.maxMBPS);
    writer.WriteU16(h264.maxFS);
    writer.WriteU16(h264.maxFPS);
    WriteLayers(writer, h264.temporalLayerCount, h264.temporalLayers);
    if (CarriesOptionalParams(version))
        WriteTlvs(writer, h264.optionalParams);
    // Pads up to the announced body length. One layer without TLVs writes 11 bytes of a 12-byte
    // body, so one is filled. The subtraction is unsigned: H264BodyLength must never be smaller
    // than the fields written, or it wraps.
    writer.Fill(start + kPayloadInfoHeaderLength + bodyLength - writer.Position());
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode H264CodecCapability h264.payloadType "
                       << h264.payloadType << " maxMBPS " << h264.maxMBPS << " maxFS " << h264.maxFS << " maxFPS "
                       << h264.maxFPS << " temporalLayerCount " << h264.temporalLayerCount << " length " << bodyLength
                       << CCmTraceThis{self});
}

void EncodeAv1(const Av1CodecCapability& av1, CCmByteWriter& writer, const void* self)
{
    const uint32_t bodyLength = Av1BodyLength(av1);
    const size_t start = writer.Position();
    WritePayloadInfoHeader(writer, av1.payloadType, CommonFlags(av1), bodyLength);
    writer.WriteU8(av1.level);
    writer.WriteU8(av1.tier);
    writer.WriteU16(av1.reserved);
    writer.WriteU16(av1.maxHSize);
    writer.WriteU16(av1.maxVSize);
    writer.WriteU32(av1.maxPicSize);
    writer.WriteU64(av1.maxDecodeRate);
    WriteLayers(writer, av1.temporalLayerCount, av1.temporalLayers);
    // There is at least one fill byte. When the version has optional parameters, the decoder looks
    // for TLVs here too and takes the first zero byte as the end mark.
    writer.Fill(start + kPayloadInfoHeaderLength + bodyLength - writer.Position());
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode Av1CodecCapability av1.payloadType "
                       << av1.payloadType << " level " << av1.level << " tier " << av1.tier << " maxPicSize "
                       << av1.maxPicSize << " maxDecodeRate " << av1.maxDecodeRate << " temporalLayerCount "
                       << av1.temporalLayerCount << CCmTraceThis{self});
}

void EncodeNorcodec(const NorcodecCodecCapability& norcodec, CCmByteWriter& writer, const void* self)
{
    const uint32_t bodyLength = NorcodecBodyLength(norcodec);
    // The limited count serves the count byte, the span and the fill alike. As bodyLength is count
    // + 1 rounded up, the fill below cannot go negative.
    const uint32_t count = NorcodecVersionCount(norcodec.numberVersion);
    WritePayloadInfoHeader(writer, norcodec.payloadType, NorcodecFlags(norcodec), bodyLength);
    writer.WriteU8(static_cast<uint8_t>(count));
    writer.WriteBytes(std::span(norcodec.versionNums).first(count));
    writer.Fill(bodyLength - 1 - count);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode NorcodecCodecCapability Norcodec.payloadType "
                       << norcodec.payloadType << " numberVersion " << count << CCmTraceThis{self});
}

// Decoding. Each payload-info decoder reads a copy of the capability from a reader over exactly the payload info's
// body, and says whether it takes the payload info.

struct PayloadInfoHeader {
    uint8_t payloadType = 0;
    uint8_t flags = 0;
    // Bytes in the body behind the header; 0 is allowed and has a meaning of its own for H.264 and
    // Norcodec.
    uint16_t length = 0;
};

void TraceReservedFlags(uint8_t flags, const void* self)
{
    if ((flags & kFlagsReserved) != 0)
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid reserved field of payload info, reserved = "
                        << (flags & kFlagsReserved) << CCmTraceThis{self});
}

// The video decoders refuse a body that is not made of whole words, while the audio ones only want
// the trace.
bool IsWordAligned(uint16_t length, const void* self)
{
    if (length % kWordLength == 0)
        return true;
    QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid payload info length, length = "
                    << length << CCmTraceThis{self});
    return false;
}

/// The zero bytes behind the fields: at most three, and only traced when they are not zero.
bool ReadPadding(CCmByteReader& body, uint16_t length, const void* self)
{
    // Taken once before the loop, because each read makes Remaining() smaller.
    const size_t padding = body.Remaining();
    if (padding > kMaxPaddingLength) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid payload info length, length = "
                        << length << ", paddingLength = " << padding << CCmTraceThis{self});
        return false;
    }
    for (size_t i = 0; i < padding; ++i) {
        const uint8_t value = body.ReadU8();
        if (value != 0)
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid padding field for payload info, "
                            "padding index = "
                            << i << ", padding = " << value << CCmTraceThis{self});
    }
    return true;
}

// Reads TLVs until the end mark or the end of the body; an empty body is fine. A width or height
// without a TLV keeps the value that params came with. False means that the list is malformed, and
// the caller then drops the whole payload info.
bool DecodeTlvs(CCmByteReader& body, CodecOptionalParams& params, const void* self)
{
    while (body.Remaining() >= 1) {
        const uint8_t type = body.ReadU8();
        if (type == kTlvEnd)
            break; // Up to three bytes of padding may follow the end mark.
        // A type other than the end mark needs a length byte, so it cannot be the last byte of the
        // body.
        if (body.Remaining() == 0) {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::DecodeTlvs, invalid payload info length."
                            << CCmTraceThis{self});
            return false;
        }
        const uint8_t length = body.ReadU8();
        // Checked before the value is read or skipped, so that a TLV cannot reach past its payload
        // info.
        if (length > body.Remaining()) {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::DecodeTlvs, invalid payload info length, tlvLength="
                            << length << " undecodeLength=" << body.Remaining() << CCmTraceThis{self});
            return false;
        }
        // An unknown type may have any length that fits and is skipped below, so a peer can send
        // further types without losing the rest. For unknown types the expected length is computed
        // but not used.
        const bool known = type == kTlvMaxRefFrames || type == kTlvMaxWidth || type == kTlvMaxHeight;
        const uint8_t expected = type == kTlvMaxRefFrames ? kTlvMaxRefFramesLength : kTlvSizeLength;
        if (known && length != expected) {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::DecodeTlvs: invalid tlv length, tlvType = "
                            << type << " length = " << length << CCmTraceThis{self});
            return false;
        }
        if (type == kTlvMaxRefFrames) {
            params.maxRefFrames = body.ReadU8();
        } else if (type == kTlvMaxWidth) {
            params.maxWidth = body.ReadU32();
        } else if (type == kTlvMaxHeight) {
            params.maxHeight = body.ReadU32();
        } else {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode, unsupport tlv type=" << type
                                                                                             << CCmTraceThis{self});
            body.Skip(length);
        }
    }
    // Both a missing TLV and an explicit 0 end up as 1, so maxRefFrames is never 0 after a
    // successful read.
    if (params.maxRefFrames == 0)
        params.maxRefFrames = 1;
    QRTP_VERBOSE_PLAIN(" --- maxRefFrames= " << params.maxRefFrames << " maxWidth= " << params.maxWidth
                                             << " maxHeight= " << params.maxHeight << CCmTraceThis{self});
    return true;
}

/// Reads the layer count and layers: the first four are kept. False when the body ends first.
template <size_t N>
bool ReadLayers(CCmByteReader& body, uint8_t& count, std::array<uint16_t, N>& layers)
{
    const uint8_t declared = body.ReadU8();
    // All declared layers are read, even those that are not kept, so that the reader stands behind
    // them for the TLVs or padding that follow. A value from a failed read is not stored.
    for (uint32_t i = 0; i < declared && body.IsGood(); ++i) {
        const uint16_t layer = body.ReadU16();
        if (i < N && body.IsGood())
            layers[i] = layer;
    }
    count = static_cast<uint8_t>(LayerCount(declared));
    return body.IsGood();
}

// Always returns false, so that a decoder can trace and refuse in one statement.
bool TraceLayerLength(uint16_t length, uint8_t declared, const void* self)
{
    QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid payload info length, length = "
                    << length << ", temporalLayerCount = " << declared << CCmTraceThis{self});
    return false;
}

bool DecodeOptionalTail(CCmByteReader& body, CodecOptionalParams& params, const PayloadInfoHeader& header,
                        const CodecCapabilityContext& context)
{
    // TLVs come first and may leave padding behind their end mark. For versions without them,
    // whatever follows the layers must be padding, so 6 leftover bytes refuse the payload info.
    if (CarriesOptionalParams(context.version) && !DecodeTlvs(body, params, context.self)) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: decode tlv sections error."
                        << CCmTraceThis{context.self});
        return false;
    }
    return ReadPadding(body, header.length, context.self);
}

// Also reads payload types that the registry does not know. The type and fields are changed before
// the checks are done; that is harmless because DecodeCodecCapability passes a copy and drops it
// on false.
bool DecodeH264(RequestCodecCapability& capability, const PayloadInfoHeader& header, CCmByteReader& body,
                const CodecCapabilityContext& context)
{
    TraceReservedFlags(header.flags, context.self);
    if (!IsWordAligned(header.length, context.self))
        return false;
    // A header without a body is the form that EncodeCommon writes, so it is taken as the common
    // capability and not as an empty H.264 one.
    if (header.length == 0) {
        capability.type = REQUEST_CODEC_TYPE_COMMON;
        ReadVideoFlags(capability.commonCodecCap, header.payloadType, header.flags);
        return true;
    }
    capability.type = REQUEST_CODEC_TYPE_H264;
    auto& h264 = capability.h264CodecCap;
    ReadVideoFlags(h264, header.payloadType, header.flags);
    // Lengths are multiples of 4 by now, so this refuses 4. A length of 8 passes but has no room
    // for the layer count and fails below, since 9 > 8; 12 is the shortest body that is taken.
    if (header.length < kH264FixedLength - 1) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestBlock::Decode: infoLength = "
                        << header.length << ", infoLength is too short!!!" << CCmTraceThis{context.self});
        return false;
    }
    h264.maxMBPS = body.ReadU32();
    h264.maxFS = body.ReadU16();
    h264.maxFPS = body.ReadU16();
    // Looks at the count byte without consuming it, because ReadLayers hands back only the limited
    // count. The length test needs the declared one: 6 layers need 9 + 12 = 21 bytes, which fails
    // in a body of 20 and fits in one of 24.
    const uint8_t declared = body.Rest().empty() ? 0 : body.Rest()[0];
    if (!ReadLayers(body, h264.temporalLayerCount, h264.temporalLayers) ||
        kH264FixedLength + kLayerLength * declared > header.length)
        return TraceLayerLength(header.length, declared, context.self);
    return DecodeOptionalTail(body, h264.optionalParams, header, context);
}

bool DecodeAv1(RequestCodecCapability& capability, const PayloadInfoHeader& header, CCmByteReader& body,
               const CodecCapabilityContext& context)
{
    // The plan puts H.264 in front of AV1, so for such a pair this is the last type set and the
    // one that stays.
    capability.type = REQUEST_CODEC_TYPE_H264_AV1;
    TraceReservedFlags(header.flags, context.self);
    if (!IsWordAligned(header.length, context.self))
        return false;
    auto& av1 = capability.AV1CodecCap;
    ReadVideoFlags(av1, header.payloadType, header.flags);
    av1.level = body.ReadU8();
    av1.tier = body.ReadU8();
    av1.reserved = body.ReadU16();
    av1.maxHSize = body.ReadU16();
    av1.maxVSize = body.ReadU16();
    av1.maxPicSize = body.ReadU32();
    av1.maxDecodeRate = body.ReadU64();
    const uint8_t declared = body.Rest().empty() ? 0 : body.Rest()[0];
    // There is no earlier check for a short body; this one covers it. Even without layers 21 bytes
    // are needed, so lengths up to 20 are refused and 24 is the shortest that is taken.
    if (!ReadLayers(body, av1.temporalLayerCount, av1.temporalLayers) ||
        kAv1FixedLength + kLayerLength * declared > header.length)
        return TraceLayerLength(header.length, declared, context.self);
    return DecodeOptionalTail(body, av1.optionalParams, header, context);
}

/// What every audio payload info begins with; the capability that it describes is the caller's to fill.
void DecodeAudioHeader(RequestCodecCapability& capability, const PayloadInfoHeader& header,
                       const CodecCapabilityContext& context)
{
    capability.type = REQUEST_CODEC_TYPE_AUDIO;
    TraceReservedFlags(header.flags, context.self);
    // Called for the trace alone: the result is dropped, and an audio payload info with an odd
    // length is still decoded.
    IsWordAligned(header.length, context.self);
}

// Uses the header only. A body is ignored, and the payload info is always taken.
bool DecodeAudioCommon(RequestCodecCapability& capability, const PayloadInfoHeader& header,
                       const CodecCapabilityContext& context)
{
    DecodeAudioHeader(capability, header, context);
    ReadAudioFlags(capability.commonCodecCap, header.payloadType, header.flags);
    return true;
}

bool DecodeNorcodec(RequestCodecCapability& capability, NorcodecCodecCapability& norcodec,
                    const PayloadInfoHeader& header, CCmByteReader& body, const CodecCapabilityContext& context)
{
    DecodeAudioHeader(capability, header, context);
    ReadAudioFlags(norcodec, header.payloadType, header.flags);
    // An empty body is valid and means that no versions are listed; the count byte must not be
    // read then.
    if (header.length == 0) {
        norcodec.numberVersion = 0;
        return true;
    }
    const uint8_t count = body.ReadU8();
    // The count byte itself is the extra 1: a length of 4 has room for 3 versions, and a count of
    // 4 is refused.
    if (header.length < count + 1U) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid payload info length, length = "
                        << header.length << ", norCodecVersionNums = " << count << CCmTraceThis{context.self});
        return false;
    }
    norcodec.numberVersion = static_cast<uint8_t>(NorcodecVersionCount(count));
    // Reads every declared version but keeps only those that fit, so that just the padding is left
    // for ReadPadding.
    for (uint32_t i = 0; i < count && body.IsGood(); ++i) {
        const uint8_t version = body.ReadU8();
        if (i < kMaxNorcodecVersions)
            norcodec.versionNums[i] = version;
    }
    return body.IsGood() && ReadPadding(body, header.length, context.self);
}

// The registry gives 0 for a codec without a payload type, so 0 never counts as a match. Without a
// registry nothing matches, and DecodePayloadInfo falls through to H.264.
bool IsPayloadTypeOfCodec(const ISimulcastCodecRegistry* registry, uint8_t payloadType, CodecType codec)
{
    if (registry == nullptr)
        return false;
    const uint8_t registered = registry->GetPayloadTypeByCodecType(codec);
    return registered != 0 && registered == payloadType;
}

bool IsAv1PayloadType(const ISimulcastCodecRegistry* registry, uint8_t payloadType)
{
    return IsPayloadTypeOfCodec(registry, payloadType, CODEC_TYPE_AV1);
}

// H.264 can be registered under two codec types, each with a payload type of its own; either one
// selects the same decoder.
bool IsH264PayloadType(const ISimulcastCodecRegistry* registry, uint8_t payloadType)
{
    return IsPayloadTypeOfCodec(registry, payloadType, CODEC_TYPE_H264) ||
           IsPayloadTypeOfCodec(registry, payloadType, CODEC_TYPE_H264_ALTERNATE);
}

// Asks the other way round, from payload type to codec, and so covers any audio codec without
// naming it.
bool IsAudioPayloadType(const ISimulcastCodecRegistry* registry, uint8_t payloadType)
{
    return registry != nullptr && IsAudioCodec(registry->GetCodecTypeByPayloadType(payloadType));
}

// The order of the tests matters. Norcodec is tried before the general audio test, whose decoder
// ignores the body and would lose the version list of a type that both tests accept.
bool DecodePayloadInfo(RequestCodecCapability& capability, const PayloadInfoHeader& header, CCmByteReader& body,
                       const CodecCapabilityContext& context, const ISimulcastCodecRegistry* registry)
{
    const uint8_t payloadType = header.payloadType;
    if (IsAv1PayloadType(registry, payloadType))
        return DecodeAv1(capability, header, body, context);
    if (IsH264PayloadType(registry, payloadType))
        return DecodeH264(capability, header, body, context);
    if (IsPayloadTypeOfCodec(registry, payloadType, CODEC_TYPE_NORCODEC_HP))
        return DecodeNorcodec(capability, capability.norcodecHPCap, header, body, context);
    if (IsPayloadTypeOfCodec(registry, payloadType, CODEC_TYPE_NORCODEC_ULP))
        return DecodeNorcodec(capability, capability.norcodecULPCap, header, body, context);
    if (IsAudioPayloadType(registry, payloadType))
        return DecodeAudioCommon(capability, header, context);
    if (payloadType != kQuietUnknownPayloadType)
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid payload type = "
                        << payloadType << CCmTraceThis{context.self});
    // An unknown payload type is still read as video: as the common capability when the body is
    // empty, otherwise as H.264.
    return DecodeH264(capability, header, body, context);
}

std::string CommonText(const CommonCodecCapability& common)
{
    return "payloadType=" + std::to_string(common.payloadType) + ", landscape=" + FlagDigit(common.landscape) +
           ", cvo=" + FlagDigit(common.cvo) + ", mAvatar=" + FlagDigit(common.mAvatar);
}

template <size_t N>
std::string LayersText(uint8_t count, const std::array<uint16_t, N>& layers)
{
    // Shows the count as it is stored, while the list behind it stops at the limit.
    std::string text = ", temporalLayers:" + std::to_string(count);
    if (count == 0)
        return text;
    text += " [";
    for (uint32_t i = 0; i < LayerCount(count); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(layers[i]);
    return text + "]";
}

std::string OptionalParamsText(const CodecOptionalParams& params)
{
    return ", maxRefFrames=" + std::to_string(params.maxRefFrames) + ", maxWidth=" + std::to_string(params.maxWidth) +
           ", maxHeight=" + std::to_string(params.maxHeight);
}

std::string H264Text(const H264CodecCapability& h264)
{
    return "H264: " + CommonText(h264) + ", maxMBPS=" + std::to_string(h264.maxMBPS) +
           ", maxFS=" + std::to_string(h264.maxFS) + ", maxFPS=" + std::to_string(h264.maxFPS) +
           LayersText(h264.temporalLayerCount, h264.temporalLayers);
}

std::string Av1Text(const Av1CodecCapability& av1)
{
    return "AV1: " + CommonText(av1) + ", level=" + std::to_string(av1.level) + ", tier=" + std::to_string(av1.tier) +
           ", MaxHSize=" + std::to_string(av1.maxHSize) + ", MaxVSize=" + std::to_string(av1.maxVSize) +
           ", MaxPicSize=" + std::to_string(av1.maxPicSize) + ", MaxDecodeRate=" + std::to_string(av1.maxDecodeRate) +
           LayersText(av1.temporalLayerCount, av1.temporalLayers);
}

std::string NorcodecText(const NorcodecCodecCapability& norcodec)
{
    // Payload type 0 means that this capability was not filled in, so there is nothing to show.
    if (norcodec.payloadType == 0)
        return "";
    std::string text = CommonText(norcodec) + ", NumVersions=" + std::to_string(norcodec.numberVersion);
    if (norcodec.numberVersion == 0)
        return text;
    text += " (";
    for (uint32_t i = 0; i < NorcodecVersionCount(norcodec.numberVersion); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(norcodec.versionNums[i]);
    return text + ")";
}

std::string AudioText(const RequestCodecCapability& capability)
{
    std::string text;
    const auto count = std::min<size_t>(capability.payloadTypeCount, kMaxRequestPayloadTypes);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t payloadType = capability.payloadTypes[i];
        // A type that belongs to neither Norcodec capability is shown by its number alone.
        if (payloadType == capability.norcodecHPCap.payloadType)
            text += "NorcodecHP: " + NorcodecText(capability.norcodecHPCap) + ";";
        else if (payloadType == capability.norcodecULPCap.payloadType)
            text += "NorcodecULP: " + NorcodecText(capability.norcodecULPCap) + ";";
        else
            text += "AUDIO: payloadType=" + std::to_string(payloadType) + ";";
    }
    return text;
}

// Compares only the layers in use; what the arrays hold behind the count makes no difference. Once
// the counts are equal, one limit serves both arrays.
template <size_t N>
bool LayersEqual(uint8_t countA, const std::array<uint16_t, N>& a, uint8_t countB, const std::array<uint16_t, N>& b)
{
    return countA == countB && std::equal(a.begin(), a.begin() + LayerCount(countA), b.begin());
}

bool H264Equal(const H264CodecCapability& a, const H264CodecCapability& b)
{
    // The cast selects the comparison of the common part; the fields that H.264 adds are compared
    // one by one behind it.
    return static_cast<const CommonCodecCapability&>(a) == b && a.maxMBPS == b.maxMBPS && a.maxFS == b.maxFS &&
           a.maxFPS == b.maxFPS && a.optionalParams == b.optionalParams &&
           LayersEqual(a.temporalLayerCount, a.temporalLayers, b.temporalLayerCount, b.temporalLayers);
}

bool Av1Equal(const Av1CodecCapability& a, const Av1CodecCapability& b)
{
    return static_cast<const CommonCodecCapability&>(a) == b && a.level == b.level && a.tier == b.tier &&
           a.reserved == b.reserved && a.maxHSize == b.maxHSize && a.maxVSize == b.maxVSize &&
           a.maxPicSize == b.maxPicSize && a.maxDecodeRate == b.maxDecodeRate && a.optionalParams == b.optionalParams &&
           LayersEqual(a.temporalLayerCount, a.temporalLayers, b.temporalLayerCount, b.temporalLayers);
}

bool NorcodecEqual(const NorcodecCodecCapability& a, const NorcodecCodecCapability& b)
{
    const auto count = NorcodecVersionCount(a.numberVersion);
    // Versions behind the count are left out, as with the layers.
    return static_cast<const CommonCodecCapability&>(a) == b && a.numberVersion == b.numberVersion &&
           std::equal(a.versionNums.begin(), a.versionNums.begin() + count, b.versionNums.begin());
}

} // namespace

// Brings the stored counts down to their limits, so that readers of the fields see the same
// numbers that the encoder would write.
void ClampCodecCapability(RequestCodecCapability& capability)
{
    capability.h264CodecCap.temporalLayerCount =
        static_cast<uint8_t>(LayerCount(capability.h264CodecCap.temporalLayerCount));
    capability.AV1CodecCap.temporalLayerCount =
        static_cast<uint8_t>(LayerCount(capability.AV1CodecCap.temporalLayerCount));
    capability.payloadTypeCount = std::min(capability.payloadTypeCount, kMaxRequestPayloadTypes);
}

// One H.264 layer without optional parameters gives 4 + 12 = 16 bytes; an AV1 part without layers
// adds 4 + 24 = 28, together 44.
uint32_t CodecCapabilityLength(const RequestCodecCapability& capability, const CodecCapabilityContext& context)
{
    uint32_t length = 0;
    for (const auto kind : PlanPayloadInfos(capability))
        length += kPayloadInfoHeaderLength + BodyLength(kind, capability, context.version);
    return length;
}

bool EncodeCodecCapability(const RequestCodecCapability& capability, const CodecCapabilityContext& context,
                           CCmByteWriter& writer)
{
    // The receiver tells the two codecs apart by payload type alone, so equal ones could not be
    // decoded. Refused before the first byte is written; two zeros count as equal too.
    if (capability.type == REQUEST_CODEC_TYPE_H264_AV1 &&
        capability.AV1CodecCap.payloadType == capability.h264CodecCap.payloadType)
        return false;
    const auto plan = PlanPayloadInfos(capability);
    for (const auto kind : plan) {
        switch (kind) {
        case PayloadInfoKind::Common: EncodeCommon(capability.commonCodecCap, writer, context.self); break;
        case PayloadInfoKind::H264: EncodeH264(capability.h264CodecCap, context.version, writer, context.self); break;
        case PayloadInfoKind::Av1: EncodeAv1(capability.AV1CodecCap, writer, context.self); break;
        case PayloadInfoKind::NorcodecHP: EncodeNorcodec(capability.norcodecHPCap, writer, context.self); break;
        case PayloadInfoKind::NorcodecULP: EncodeNorcodec(capability.norcodecULPCap, writer, context.self); break;
        }
    }
    // An empty plan fails as well: an unknown type, or an audio request with no listed payload
    // type that matches a capability.
    return !plan.empty() && writer.IsGood();
}

bool DecodeCodecCapability(RequestCodecCapability& capability, const CodecCapabilityContext& context,
                           const ISimulcastCodecRegistry* registry, bool gamestate, CCmByteReader& block)
{
    // Only the list is reset here. Other fields keep their values unless a payload info that is
    // taken overwrites them.
    capability.payloadTypes = {};
    capability.payloadTypeCount = 0;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < kMaxPayloadInfos && block.Remaining() >= kPayloadInfoHeaderLength; ++i) {
        PayloadInfoHeader header;
        header.payloadType = block.ReadU8();
        header.flags = block.ReadU8();
        header.length = block.ReadU16();
        if (gamestate) {
            // A game-state request has one payload info, whose length does not count.
            capability.type = REQUEST_CODEC_TYPE_GAMESTATE;
            capability.commonCodecCap.payloadType = header.payloadType;
            return true;
        }
        // Ends the loop instead of skipping: the place of the next header depends on this length,
        // so nothing behind it can be found. Infos taken before it still count.
        if (header.length > block.Remaining()) {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: payload info passes its block, length = "
                            << header.length << ", remaining = " << block.Remaining() << CCmTraceThis{context.self});
            break;
        }
        // Moves the block past the body before it is decoded. The next header is therefore found
        // even when this info is refused, and a decoder cannot read beyond its own body.
        CCmByteReader body(block.ReadBytes(header.length));
        // Starts from what earlier infos have filled in, so that H.264 followed by AV1 ends up in
        // one capability. A refused info leaves no half-read fields behind.
        RequestCodecCapability candidate = capability;
        if (!DecodePayloadInfo(candidate, header, body, context, registry))
            continue;
        // Only accepted infos enter the list, in the order of the block. There is at most one per
        // pass, so the index stays below kMaxPayloadInfos.
        candidate.payloadTypes[candidate.payloadTypeCount++] = header.payloadType;
        capability = candidate;
        ++taken;
    }
    // One accepted payload info is enough, even when others in the block were refused.
    return taken != 0;
}

// All codec parts are compared whatever the type is, so a value left in a part that the type does
// not use makes two capabilities differ. The list of payload types takes no part.
bool CodecCapabilitiesEqual(const RequestCodecCapability& a, const RequestCodecCapability& b)
{
    return a.type == b.type && a.commonCodecCap == b.commonCodecCap && H264Equal(a.h264CodecCap, b.h264CodecCap) &&
           Av1Equal(a.AV1CodecCap, b.AV1CodecCap) && NorcodecEqual(a.norcodecHPCap, b.norcodecHPCap) &&
           NorcodecEqual(a.norcodecULPCap, b.norcodecULPCap);
}

// The version decides only whether the optional parameters are shown. With H.264 and AV1 together,
// those of H.264 are printed behind both parts.
std::string CodecCapabilityText(const RequestCodecCapability& capability, uint8_t version)
{
    switch (capability.type) {
    case REQUEST_CODEC_TYPE_COMMON: return "COMMON: " + CommonText(capability.commonCodecCap);
    case REQUEST_CODEC_TYPE_AUDIO: return AudioText(capability);
    case REQUEST_CODEC_TYPE_H264: {
        std::string text = H264Text(capability.h264CodecCap);
        if (version == 1 || CarriesOptionalParams(version))
            text += OptionalParamsText(capability.h264CodecCap.optionalParams);
        return text;
    }
    case REQUEST_CODEC_TYPE_H264_AV1: {
        std::string text = H264Text(capability.h264CodecCap) + "; " + Av1Text(capability.AV1CodecCap);
        if (CarriesOptionalParams(version))
            text += OptionalParamsText(capability.h264CodecCap.optionalParams);
        return text;
    }
    case REQUEST_CODEC_TYPE_GAMESTATE:
        return "GAMESTATE: payloadType=" + std::to_string(capability.commonCodecCap.payloadType);
    }
    return "";
}

std::string FlagDigit(bool value)
{
    return value ? "1" : "0";
}

} // namespace qrtp
