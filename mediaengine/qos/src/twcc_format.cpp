/*
 * Reads and writes the transport-wide feedback message. Parse checks the header and padding,
 * expands the status chunks into runs of like symbols, then walks those runs while it consumes one
 * delta for each received packet. Write goes the other way: it first chooses how many packets fit,
 * then emits the fixed fields, chunks and deltas, and fills in the RTCP header last. Both keep
 * arrival times as running sums of deltas from the reference time, so the order of packets matters
 * throughout.
 */
#include "twcc_format.h"

#include "resilience/byte_io.h"

#include <algorithm>
#include <limits>

namespace qqos::twcc {
namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kVersionShift = 6;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kFormatMask = 0x1F;
constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kWordBytes = 4;

// The values are the wire codes. A received packet costs one delta byte as small and two as large;
// one not received has no delta.
enum Symbol : uint8_t {
    kNotReceived = 0,
    kSmallDelta = 1,
    kLargeDelta = 2,
    kReservedSymbol = 3,
};

constexpr uint16_t kVectorChunkBit = 0x8000;
constexpr uint16_t kTwoBitVectorBit = 0x4000;
constexpr uint32_t kRunLengthShift = 13;
constexpr uint16_t kRunLengthMask = 0x1FFF;
constexpr uint32_t kOneBitSymbols = 14;
constexpr uint32_t kTwoBitSymbols = 7;
constexpr uint32_t kChunkBytes = 2;
// In units of 250 µs: a small delta is unsigned and reaches 63.75 ms, a large one is signed and
// reaches about 8.19 s either way.
constexpr int64_t kMaxSmallDelta = std::numeric_limits<uint8_t>::max();
constexpr int64_t kMinLargeDelta = std::numeric_limits<int16_t>::min();
constexpr int64_t kMaxLargeDelta = std::numeric_limits<int16_t>::max();
constexpr uint32_t kReferenceBits = 24;
constexpr int32_t kReferenceSignBit = 1 << (kReferenceBits - 1);
constexpr uint32_t kReferenceMask = (1U << kReferenceBits) - 1;

// Flipping the sign bit and subtracting it turns 24-bit two's complement into an int32_t: 0xFFFFFF
// becomes 0x7FFFFF, less 0x800000 gives -1.
int32_t SignExtendReference(uint32_t raw)
{
    return static_cast<int32_t>(raw ^ kReferenceSignBit) - kReferenceSignBit;
}

/// A run of like symbols.
struct SymbolRun {
    uint8_t symbol = kNotReceived;
    uint32_t count = 0;
};

// Like neighbours merge even across chunks, so a long loss stays one run and can be stepped over
// at once.
void AddSymbols(std::vector<SymbolRun>& runs, uint8_t symbol, uint32_t count, uint32_t& read)
{
    read += count;
    if (!runs.empty() && runs.back().symbol == symbol)
        runs.back().count += count;
    else
        runs.push_back({symbol, count});
}

/// Adds the symbols of one chunk, up to `wanted`, and counts them in `read`; false for a reserved symbol.
bool ReadChunk(uint16_t chunk, uint32_t wanted, std::vector<SymbolRun>& runs, uint32_t& read)
{
    if ((chunk & kVectorChunkBit) == 0) {
        // The top bit is clear here, so the shift leaves just the two symbol bits: 0x2005 is
        // symbol 1, five times.
        const auto symbol = static_cast<uint8_t>(chunk >> kRunLengthShift);
        if (symbol == kReservedSymbol)
            return false;
        AddSymbols(runs, symbol, std::min<uint32_t>(chunk & kRunLengthMask, wanted), read);
        return true;
    }
    const bool twoBits = (chunk & kTwoBitVectorBit) != 0;
    // The last chunk may have room for more symbols than the message claims; the surplus is not
    // read.
    const uint32_t count = std::min(twoBits ? kTwoBitSymbols : kOneBitSymbols, wanted);
    const uint32_t width = twoBits ? 2 : 1;
    const uint32_t capacity = twoBits ? kTwoBitSymbols : kOneBitSymbols;
    for (uint32_t i = 0; i < count; ++i) {
        // The first symbol sits in the highest bits below the flags: shift 13 for one-bit symbols,
        // shift 12 for two-bit ones.
        const auto symbol = static_cast<uint8_t>((chunk >> (width * (capacity - 1 - i))) & ((1U << width) - 1));
        if (symbol == kReservedSymbol)
            return false;
        AddSymbols(runs, symbol, 1, read);
    }
    return true;
}

/// The runs of `statusCount` symbols from the chunks that the reader stands at; nothing on a fault.
std::optional<std::vector<SymbolRun>> ReadRuns(rova::CByteReader& reader, uint32_t statusCount)
{
    std::vector<SymbolRun> runs;
    uint32_t read = 0;
    // A run of length zero adds nothing to `read`, but each pass takes two bytes, so the loop
    // still ends when the data does.
    while (read < statusCount) {
        const uint16_t chunk = reader.ReadU16();
        if (!reader.Ok() || !ReadChunk(chunk, statusCount - read, runs, read))
            return std::nullopt;
    }
    return runs;
}

/// Keeps the statuses that `kept` keeps of a run of packets not received, from `index` up to `end`; it steps over the
/// numbers outside its window at once, as they hold no deltas.
void KeepNotReceived(Feedback& feedback, uint32_t index, uint32_t end, const StatusFilter& kept)
{
    const SequenceWindow window = kept.window;
    // With an empty window, a sequence equal to `first` would give a jump of 0 below and the loop
    // would not end. With any other size that sequence is held, so the jump is at least 1.
    if (window.size == 0)
        return;
    while (index < end) {
        const auto sequence = static_cast<uint16_t>(feedback.baseSequence + index);
        if (window.Holds(sequence)) {
            if (kept.Keeps(sequence))
                feedback.packets.push_back({sequence, false, 0});
            ++index;
        } else {
            // The distance is taken modulo 65536: from 65530 to a window that starts at 10 it is
            // 16. It may pass `end`, which ends the loop.
            index += static_cast<uint16_t>(window.first - sequence);
        }
    }
}

/// How many symbols from `at` are alike, up to what a run-length chunk holds.
uint32_t RunLength(std::span<const uint8_t> symbols, size_t at)
{
    uint32_t run = 1;
    while (at + run < symbols.size() && run < kRunLengthMask && symbols[at + run] == symbols[at])
        ++run;
    return run;
}

/// Each chunk but the last covers at least seven symbols, so a message never needs more than one chunk for seven.
void WriteChunks(rova::CByteWriter& writer, std::span<const uint8_t> symbols)
{
    size_t at = 0;
    while (at < symbols.size()) {
        const uint32_t run = RunLength(symbols, at);
        const auto rest = static_cast<uint32_t>(symbols.size() - at);
        const uint32_t oneBitCount = std::min(kOneBitSymbols, rest);
        const bool fitsOneBit = std::all_of(symbols.begin() + static_cast<ptrdiff_t>(at),
                                            symbols.begin() + static_cast<ptrdiff_t>(at + oneBitCount),
                                            [](uint8_t s) { return s <= kSmallDelta; });
        // A run chunk is used when it covers at least as much as a vector chunk would, or all that
        // is left. Twenty small deltas become 0x2014.
        if (run >= kOneBitSymbols || (run >= kTwoBitSymbols && !fitsOneBit) || run == rest) {
            writer.WriteU16(static_cast<uint16_t>(symbols[at] << kRunLengthShift | run));
            at += run;
        } else if (fitsOneBit) {
            // Symbols 1, 1, 0, 1 at the end give 0xB400. Unused low bits stay zero, and a reader
            // stops at the status count.
            uint16_t chunk = kVectorChunkBit;
            for (uint32_t i = 0; i < oneBitCount; ++i)
                chunk |= static_cast<uint16_t>(symbols[at + i] << (kOneBitSymbols - 1 - i));
            writer.WriteU16(chunk);
            at += oneBitCount;
        } else {
            const uint32_t count = std::min(kTwoBitSymbols, rest);
            uint16_t chunk = kVectorChunkBit | kTwoBitVectorBit;
            for (uint32_t i = 0; i < count; ++i)
                chunk |= static_cast<uint16_t>(symbols[at + i] << (2 * (kTwoBitSymbols - 1 - i)));
            writer.WriteU16(chunk);
            at += count;
        }
    }
}

uint32_t PaddedLength(uint32_t bytes)
{
    return (bytes + kWordBytes - 1) / kWordBytes * kWordBytes;
}

// Rounds towards minus infinity for a positive divisor, where plain division rounds towards zero:
// -1 by 64000 gives -1, not 0. This keeps the reference time at or before the first arrival.
int64_t FloorDiv(int64_t value, int64_t divisor)
{
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

} // namespace

uint32_t PacketLength(std::span<const uint8_t> compound)
{
    rova::CByteReader reader(compound);
    reader.ReadU16();
    // The length field counts 32-bit words less one, so 6 means 28 bytes. A span too short for the
    // field fails the check on the reader.
    const uint32_t length = (uint32_t{reader.ReadU16()} + 1) * kWordBytes;
    if (!reader.Ok() || length > compound.size())
        return 0;
    return length;
}

bool IsFeedbackHeader(std::span<const uint8_t> packet)
{
    // Looks at the low five bits of the first byte only; Parse checks the version.
    return packet.size() >= kHeaderBytes && packet[1] == kPayloadType && (packet[0] & kFormatMask) == kFormat;
}

std::optional<Feedback> Parse(std::span<const uint8_t> packet, const StatusFilter& kept)
{
    const uint32_t length = PacketLength(packet);
    if (length == 0 || !IsFeedbackHeader(packet) || packet[0] >> kVersionShift != kVersion)
        return std::nullopt;
    // Whatever follows in the span belongs to other packets and must not be read as deltas or
    // padding.
    packet = packet.first(length);
    if (packet.size() < kFixedBytes)
        return std::nullopt;
    if ((packet[0] & kPaddingBit) != 0) {
        const uint8_t padding = packet.back();
        // The last byte counts the padding, itself included, so 0 is invalid. The size check above
        // keeps the subtraction from wrapping.
        if (padding == 0 || padding > packet.size() - kFixedBytes)
            return std::nullopt;
        packet = packet.first(packet.size() - padding);
    }

    rova::CByteReader reader(packet);
    reader.Skip(kHeaderBytes);
    Feedback feedback;
    feedback.senderSsrc = reader.ReadU32();
    feedback.mediaSsrc = reader.ReadU32();
    feedback.baseSequence = reader.ReadU16();
    const uint16_t statusCount = reader.ReadU16();
    const int64_t referenceUs = SignExtendReference(reader.ReadU24()) * kReferenceUnitUs;
    feedback.feedbackCount = reader.ReadU8();
    if (!reader.Ok())
        return std::nullopt;

    // All chunks precede the deltas, so the symbols must be known before the first delta can be
    // read.
    const std::optional<std::vector<SymbolRun>> runs = ReadRuns(reader, statusCount);
    if (!runs)
        return std::nullopt;

    int64_t arrivalUs = referenceUs;
    uint32_t index = 0;
    for (const SymbolRun& run : *runs) {
        const uint32_t end = index + run.count;
        if (run.symbol == kNotReceived) {
            KeepNotReceived(feedback, index, end, kept);
        } else {
            // Checking the reader at each step ends a long claimed run as soon as the deltas run
            // out; the check after the loop then discards the result.
            for (; index < end && reader.Ok(); ++index) {
                const int64_t delta = run.symbol == kSmallDelta ? int64_t{reader.ReadU8()}
                                                                : int64_t{static_cast<int16_t>(reader.ReadU16())};
                // The sum advances for packets that the filter drops too, since each delta counts
                // from the previous received packet. A large delta of -4 moves it back by 1000 µs.
                arrivalUs += delta * kDeltaUnitUs;
                const auto sequence = static_cast<uint16_t>(feedback.baseSequence + index);
                if (kept.Keeps(sequence))
                    feedback.packets.push_back({sequence, true, arrivalUs});
            }
        }
        // KeepNotReceived works on its own copy of the index.
        index = end;
    }
    if (!reader.Ok())
        return std::nullopt;
    return feedback;
}

WriteResult Write(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t feedbackCount,
                  std::span<const PacketStatus> packets)
{
    const auto firstReceived = std::find_if(packets.begin(), packets.end(), [](auto& p) { return p.received; });
    // The smallest message has 20 fixed bytes, a two-byte chunk and a one-byte delta, padded to
    // 24.
    if (firstReceived == packets.end() || out.size() < kFixedBytes + kWordBytes)
        return {};
    // The first arrival lies 0 to 255 ticks after this reference, so its delta is small.
    const int64_t referenceTicks = FloorDiv(firstReceived->arrivalUs, kReferenceUnitUs);
    const int64_t referenceUs = referenceTicks * kReferenceUnitUs;

    // Choose the packets that fit, with the deltas that they need.
    std::vector<uint8_t> symbols;
    std::vector<int64_t> deltas;
    uint32_t deltaBytes = 0;
    int64_t previousTicks = 0;
    // The status count field has 16 bits.
    const size_t limit = std::min<size_t>(packets.size(), std::numeric_limits<uint16_t>::max());
    for (size_t i = 0; i < limit; ++i) {
        uint8_t symbol = kNotReceived;
        int64_t delta = 0;
        if (packets[i].received) {
            // Rounding the time since the reference, not each gap, keeps errors from adding up:
            // arrivals at 0, 400 and 800 µs give ticks 0, 1 and 3, so deltas 0, 1 and 2.
            const int64_t ticks = FloorDiv(packets[i].arrivalUs - referenceUs, kDeltaUnitUs);
            delta = ticks - previousTicks;
            // The message ends before a gap that no delta can hold; the caller can report the rest
            // against a new reference.
            if (delta < kMinLargeDelta || delta > kMaxLargeDelta)
                break;
            symbol = (delta >= 0 && delta <= kMaxSmallDelta) ? kSmallDelta : kLargeDelta;
        }
        const uint32_t addedBytes = symbol == kSmallDelta ? 1 : symbol == kLargeDelta ? 2 : 0;
        const auto count = static_cast<uint32_t>(symbols.size() + 1);
        // Reserves for the worst case of seven symbols in a chunk, so WriteChunks never needs
        // more: 8 symbols count as 4 bytes.
        const uint32_t chunkBytes = (count + kTwoBitSymbols - 1) / kTwoBitSymbols * kChunkBytes;
        if (PaddedLength(kFixedBytes + chunkBytes + deltaBytes + addedBytes) > out.size())
            break;
        if (packets[i].received)
            previousTicks += delta;
        symbols.push_back(symbol);
        deltas.push_back(delta);
        deltaBytes += addedBytes;
    }
    // Packets missing at the end may still be on their way, so they are left out of the count and
    // the caller can offer them again. They added no delta bytes.
    while (!symbols.empty() && symbols.back() == kNotReceived) {
        symbols.pop_back();
        deltas.pop_back();
    }
    if (symbols.empty())
        return {};

    rova::CByteWriter writer(out);
    writer.Skip(kHeaderBytes);
    writer.WriteU32(senderSsrc);
    writer.WriteU32(mediaSsrc);
    writer.WriteU16(packets.front().sequence);
    writer.WriteU16(static_cast<uint16_t>(symbols.size()));
    // Only the low 24 bits are sent, so -1 goes out as 0xFFFFFF, which SignExtendReference turns
    // back.
    writer.WriteU24(static_cast<uint32_t>(referenceTicks) & kReferenceMask);
    writer.WriteU8(feedbackCount);
    WriteChunks(writer, symbols);
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i] == kSmallDelta)
            writer.WriteU8(static_cast<uint8_t>(deltas[i]));
        else if (symbols[i] == kLargeDelta)
            writer.WriteU16(static_cast<uint16_t>(static_cast<int16_t>(deltas[i])));
    }
    const auto unpadded = static_cast<uint32_t>(writer.Position());
    const uint32_t bytes = PaddedLength(unpadded);
    // The padding bit stays clear, so these zeros are no padding count; Parse leaves them unread
    // after the last delta.
    writer.WriteZeros(bytes - unpadded);
    if (!writer.Ok())
        return {};

    // A second writer returns to the start, as the length is known only now: 24 bytes are written
    // as 5.
    rova::CByteWriter header(out);
    header.WriteU8(static_cast<uint8_t>(kVersion << kVersionShift | kFormat));
    header.WriteU8(kPayloadType);
    header.WriteU16(static_cast<uint16_t>(bytes / kWordBytes - 1));
    return {bytes, static_cast<uint32_t>(symbols.size())};
}

} // namespace qqos::twcc
