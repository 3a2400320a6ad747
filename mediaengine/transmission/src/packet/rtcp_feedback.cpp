/*
 * Converts feedback messages between plain structs and the FCI bytes of a CFBPacket, and converts
 * MSync requests to and from whole packets in a flat buffer. Encoders work out the exact FCI size
 * first, write the fields in wire order through a CFciBuilder, and let its Finish set the header
 * fields and hand over the bytes. Decoders check the length, read in the same order and return the
 * reader's state. Those for named messages step over the name without comparing it, so the right
 * decoder must be chosen beforehand. List decoders append to the caller's vector, which may
 * therefore have grown even when they return false.
 */
#include "packet/rtcp_feedback.h"

#include "base/safe_memory.h"
#include "base/trace.h"
#include "util/byte_io.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <tuple>

namespace qrtp {
namespace {

using Name = std::array<uint8_t, 4>;
constexpr Name kE2EDName{'E', '2', 'E', 'D'};
constexpr Name kRovaName{'R', 'O', 'V', 'A'};
constexpr Name kEyePositionName{'E', 'y', 'e', 'P'};
constexpr uint32_t kNameSize = 4;

// TMMBR and TMMBN entries: SSRC, then exponent (6 bits), mantissa (17 bits) and overhead (9 bits).
constexpr uint32_t kTMMBxEntrySize = 8;
// Seventeen bits hold mantissas up to 131071; larger bitrates lose their low bits to the exponent.
constexpr uint32_t kTMMBxMantissaBits = 17;
constexpr uint32_t kTMMBxMantissaShift = 9;
// Shared by both rate layouts: the exponent takes the top six bits, whether the mantissa below it
// is 17 bits above an overhead field (9 + 17 = 26) or 26 bits on its own.
constexpr uint32_t kExponentShift = 26;
constexpr uint32_t kExponentBits = 6;

constexpr uint32_t kFIREntrySize = 8;
constexpr uint32_t kFIRReservedSize = 3;

// E2ED reports: CSI, SSRC, block length, flags, two zero bytes, then the hops.
constexpr uint32_t kE2EDReportFixedSize = 12;
// Node type (1 byte), two 16-bit delays (4 bytes) and the location text in the remaining 6. If the
// location array changes size, this must change with it, or the check in CFciBuilder::Finish
// fails.
constexpr uint32_t kE2EDHopSize = 11;
// A report needs at least one hop to be accepted; the decoder relies on this when it touches the
// first hop.
constexpr uint32_t kE2EDMinReportSize = kE2EDReportFixedSize + kE2EDHopSize;
// The same flags byte goes out with each report. Read back by DecodeE2EDFci it gives 0 crossings
// and region 0 for the first hop, so the corresponding fields of the input report do not travel.
constexpr uint8_t kE2EDFlags = 0x02;
constexpr uint32_t kCrossDcShift = 4;
constexpr uint32_t kCrossDcMask = 0x0F;
constexpr uint32_t kFirstHopRegionShift = 2;
constexpr uint32_t kFirstHopRegionMask = 0x03;
/// The cross-region flag of a hop that the report does not describe.
constexpr int32_t kCrossRegionUnknown = 2;

// "ROVA" network metrics: name, sub-type, loss, queuing delay, timestamp, then exponent (6 bits) and mantissa (26).
constexpr uint32_t kRovaFciSize = 16;
constexpr uint32_t kRovaRateMantissaBits = 26;
// Loss travels in 1/256 steps: a byte of 64 means 0.25. A ratio of 1.0 would need 256, which is
// why LossByte caps at 255.
constexpr float kLossScale = 256.0F;
constexpr uint8_t kMaxLossByte = 255;

// "ROVA" FEC feedback.
constexpr uint32_t kFecShift = 24;
// Bit 23 splits the low three bytes of the last FEC word: the flag sits here and the packet count
// keeps the 23 bits below.
constexpr uint32_t kFecCorruptBit = 1U << 23;
constexpr uint32_t kFecPacketMask = 0x7FFFFF;
constexpr uint32_t kRtpPacketMask = 0xFFFFFF;

// The name and the sequence word; the list of CSIs after them may be empty.
constexpr uint32_t kASNOMinFciSize = 8;
constexpr uint32_t kASNOFirstByteShift = 24;
constexpr uint32_t kASNOSecondByteShift = 16;
constexpr uint32_t kCsiSize = 4;
// Derived from the array in TrivueEyePosition, so the FCI size follows when the number of words
// changes.
constexpr uint32_t kEyePositionFciSize =
    kNameSize + sizeof(uint32_t) * std::tuple_size_v<decltype(TrivueEyePosition::words)>;

// Whole "ROVA" packets: the common header, the SSRCs, the name, then the word with version and sub-type.
constexpr size_t kRovaNameOffset = 12;
constexpr size_t kRovaWordOffset = 16;
constexpr size_t kRovaMinPacketSize = kRovaWordOffset + 4;
constexpr uint32_t kRovaVersionShift = 30;
constexpr uint32_t kRovaVersionBits = 2;
constexpr uint32_t kRovaTypeShift = 24;
constexpr uint32_t kRovaTypeBits = 6;
constexpr uint32_t kMSyncMandatoryShift = 23;
constexpr uint32_t kMSyncTlvShift = 22;
constexpr uint32_t kMSyncVersion = 0;
constexpr size_t kMSyncSenderOffset = 4;
constexpr size_t kMSyncMediaOffset = 8;
constexpr size_t kMSyncTimestampOffset = 20;
constexpr size_t kTlvHeaderSize = 2;
constexpr size_t kWordSize = 4;

/// A value as mantissa x 2^exponent, with a mantissa of at most `mantissaBits` bits. The exponent is first taken from
/// the logarithm in single precision, as the peers do, then raised until the mantissa fits.
struct ExponentCode {
    uint32_t exponent = 0;
    // Kept at 64 bits because it starts as the whole value, before the shifts bring it down to the
    // wire width.
    uint64_t mantissa = 0;

    // Low bits are shifted out, so the coded value rounds down. With 17 mantissa bits, 1000000 /
    // 131071 is about 7.63 and its logarithm 2.93, giving exponent 2; 1000000 >> 2 = 250000 is
    // still too large, so the loop ends at mantissa 125000 and exponent 3, which is exactly
    // 1000000 again.
    static ExponentCode Of(uint64_t value, uint32_t mantissaBits)
    {
        const uint64_t maxMantissa = (uint64_t{1} << mantissaBits) - 1;
        ExponentCode code;
        const float logarithm = std::log2(static_cast<float>(value) / static_cast<float>(maxMantissa));
        // Values that already fit give a logarithm of zero or less, and a value of 0 gives minus
        // infinity; both keep exponent 0, and a negative float is not converted to an unsigned
        // type.
        if (logarithm > 0)
            code.exponent = static_cast<uint32_t>(logarithm);
        code.mantissa = value >> code.exponent;
        // The conversion above drops the fraction of the logarithm, so the first shift is often
        // one short. This loop guarantees that the mantissa fits its field; otherwise it would run
        // into the exponent bits in Word.
        while (code.mantissa > maxMantissa) {
            code.mantissa >>= 1;
            ++code.exponent;
        }
        return code;
    }

    uint32_t Word(uint32_t mantissaShift) const
    {
        // For exponent 3, mantissa 125000 and shift 9 this gives 0x0FD09000. The bits below
        // `mantissaShift` stay zero, so the caller can OR another field into them.
        return exponent << kExponentShift | static_cast<uint32_t>(mantissa) << mantissaShift;
    }

    /// mantissa x 2^exponent, saturated at 64 bits.
    static uint64_t Value(uint64_t mantissa, uint32_t exponent)
    {
        // Must come before the range test, which would otherwise saturate a zero mantissa whose
        // exponent is 64 or more.
        if (mantissa == 0)
            return 0;
        // The leading zeros tell how far the mantissa can move without losing its top bit: 131071
        // has 47 of them, so exponent 47 still fits and 48 saturates. The test for 64 also keeps
        // the shift below defined.
        if (exponent >= 64 || static_cast<uint32_t>(std::countl_zero(mantissa)) < exponent)
            return std::numeric_limits<uint64_t>::max();
        return mantissa << exponent;
    }

    /// Decodes a word whose mantissa is `mantissaBits` bits at `mantissaShift`.
    static uint64_t ValueOfWord(uint32_t word, uint32_t mantissaShift, uint32_t mantissaBits)
    {
        return Value(msync_bits::Extract(word, mantissaShift, mantissaBits),
                     msync_bits::Extract(word, kExponentShift, kExponentBits));
    }
};

/// An FCI of `size` bytes, filled through the writer and then handed to the packet.
class CFciBuilder {
public:
    // The writer works on the bytes of `m_fci`, so the vector must have its final size here and
    // must not be resized afterwards.
    explicit CFciBuilder(size_t size) : m_fci(size), m_writer(m_fci) {}

    CCmByteWriter& Writer() { return m_writer; }

    void Finish(CFBPacket& packet, uint8_t messageType, uint32_t senderSsrc, uint32_t mediaSsrc)
    {
        // The size given to the constructor and the fields written must agree to the byte; an
        // encoder that gains a field has to raise its size as well.
        QRTP_ASSERT(m_writer.IsGood() && m_writer.Remaining() == 0);
        packet.SetMessageType(messageType);
        packet.senderSsrc = senderSsrc;
        packet.mediaSsrc = mediaSsrc;
        // Moves the bytes out, so a builder serves for one packet only.
        packet.SetFCI(std::move(m_fci));
    }

private:
    // Declared before the writer on purpose: members are initialised in declaration order, and the
    // writer needs the vector to exist.
    std::vector<uint8_t> m_fci;
    CCmByteWriter m_writer;
};

/// The number of fixed-size entries that the packet's length field announces, when the FCI holds exactly those.
bool CountEntries(const CFBPacket& packet, uint32_t entrySize, uint32_t& count)
{
    // The length field counts 32-bit words without the first one, so the two SSRCs are what
    // remains to be taken off before the FCI.
    constexpr uint16_t kSsrcWords = 2;
    const uint16_t lengthField = packet.GetLengthField();
    if (lengthField < kSsrcWords)
        return false;
    // A length field of 6 leaves 4 words, 16 bytes, hence 2 entries of 8 bytes. A field of 2 gives
    // a count of 0, which is accepted when the FCI is empty.
    count = (lengthField - kSsrcWords) * kWordSize / entrySize;
    // The division rounds down, so this comparison also rejects a partial entry: a length field of
    // 5 announces 12 bytes, counts 1 entry, and 12 is not 8.
    return packet.GetFCILength() == count * entrySize;
}

uint8_t LossByte(float lossRatio)
{
    const float scaled = lossRatio * kLossScale;
    // Written as a negation so that NaN lands here too; converting NaN to an integer is undefined.
    if (!(scaled > 0))
        return 0;
    // The cap is tested before the cast, because a float outside the range of uint8_t must not be
    // converted. Below it the fraction is dropped.
    return scaled >= kMaxLossByte ? kMaxLossByte : static_cast<uint8_t>(scaled);
}

// The sizing pass, the block-length byte and the hop loop of the encoder all go by this figure.
// With the hop cap it is at most 12 + 11 x 22 = 254, which still fits the one-byte block length; a
// 23rd hop would give 265.
uint32_t E2EDReportSize(const RTCPFeedbackE2EDInfo& report)
{
    return kE2EDReportFixedSize +
           kE2EDHopSize * std::min<uint32_t>(static_cast<uint32_t>(report.hops.size()), kMaxE2EDHops);
}

// Does not check the reader itself; a short read shows up in the IsGood test at the end of
// DecodeE2EDFci.
RTCPFeedbackE2EDHop ReadHop(CCmByteReader& reader)
{
    RTCPFeedbackE2EDHop hop;
    hop.nodeType = reader.ReadU8();
    hop.traversalDelayMs = reader.ReadU16();
    hop.roundTripTimeMs = reader.ReadU16();
    // The wire has no such flag per hop. DecodeE2EDFci replaces this for the first hop when the
    // report's flags state it.
    hop.crossRegionFlag = kCrossRegionUnknown;
    const auto location = reader.ReadBytes(hop.location.size());
    std::copy(location.begin(), location.end(), hop.location.begin());
    return hop;
}

bool EqualsIgnoringCase(std::span<const uint8_t> bytes, const Name& name)
{
    // Folds ASCII letters only, independent of the locale; other bytes compare as they are.
    const auto upper = [](uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; };
    // The form with both ends compares lengths too, so a span that is not four bytes long is
    // unequal.
    return std::equal(name.begin(), name.end(), bytes.begin(), bytes.end(),
                      [&](uint8_t a, uint8_t b) { return upper(a) == upper(b); });
}

// A failed read is not reported to the caller, so the packet size must be checked before this is
// used.
uint32_t ReadU32At(std::span<const uint8_t> bytes, size_t offset)
{
    CCmByteReader reader(bytes, offset);
    return reader.ReadU32();
}

void WriteU32At(std::span<uint8_t> buffer, size_t offset, uint32_t value)
{
    // The span functions do not check bounds: `offset` + 4 must lie within the buffer.
    // EncodeMSyncMessage makes sure of it with its minimum size of 24, as its last offset is 20.
    msync_bits::WriteU32(buffer.subspan(offset).first<4>(), value);
}

} // namespace

// Bitrate limits.

int EncodeTMMBxFeedback(uint32_t senderSsrc, uint8_t messageType, std::span<const TMMBRTuple> tuples, CFBPacket& packet)
{
    // Tuples past the limit are dropped from the end without notice. An empty list is allowed and
    // yields a message with an empty FCI.
    const auto sent = tuples.first(std::min<size_t>(tuples.size(), kMaxTMMBxTuples));
    CFciBuilder fci(kTMMBxEntrySize * sent.size());
    for (const TMMBRTuple& tuple : sent) {
        const auto code = ExponentCode::Of(tuple.bitrate, kTMMBxMantissaBits);
        fci.Writer().WriteU32(tuple.ssrc);
        // The mask keeps an overhead above 511 from spilling into the mantissa bits.
        fci.Writer().WriteU32(code.Word(kTMMBxMantissaShift) | (tuple.overhead & TMMBRTuple::kOverheadMask));
    }
    // The media SSRC is 0 because each entry names the SSRC it concerns.
    fci.Finish(packet, messageType, senderSsrc, 0);
    return 1;
}

bool DecodeTMMBxFci(const CFBPacket& packet, std::vector<TMMBRTuple>& tuples)
{
    uint32_t count = 0;
    if (!CountEntries(packet, kTMMBxEntrySize, count))
        return false;
    CCmByteReader reader(packet.GetFCI());
    for (uint32_t i = 0; i < count; ++i) {
        TMMBRTuple tuple;
        tuple.ssrc = reader.ReadU32();
        const uint32_t word = reader.ReadU32();
        // Takes 17 bits from bit 9 and the exponent from bit 26, the reverse of Word: 0x0FD09000
        // gives 125000 x 2^3 = 1000000.
        tuple.bitrate = ExponentCode::ValueOfWord(word, kTMMBxMantissaShift, kTMMBxMantissaBits);
        tuple.overhead = static_cast<uint16_t>(word & TMMBRTuple::kOverheadMask);
        tuples.push_back(tuple);
    }
    return reader.IsGood();
}

// Full intra request.

bool EncodeFIRFeedback(uint32_t senderSsrc, std::span<const FIREntry> entries, CFBPacket& packet)
{
    // Unlike a TMMBR or TMMBN, an intra request without a target is not built; the packet is left
    // as it was.
    if (entries.empty())
        return false;
    // The TMMBx limit applies here as well, since both kinds of entry are 8 bytes long.
    const auto sent = entries.first(std::min<size_t>(entries.size(), kMaxTMMBxTuples));
    CFciBuilder fci(kFIREntrySize * sent.size());
    for (const FIREntry& entry : sent) {
        fci.Writer().WriteU32(entry.ssrc);
        fci.Writer().WriteU8(entry.sequenceNumber);
        fci.Writer().Fill(kFIRReservedSize);
    }
    fci.Finish(packet, PSFB_FIR, senderSsrc, 0);
    return true;
}

bool DecodeFIRFci(const CFBPacket& packet, std::vector<FIREntry>& entries)
{
    uint32_t count = 0;
    if (!CountEntries(packet, kFIREntrySize, count))
        return false;
    CCmByteReader reader(packet.GetFCI());
    for (uint32_t i = 0; i < count; ++i) {
        FIREntry entry;
        entry.ssrc = reader.ReadU32();
        entry.sequenceNumber = reader.ReadU8();
        // The reserved bytes are passed over whatever they hold, to reach the next entry.
        reader.Skip(kFIRReservedSize);
        entries.push_back(entry);
    }
    return reader.IsGood();
}

// End-to-end delay.

bool EncodeE2EDFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const RTCPFeedbackE2EDInfo> reports,
                        CFBPacket& packet)
{
    if (reports.empty())
        return false;
    // First pass: the builder needs the exact total before anything is written. Reports that do
    // not fit together are all refused, rather than sent in part.
    size_t size = kNameSize;
    for (const RTCPFeedbackE2EDInfo& report : reports)
        size += E2EDReportSize(report);
    if (size > CFBPacket::kMaxFCILength)
        return false;

    CFciBuilder fci(size);
    CCmByteWriter& writer = fci.Writer();
    writer.WriteBytes(kE2EDName);
    for (const RTCPFeedbackE2EDInfo& report : reports) {
        const uint32_t reportSize = E2EDReportSize(report);
        writer.WriteU32(report.csi);
        writer.WriteU32(report.ssrc);
        writer.WriteU8(static_cast<uint8_t>(reportSize));
        writer.WriteU8(kE2EDFlags);
        writer.WriteU16(0);
        // Derived from the capped size, not from `hops.size()`, so that the hops written match the
        // block length sent above.
        const uint32_t hops = (reportSize - kE2EDReportFixedSize) / kE2EDHopSize;
        for (const RTCPFeedbackE2EDHop& hop : std::span(report.hops).first(hops)) {
            writer.WriteU8(static_cast<uint8_t>(hop.nodeType));
            writer.WriteU16(hop.traversalDelayMs);
            writer.WriteU16(hop.roundTripTimeMs);
            for (const char character : hop.location)
                writer.WriteU8(static_cast<uint8_t>(character));
        }
    }
    fci.Finish(packet, PSFB_AFB, senderSsrc, mediaSsrc);
    return true;
}

bool DecodeE2EDFci(const CFBPacket& packet, std::vector<RTCPFeedbackE2EDInfo>& reports)
{
    constexpr uint32_t kMinFciSize = 8;
    if (packet.GetFCILength() < kMinFciSize)
        return false;
    CCmByteReader reader(packet.GetFCI(), kNameSize);
    while (reader.Remaining() >= kE2EDMinReportSize) {
        // Taken before the report's first field is read, because the block length counts from
        // there and has to be compared with the same starting point.
        const size_t remaining = reader.Remaining();
        RTCPFeedbackE2EDInfo report;
        report.csi = reader.ReadU32();
        report.ssrc = reader.ReadU32();
        const uint8_t reportSize = reader.ReadU8();
        const uint8_t flags = reader.ReadU8();
        reader.Skip(2);
        // A length without room for a hop, or one past the end of the FCI, ends the list. Reports
        // decoded before it are kept, and the result is still the reader's state.
        if (reportSize < kE2EDMinReportSize || reportSize > remaining)
            break;
        // Flags of 0x34 give 3 crossings from the upper four bits and first-hop region 1 from bits
        // 2 and 3.
        report.server_cross_dc_times = flags >> kCrossDcShift & kCrossDcMask;
        report.isValidFeedback = true;
        // At least 1, since the length was checked against the minimum. Bytes that do not make up
        // a whole hop are left to the skip below: a length of 36 gives 2 hops and 2 spare bytes.
        const uint32_t hops = (reportSize - kE2EDReportFixedSize) / kE2EDHopSize;
        for (uint32_t i = 0; i < hops; ++i)
            report.hops.push_back(ReadHop(reader));
        const int32_t firstHopRegion = flags >> kFirstHopRegionShift & kFirstHopRegionMask;
        // Only 0 and 1 are taken over; 2 and 3 leave the hop marked as unknown.
        if (firstHopRegion <= 1)
            report.hops.front().crossRegionFlag = firstHopRegion;
        // The next report starts where this one's length says, whatever its hops took.
        reader.Skip(reportSize - kE2EDReportFixedSize - kE2EDHopSize * hops);
        reports.push_back(std::move(report));
    }
    return reader.IsGood();
}

std::string RTCPFeedbackE2EDInfo::ToString() const
{
    // Text for logs should not bring the caller down: a failure while formatting is returned as
    // the text instead.
    try {
        std::ostringstream text;
        text << "  ssrc:" << ssrc << ", csi:" << csi << ", server_cross_dc_times:" << server_cross_dc_times
             << ", isValidFeedback:" << isValidFeedback << ",[";
        for (const RTCPFeedbackE2EDHop& hop : hops) {
            // The location has no terminator when it fills its array; the search then stops at the
            // array's end and the full width is printed.
            const auto end = std::find(hop.location.begin(), hop.location.end(), '\0');
            text << "{nodeType:" << hop.nodeType << ", traversalDelayMs:" << hop.traversalDelayMs
                 << ", roundTripTimeMs:" << hop.roundTripTimeMs << ", crossRegionFlag:" << hop.crossRegionFlag
                 << ", location:\"" << std::string_view(hop.location.begin(), end) << "\"}";
        }
        text << "]";
        return text.str();
    } catch (const std::exception& error) {
        return std::string("RTCPFeedbackE2EDInfo::ToString() error: ") + error.what();
    } catch (...) {
        return "RTCPFeedbackE2EDInfo::ToString() unknown error";
    }
}

// "ROVA" messages.

int EncodeRovaFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, float lossRatio, uint16_t queuingDelay,
                       uint32_t rovaTimestamp, uint64_t receiveRateBps, CFBPacket& packet)
{
    CFciBuilder fci(kRovaFciSize);
    CCmByteWriter& writer = fci.Writer();
    writer.WriteBytes(kRovaName);
    // A whole byte is written, though the type is only its low six bits. The top two are the
    // version, 0 here, which is how GetRovaMessageType reads them.
    writer.WriteU8(ROVA_NETWORK_METRICS);
    writer.WriteU8(LossByte(lossRatio));
    writer.WriteU16(queuingDelay);
    writer.WriteU32(rovaTimestamp);
    // The mantissa fills all 26 bits under the exponent, so there is no shift and no other field
    // in this word.
    writer.WriteU32(ExponentCode::Of(receiveRateBps, kRovaRateMantissaBits).Word(0));
    fci.Finish(packet, PSFB_AFB, senderSsrc, mediaSsrc);
    return 1;
}

bool DecodeRovaFeedbackFci(const CFBPacket& packet, float& lossRatio, uint16_t& queuingDelay, uint32_t& rovaTimestamp,
                           uint64_t& receiveRateBps)
{
    // Tested before any output is touched. A longer FCI is accepted and its extra bytes are
    // ignored.
    if (packet.GetFCILength() < kRovaFciSize)
        return false;
    // Starts behind the name and the sub-type byte, directly at the loss.
    CCmByteReader reader(packet.GetFCI(), kNameSize + 1);
    lossRatio = static_cast<float>(reader.ReadU8()) / kLossScale;
    queuingDelay = reader.ReadU16();
    rovaTimestamp = reader.ReadU32();
    receiveRateBps = ExponentCode::ValueOfWord(reader.ReadU32(), 0, kRovaRateMantissaBits);
    return reader.IsGood();
}

int EncodeRovaFecFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, const rova::FecFeedbackReport& report,
                          CFBPacket& packet)
{
    CFciBuilder fci(kRovaFciSize);
    CCmByteWriter& writer = fci.Writer();
    writer.WriteBytes(kRovaName);
    writer.WriteU8(ROVA_FEC_FEEDBACK);
    // Three bytes complete the word begun by the sub-type, so the count is sent modulo 2^24.
    writer.WriteU24(report.rtpPkt & kRtpPacketMask);
    writer.WriteU8(report.beforeLoss);
    writer.WriteU8(report.afterLoss);
    writer.WriteU8(report.maxBurst);
    writer.WriteU8(report.protect90);
    // Widened first so that the shift by 24 is unsigned. A loss byte of 10, the corrupt flag and 5
    // packets give 0x0A800005.
    writer.WriteU32(uint32_t{report.fecLoss} << kFecShift | (report.fecCorrupt ? kFecCorruptBit : 0) |
                    (report.fecPkt & kFecPacketMask));
    fci.Finish(packet, PSFB_AFB, senderSsrc, mediaSsrc);
    return 1;
}

bool DecodeRovaFecFeedbackFci(const CFBPacket& packet, rova::FecFeedbackReport& report)
{
    if (packet.GetFCILength() < kRovaFciSize)
        return false;
    CCmByteReader reader(packet.GetFCI(), kNameSize);
    // Reads the sub-type byte along with the 24-bit count; the mask removes it.
    report.rtpPkt = reader.ReadU32() & kRtpPacketMask;
    report.beforeLoss = reader.ReadU8();
    report.afterLoss = reader.ReadU8();
    report.maxBurst = reader.ReadU8();
    report.protect90 = reader.ReadU8();
    const uint32_t word = reader.ReadU32();
    report.fecLoss = static_cast<uint8_t>(word >> kFecShift);
    report.fecCorrupt = (word & kFecCorruptBit) != 0;
    report.fecPkt = word & kFecPacketMask;
    return reader.IsGood();
}

// Active speakers and eye position.

bool DecodeASNOFci(const CFBPacket& packet, ASNORecord& record)
{
    if (packet.GetFCILength() < kASNOMinFciSize)
        return false;
    CCmByteReader reader(packet.GetFCI(), kNameSize);
    // One word read three ways: the two upper bytes are copied out below, and SequenceNumber()
    // takes the low 16 bits.
    record.sequenceWord = reader.ReadU32();
    record.firstByte = static_cast<uint8_t>(record.sequenceWord >> kASNOFirstByteShift);
    record.secondByte = static_cast<uint8_t>(record.sequenceWord >> kASNOSecondByteShift);
    // Rounds down, so trailing bytes that do not make a whole CSI are ignored.
    const size_t count = reader.Remaining() / kCsiSize;
    for (size_t i = 0; i < count; ++i)
        record.csis.push_back(reader.ReadU32());
    return reader.IsGood();
}

int EncodeTrivueEyePositionFeedback(uint32_t senderSsrc, const TrivueEyePosition& position, CFBPacket& packet)
{
    CFciBuilder fci(kEyePositionFciSize);
    fci.Writer().WriteBytes(kEyePositionName);
    for (const uint32_t word : position.words)
        fci.Writer().WriteU32(word);
    fci.Finish(packet, PSFB_AFB, senderSsrc, 0);
    return 1;
}

// MSync: whole packets.

uint8_t GetRovaMessageType(std::span<const uint8_t> packet, uint8_t expectedVersion)
{
    // Covers both words read below; the second ends at byte 20.
    if (packet.size() < kRovaMinPacketSize)
        return 0;
    const uint32_t header = ReadU32At(packet, 0);
    const uint32_t word = ReadU32At(packet, kRovaWordOffset);
    using namespace msync_bits;
    if (Extract(header, kHeaderVersionShift, kHeaderVersionBits) != kRTCPVersion ||
        Extract(header, kHeaderTypeShift, kHeaderTypeBits) != RTCP_PSFB ||
        !EqualsIgnoringCase(packet.subspan(kRovaNameOffset, kNameSize), kRovaName) ||
        Extract(word, kRovaVersionShift, kRovaVersionBits) != expectedVersion)
        return 0;
    const auto type = static_cast<uint8_t>(Extract(word, kRovaTypeShift, kRovaTypeBits));
    // Sub-types outside this list become 0, the same answer as for a packet that is not "ROVA" at
    // all.
    switch (type) {
    case ROVA_NETWORK_METRICS:
    case ROVA_FEC_FEEDBACK:
    case ROVA_RESERVED:
    case ROVA_MSYNC: return type;
    default: return 0;
    }
}

uint32_t EncodeMSyncMessage(const MSyncMessageRecord& record, std::span<uint8_t> buffer)
{
    // The multiple of 4 matters for the end of this function: rounding the size up for padding
    // then cannot pass the end of the buffer.
    if (buffer.size() < kMSyncFixedSize || buffer.size() % kWordSize != 0)
        return 0;
    // Clears the whole buffer, so padding bytes are already zero and only the last one needs a
    // value.
    std::fill(buffer.begin(), buffer.end(), 0);
    WriteU32At(buffer, kMSyncSenderOffset, record.senderSsrc);
    WriteU32At(buffer, kMSyncMediaOffset, record.mediaSsrc);
    std::copy(kRovaName.begin(), kRovaName.end(), buffer.begin() + kRovaNameOffset);
    WriteU32At(buffer, kMSyncTimestampOffset, record.rtpTimestamp);

    size_t size = kMSyncFixedSize;
    for (const MSyncTLV& tlv : record.tlvs) {
        // The first TLV that does not fit ends the list, even if a later one is shorter; the
        // message is still sent with those before it.
        if (size + kTlvHeaderSize + tlv.length > buffer.size())
            break;
        buffer[size] = tlv.type;
        buffer[size + 1] = tlv.length;
        const std::span<uint8_t> value = buffer.subspan(size + kTlvHeaderSize);
        if (safe::memcpy_s(value.data(), value.size(), tlv.data.data(), tlv.length) != 0)
            return 0;
        size += kTlvHeaderSize + tlv.length;
    }
    // Built after the loop because the TLV bit depends on what was actually written. A mandatory
    // request gives 0x05800000 without TLVs and 0x05C00000 with them.
    uint32_t word = 0;
    word = msync_bits::Set(word, kRovaVersionShift, kRovaVersionBits, kMSyncVersion);
    word = msync_bits::Set(word, kRovaTypeShift, kRovaTypeBits, ROVA_MSYNC);
    word = msync_bits::Set(word, kMSyncMandatoryShift, 1, record.m_bit);
    word = msync_bits::Set(word, kMSyncTlvShift, 1, size > kMSyncFixedSize ? 1 : 0);
    WriteU32At(buffer, kRovaWordOffset, word);

    const bool padded = size % kWordSize != 0;
    if (padded) {
        // One TLV with 3 bytes of data ends at 24 + 2 + 3 = 29, so the padding is 3, the size
        // becomes 32 and the last byte holds 3. The header then gets a length field of 7.
        const size_t padding = kWordSize - size % kWordSize;
        size += padding;
        buffer[size - 1] = static_cast<uint8_t>(padding);
    }
    const auto words = static_cast<uint32_t>(size / kWordSize);
    // Comes last, as the padding bit and the length are only known now.
    WriteU32At(buffer, 0, msync_bits::PackHeaderWord(kRTCPVersion, padded, PSFB_AFB, RTCP_PSFB, words - 1));
    return words * kWordSize;
}

bool DecodeMSyncMessage(MSyncMessageRecord& record, std::span<const uint8_t> packet)
{
    // Done before any check, so a reused record does not keep the TLVs of an earlier message when
    // this one is refused.
    record.tlvs.clear();
    if (packet.size() < kMSyncFixedSize || packet.size() % kWordSize != 0 ||
        GetRovaMessageType(packet, kMSyncVersion) != ROVA_MSYNC || packet[kRovaWordOffset] != ROVA_MSYNC)
        return false;
    const uint32_t header = ReadU32At(packet, 0);
    const uint32_t word = ReadU32At(packet, kRovaWordOffset);
    record.senderSsrc = ReadU32At(packet, kMSyncSenderOffset);
    record.mediaSsrc = ReadU32At(packet, kMSyncMediaOffset);
    record.m_bit = msync_bits::Extract(word, kMSyncMandatoryShift, 1);
    const bool hasTlvs = msync_bits::Extract(word, kMSyncTlvShift, 1) != 0;
    record.rtpTimestamp = ReadU32At(packet, kMSyncTimestampOffset);

    // The length field leaves out one word: 7 means 32 bytes. Everything below that depends on it
    // is reached only after it is compared with the bytes at hand.
    const size_t packetSize = (size_t{msync_bits::Extract(header, 0, msync_bits::kHeaderLengthBits)} + 1) * kWordSize;
    if (packetSize > packet.size())
        return false;
    size_t padding = 0;
    if (msync_bits::Extract(header, msync_bits::kHeaderPaddingShift, 1) != 0) {
        padding = packet[packetSize - 1];
        // The count includes its own byte, so 0 contradicts the padding bit; a count above the
        // packet size would make the subtraction for `end` wrap around.
        if (padding == 0 || padding > packetSize)
            return false;
    }
    if (!hasTlvs)
        return packet.size() == kMSyncFixedSize + padding;

    const size_t end = packetSize - padding;
    // The TLV bit promises at least one TLV, so there must be room for one header.
    if (end < kMSyncFixedSize + kTlvHeaderSize)
        return false;
    size_t position = kMSyncFixedSize;
    while (position + kTlvHeaderSize <= end) {
        MSyncTLV tlv;
        tlv.type = packet[position];
        tlv.length = packet[position + 1];
        position += kTlvHeaderSize;
        // Tested before the copy, so a length that points past the end is not followed into the
        // padding or beyond the packet.
        if (position + tlv.length > end)
            return false;
        if (safe::memcpy_s(tlv.data.data(), tlv.data.size(), packet.data() + position, tlv.length) != 0)
            return false;
        position += tlv.length;
        record.tlvs.push_back(tlv);
    }
    // A single leftover byte is too short for a header and stops the loop, but fails here. With
    // `end` at 29, a TLV at 24 with length 3 moves the position to 26 and then to 29, which is
    // accepted.
    return position == end;
}

} // namespace qrtp
