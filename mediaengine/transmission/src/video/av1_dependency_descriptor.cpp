/*
 * Reads the AV1 dependency descriptor of a packet into the stream reader's state, and computes how
 * many bytes the sending side needs for one. The parser takes the fields in wire order through
 * DescriptorBits, which notices any read beyond the end. Templates and layer counts come from a
 * structure that only some descriptors carry, and they stay in the state for the descriptors that
 * follow. Fields are stored as they are read, so a parse that fails leaves the state partly
 * updated.
 */
#include "video/av1_dependency_descriptor.h"

#include <algorithm>

namespace qrtp {

namespace {

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kMaxBitsPerRead = 32;

// Field widths.
constexpr uint32_t kFlagBits = 1;
constexpr uint32_t kTemplateIdBits = 6;
constexpr uint32_t kFrameNumberBits = 16;
constexpr uint32_t kDecodeTargetCountBits = 5;
constexpr uint32_t kNextLayerIdcBits = 2;
constexpr uint32_t kIndicationBits = 2;
constexpr uint32_t kFdiffSizeBits = 2;
// Size codes 1, 2 and 3 thus stand for fields of 4, 8 and 12 bits; code 0 ends the list.
constexpr uint32_t kFdiffBitsPerSizeUnit = 4;

/// The template id that announces the extended form.
constexpr uint32_t kExtendedFormTemplateId = 63;
constexpr int32_t kTemplateIdModulus = 63;
constexpr uint32_t kFrameNumberMask = 0xFFFF;

// The two-bit code after each template: how the next template's layer follows from this one, or
// that there is none.
enum NextLayerIdc : uint32_t {
    NEXT_LAYER_SAME = 0,
    NEXT_LAYER_TEMPORAL = 1,
    NEXT_LAYER_SPATIAL = 2,
    NEXT_LAYER_NONE = 3,
};

// What the measured size of a descriptor is made of.
constexpr uint64_t kMandatoryBits = 34;
// The 34 bits above are the 24 of flags, template id and frame number, plus the 10 of the extended
// form: the real template id and four flags. A structure adds its 6-bit offset and 5-bit target
// count, which makes 45.
constexpr uint64_t kStructureFixedBits = 45;
constexpr uint64_t kFdiffSizeFieldBits = 2;
constexpr uint64_t kFdiffFieldAlignMask = ~uint64_t{3};
constexpr uint64_t kFdiffFieldRoundUp = 4;
constexpr uint64_t kSizeRoundingBits = 9;

/// Reads fields off a descriptor and tells whether each one still lay inside it.
class DescriptorBits {
public:
    // The bytes are not copied and must outlive this object.
    DescriptorBits(const uint8_t* bytes, uint32_t length) : m_bytes(bytes), m_length(length) {}

    bool Read(uint32_t n, uint32_t& value)
    {
        // The value is written even when the read ran over the end, where missing bits count as 0,
        // so callers must go by the returned bool.
        value = av1_bit_read(m_bytes, m_length, &m_position, n);
        return Inside();
    }

    bool ReadNs(uint32_t n, uint32_t& value)
    {
        value = av1_bit_read_ns(m_bytes, m_length, &m_position, n);
        return Inside();
    }

    bool Skip(uint64_t n)
    {
        m_position += n;
        return Inside();
    }

private:
    // Standing exactly at the end is still inside: with 3 bytes, position 24 passes and 25 fails.
    bool Inside() const { return m_position <= uint64_t{m_length} * kBitsPerByte; }

    const uint8_t* m_bytes;
    uint32_t m_length;
    uint64_t m_position = 0;
};

// All zero for the short form, in which the template alone describes the frame.
struct ExtendedFlags {
    uint32_t structurePresent = 0;
    uint32_t customDtis = 0;
    uint32_t customFdiffs = 0;
    uint32_t customChains = 0;
};

// Rebuilds the layer pair of each template from the steps between them. The codes 1, 2, 1, 3 give
// (0,0), (0,1), (1,0), (1,1), hence two temporal and two spatial layers.
int32_t ReadTemplates(DescriptorBits& bits, Av1RtpStreamReader& state)
{
    state.templateCount = 0;
    state.temporalLayerCount = 1;
    uint8_t spatialId = 0;
    uint8_t temporalId = 0;
    for (uint32_t idc = NEXT_LAYER_SAME; idc != NEXT_LAYER_NONE;) {
        // Checked before the write; this also bounds the loop when the end code never comes.
        if (state.templateCount >= static_cast<int32_t>(kAv1MaxTemplates))
            return AV1_RTP_ERR_UNSUPPORTED;
        state.templates[state.templateCount++] = {spatialId, temporalId};
        if (!bits.Read(kNextLayerIdcBits, idc))
            return AV1_RTP_ERR_DESCRIPTOR;
        if (idc == NEXT_LAYER_TEMPORAL) {
            ++temporalId;
            // Grows only when a temporal id is reached for the first time, so the count is the
            // highest over all spatial layers.
            if (temporalId == state.temporalLayerCount)
                ++state.temporalLayerCount;
        } else if (idc == NEXT_LAYER_SPATIAL) {
            ++spatialId;
            temporalId = 0;
        }
    }
    state.spatialLayerCount = spatialId + 1;
    return AV1_RTP_OK;
}

int32_t ReadStructure(DescriptorBits& bits, Av1RtpStreamReader& state)
{
    uint32_t offset = 0;
    uint32_t countMinusOne = 0;
    if (!bits.Read(kTemplateIdBits, offset))
        return AV1_RTP_ERR_DESCRIPTOR;
    state.templateIdOffset = static_cast<int32_t>(offset);
    if (!bits.Read(kDecodeTargetCountBits, countMinusOne))
        return AV1_RTP_ERR_DESCRIPTOR;
    // Sent less one: the five bits 0 to 31 mean 1 to 32 targets.
    state.decodeTargetCount = static_cast<int32_t>(countMinusOne + 1);

    if (const int32_t result = ReadTemplates(bits, state); result != AV1_RTP_OK)
        return result;
    // The templates' own indications are not kept.
    const auto templateIndicationBits =
        static_cast<uint64_t>(state.templateCount) * static_cast<uint64_t>(state.decodeTargetCount) * kIndicationBits;
    // They still have to be stepped over to reach the next field: 4 templates with 4 targets take
    // 32 bits.
    if (!bits.Skip(templateIndicationBits))
        return AV1_RTP_ERR_DESCRIPTOR;
    for (int32_t i = 0; i < state.templateCount; ++i) {
        uint32_t fdiffFollows = 0;
        if (!bits.Read(kFlagBits, fdiffFollows))
            return AV1_RTP_ERR_DESCRIPTOR;
        // Frame differences in a template, chains and resolutions are all refused. The checks
        // follow wire order, and nothing after a refused field is read.
        if (fdiffFollows != 0)
            return AV1_RTP_ERR_UNSUPPORTED;
    }
    uint32_t chainCount = 0;
    // The chain count runs from 0 to the target count, so it has one more possible value than
    // there are targets.
    if (!bits.ReadNs(static_cast<uint32_t>(state.decodeTargetCount) + 1, chainCount))
        return AV1_RTP_ERR_DESCRIPTOR;
    if (chainCount != 0)
        return AV1_RTP_ERR_UNSUPPORTED;
    uint32_t resolutionsPresent = 0;
    if (!bits.Read(kFlagBits, resolutionsPresent))
        return AV1_RTP_ERR_DESCRIPTOR;
    return resolutionsPresent != 0 ? AV1_RTP_ERR_UNSUPPORTED : AV1_RTP_OK;
}

/// The frame's own indications, by decode target, into the table of spatial and temporal layers.
int32_t ReadFrameIndications(DescriptorBits& bits, Av1RtpStreamReader& state)
{
    // Guards the division below.
    if (state.temporalLayerCount <= 0)
        return AV1_RTP_ERR_UNSUPPORTED;
    const auto layers = static_cast<uint32_t>(state.temporalLayerCount);
    for (uint32_t target = 0; target < static_cast<uint32_t>(state.decodeTargetCount); ++target) {
        uint32_t indication = 0;
        if (!bits.Read(kIndicationBits, indication))
            return AV1_RTP_ERR_DESCRIPTOR;
        // Targets run through the temporal layers of one spatial layer first: with two temporal
        // layers, target 3 is spatial 1, temporal 1. Table entries beyond the target count keep
        // their earlier values.
        const uint32_t spatial = target / layers;
        const uint32_t temporal = target % layers;
        if (spatial >= kAv1MaxSpatialLayers || temporal >= kAv1MaxTemporalLayers)
            return AV1_RTP_ERR_UNSUPPORTED;
        state.decodeTargetIndications[spatial][temporal] = indication;
    }
    return AV1_RTP_OK;
}

// Reads size code and difference pairs up to the zero code. The end of the descriptor or a full
// reference table also stops it, with an error.
int32_t ReadFrameFdiffs(DescriptorBits& bits, Av1RtpStreamReader& state, uint32_t frameNumber)
{
    for (;;) {
        uint32_t sizeCode = 0;
        if (!bits.Read(kFdiffSizeBits, sizeCode))
            return AV1_RTP_ERR_DESCRIPTOR;
        if (sizeCode == 0)
            return AV1_RTP_OK;
        uint32_t fdiffMinusOne = 0;
        if (!bits.Read(kFdiffBitsPerSizeUnit * sizeCode, fdiffMinusOne))
            return AV1_RTP_ERR_DESCRIPTOR;
        if (state.referenceCount >= static_cast<int32_t>(kAv1MaxReferences))
            return AV1_RTP_ERR_UNSUPPORTED;
        // Frame numbers wrap at 16 bits: frame 2 with a stored 4, a distance of 5, refers to frame
        // 65533.
        state.referencedFrameNumbers[state.referenceCount++] =
            static_cast<uint16_t>((frameNumber - fdiffMinusOne - 1) & kFrameNumberMask);
    }
}

} // namespace

// Takes bits from the highest of each byte down: position 10 is byte 1 shifted right by 5. Beyond
// the end it yields zeros yet still advances the position, by which DescriptorBits detects the
// overrun. More than 32 bits are cut to 32.
uint32_t av1_bit_read(const uint8_t* bytes, uint32_t length, uint64_t* position, uint32_t n)
{
    n = std::min(n, kMaxBitsPerRead);
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i, ++*position) {
        const uint64_t byte = *position / kBitsPerByte;
        uint32_t bit = 0;
        if (byte < length)
            bit = (bytes[byte] >> (kBitsPerByte - 1 - *position % kBitsPerByte)) & 1U;
        value = (value << 1) | bit;
    }
    return value;
}

uint32_t av1_bit_read_ns(const uint8_t* bytes, uint32_t length, uint64_t* position, uint32_t n)
{
    const uint32_t w = av1_floor_log2(n);
    const uint32_t m = (uint32_t{1} << w) - n;
    // When n is a power of two, m is 0 and the value is simply w bits: for n = 4, the bits 1 and 0
    // give v = 1 and then 2.
    const uint32_t v = w > 1 ? av1_bit_read(bytes, length, position, w - 1) : 0;
    if (v < m)
        return v;
    const uint32_t extraBit = av1_bit_read(bytes, length, position, 1);
    return (v << 1) - m + extraBit;
}

void av1_bit_size(uint64_t* counter, uint32_t n)
{
    *counter += n;
}

void av1_bit_size_ns(uint64_t* counter, uint32_t n)
{
    // A single possible value needs no bits.
    if (n < 2)
        return;
    const uint32_t w = av1_floor_log2(n);
    const bool powerOfTwo = (n & (n - 1)) == 0;
    // A power of two takes w bits, as in av1_bit_read_ns: 3 bits for n = 8.
    av1_bit_size(counter, powerOfTwo ? w : w - 1);
}

int32_t av1_dependency_descriptor_parse(Av1RtpStreamReader* state, const uint8_t* bytes, uint32_t length)
{
    DescriptorBits bits(bytes, length);
    uint32_t field = 0;
    if (!bits.Read(kFlagBits, field))
        return AV1_RTP_ERR_DESCRIPTOR;
    state->startOfFrame = static_cast<int32_t>(field);
    if (!bits.Read(kFlagBits, field))
        return AV1_RTP_ERR_DESCRIPTOR;
    state->endOfFrame = static_cast<int32_t>(field);
    uint32_t templateId = 0;
    uint32_t frameNumber = 0;
    if (!bits.Read(kTemplateIdBits, templateId) || !bits.Read(kFrameNumberBits, frameNumber))
        return AV1_RTP_ERR_DESCRIPTOR;
    state->frameNumber = static_cast<int32_t>(frameNumber);
    // Reset for each descriptor, so references of an earlier one are not carried over.
    state->referenceCount = 0;

    ExtendedFlags flags;
    // In the extended form this id is only a mark; the real one follows and replaces it.
    if (templateId == kExtendedFormTemplateId) {
        if (!bits.Read(kTemplateIdBits, templateId) || !bits.Read(kFlagBits, flags.structurePresent) ||
            !bits.Read(kFlagBits, flags.customDtis) || !bits.Read(kFlagBits, flags.customFdiffs) ||
            !bits.Read(kFlagBits, flags.customChains))
            return AV1_RTP_ERR_DESCRIPTOR;
        // The structure must be read before the template lookup, because it replaces the offset
        // and the table used there.
        if (flags.structurePresent != 0) {
            if (const int32_t result = ReadStructure(bits, *state); result != AV1_RTP_OK)
                return result;
        }
    }

    const int32_t index =
        (static_cast<int32_t>(templateId) - state->templateIdOffset + kTemplateIdModulus) % kTemplateIdModulus;
    if (index < 0 || index >= state->templateCount)
        return AV1_RTP_ERR_DESCRIPTOR;
    // The layers come from the last structure read, which may have arrived with an earlier
    // descriptor.
    state->frameSpatialId = state->templates[index].spatialId;
    state->frameTemporalId = state->templates[index].temporalId;

    if (flags.customDtis != 0) {
        if (const int32_t result = ReadFrameIndications(bits, *state); result != AV1_RTP_OK)
            return result;
    }
    if (flags.customFdiffs != 0) {
        if (const int32_t result = ReadFrameFdiffs(bits, *state, frameNumber); result != AV1_RTP_OK)
            return result;
    }
    // By now the state is filled in, even though a frame with its own chains is reported as
    // unsupported.
    return flags.customChains != 0 ? AV1_RTP_ERR_UNSUPPORTED : AV1_RTP_OK;
}

// Adds up the fields in bits, then rounds up to bytes. One layer, no pending key and no reference
// give 34 + 2 = 36 bits, and (36 + 9) / 8 = 5 bytes. With a key pending it is 45 + 2 + 2 + 1 + 1 +
// 1 + 2 = 54 bits, or 7 bytes.
uint64_t av1_dependency_descriptor_size(const Av1RtpStreamWriter* state)
{
    const uint64_t layers = uint64_t{state->temporalLayerCount} * state->spatialLayerCount;
    uint64_t bits = 0;
    if (state->keyPending == 0) {
        av1_bit_size(&bits, kMandatoryBits);
    } else {
        // Counts one template and one decode target per layer: a next-layer code for each
        // template, an indication for each template and target, and a flag for each template. The
        // chain count and the resolution flag follow.
        bits = kStructureFixedBits + 2 * layers + 2 * layers * layers + layers;
        av1_bit_size_ns(&bits, static_cast<uint32_t>(std::min<uint64_t>(layers + 1, UINT32_MAX)));
        av1_bit_size(&bits, kFlagBits);
    }
    // The frame's own indications, two bits for each target.
    if (layers > 0)
        bits += 2 * layers;
    for (uint32_t i = 0; i < std::min(state->referenceCount, kAv1MaxReferences); ++i) {
        // The cast keeps the distance right across the wrap: frame 2 referring to 65535 gives 3.
        const auto distance = static_cast<uint16_t>(state->frameNumber - state->referencedFrameNumbers[i]);
        const uint32_t log = av1_floor_log2(distance);
        // The size code plus a field in steps of 4 bits: distance 15 has log 3 and counts 4 bits,
        // distance 16 has log 4 and counts 8.
        bits += kFdiffSizeFieldBits + ((log + kFdiffFieldRoundUp) & kFdiffFieldAlignMask);
    }
    // The 9 is made of the 2-bit zero code that ends the differences and 7 for rounding up.
    return (bits + kSizeRoundingBits) / kBitsPerByte;
}

} // namespace qrtp
