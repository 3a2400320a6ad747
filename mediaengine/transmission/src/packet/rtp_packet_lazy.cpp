/*
 * Reads and edits an RTP packet in its own buffer, either raw bytes or a message block, working
 * out on demand where the fixed header, CSRC list, extension and payload lie. Locate hands those
 * spans to readers and edits; an edit that grows the packet makes them stale, so it locates again
 * before writing. A raw view takes edits that keep the packet's size. A view bound to a block
 * grows by moving the CSRC list or the extension into a block of its own and chaining the rest
 * behind it, and m_flags records which parts were split off so that Locate can follow the chain.
 */
#include "qrtp/rtp_packet_lazy.h"

#include "packet/pack_target.h"
#include "util/byte_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qrtp {

namespace {

/// A split extension's block keeps this much room, so that the next few elements fit without another block.
constexpr uint32_t kExtensionSpareBytes = 32;
// The length field follows the two-byte profile id. It counts 32-bit words and leaves out the
// four-byte extension header itself.
constexpr uint32_t kExtensionLengthOffset = 2;
/// What the extension's 16-bit length field can say.
constexpr uint32_t kMaxExtensionWords = 0xFFFF;

uint16_t ReadU16At(std::span<const uint8_t> bytes, size_t offset)
{
    return CCmByteReader(bytes, offset).ReadU16();
}

uint32_t ReadU32At(std::span<const uint8_t> bytes, size_t offset)
{
    return CCmByteReader(bytes, offset).ReadU32();
}

void WriteU16At(std::span<uint8_t> bytes, size_t offset, uint16_t value)
{
    CCmByteWriter(bytes, offset).WriteU16(value);
}

void WriteU32At(std::span<uint8_t> bytes, size_t offset, uint32_t value)
{
    CCmByteWriter(bytes, offset).WriteU32(value);
}

// Both codes mean that a growth succeeded. After either one, spans located earlier are out of
// date: a split puts the bytes in another block, and a growth in place makes the part longer than
// the old span.
bool IsSplitResult(Result result)
{
    return result == QRTP_ERR_VIEW_SPLIT || result == QRTP_ERR_VIEW_GROWN;
}

/// A growth that fails for want of a block is a packet that has no room.
Result GrowthFailure(Result result)
{
    return result == QRTP_ERR_VIEW_CANNOT_GROW ? QRTP_ERR_BLOCK_TOO_SMALL : result;
}

/// The checks of an element that is to be written in `form`.
Result CheckElement(RTPExtensionForm form, uint16_t id, const uint8_t* data, uint8_t length)
{
    if (form == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    // The one-byte form has no way to write an empty element, because its header stores the length
    // minus one. The two-byte form has a full length byte, so there a null pointer with length 0
    // is a valid empty element.
    const bool oneByte = form == RTPExtensionForm::OneByte;
    if ((data == nullptr && length != 0) || (oneByte && length == 0))
        return QRTP_ERR_INVALID_PARAM;
    if (id == 0 || id > (oneByte ? kOneByteMaxId : kTwoByteMaxId))
        return QRTP_ERR_EXT_INVALID_ID;
    if (oneByte && length > kOneByteMaxLength)
        return QRTP_ERR_EXT_DATA_TOO_LONG;
    return QRTP_ERR_NOERR;
}

/// Writes an element's header and data at the start of `out`, which has room for them.
void WriteElement(std::span<uint8_t> out, RTPExtensionForm form, uint16_t id, const uint8_t* data, uint8_t length)
{
    CCmByteWriter writer(out);
    if (form == RTPExtensionForm::OneByte) {
        writer.WriteU8(OneByteElementHeader(id, length));
    } else {
        writer.WriteU8(static_cast<uint8_t>(id));
        writer.WriteU8(length);
    }
    if (length != 0)
        writer.WriteBytes({data, length});
}

void SetElementLength(std::span<uint8_t> elements, RTPExtensionForm form, const RTPExtensionElementRef& element,
                      uint8_t length)
{
    // The one-byte form packs id and length into a single byte, so the header is rebuilt from
    // both. In the two-byte form the length is the byte after the id and can be written alone.
    if (form == RTPExtensionForm::OneByte)
        elements[element.headerOffset] = OneByteElementHeader(element.id, length);
    else
        elements[element.headerOffset + 1] = length;
}

void SetElementId(std::span<uint8_t> elements, RTPExtensionForm form, const RTPExtensionElementRef& element,
                  uint16_t id)
{
    uint8_t& header = elements[element.headerOffset];
    // The low bits of a one-byte header hold the length and must survive a change of id: 0x32, id
    // 3 with three data bytes, becomes 0x52 when the new id is 5.
    header = form == RTPExtensionForm::OneByte
                 ? static_cast<uint8_t>(id << kOneByteIdShift | (header & kOneByteLengthMask))
                 : static_cast<uint8_t>(id);
}

/// Bytes that an edit writes into the extension, where a growth may free or move them: copied into `copy` when they
/// lie in `extension`, as when an element of the packet is copied into another.
std::span<const uint8_t> KeptApartFrom(std::span<const uint8_t> extension, const uint8_t* data, size_t length,
                                       std::vector<uint8_t>& copy)
{
    // A null pointer becomes an empty span whatever the length says. The result may point into
    // `copy`, so the caller has to keep that vector alive until the bytes are written.
    const std::span<const uint8_t> bytes(data, data != nullptr ? length : 0);
    if (!SharesBytes(bytes, extension))
        return bytes;
    copy.assign(bytes.begin(), bytes.end());
    return copy;
}

} // namespace

CRTPPacketLazy::~CRTPPacketLazy()
{
    Reset();
}

// Binding.

bool CRTPPacketLazy::CheckValidity(std::span<const uint8_t> packet)
{
    CCmByteReader reader(packet);
    const uint8_t first = reader.ReadU8();
    if (packet.size() < kRtpFixedHeaderBytes || first >> kRtpVersionShift != kRtpVersion)
        return false;
    // One byte has been read already, hence the minus one. With two CSRCs this skips 11 + 8 = 19
    // bytes and stands at offset 20, where the extension or the payload starts.
    reader.Skip(kRtpFixedHeaderBytes - 1 + size_t{kRtpCsrcBytes} * (first & kRtpCsrcCountMask));
    if ((first & kRtpExtensionBit) != 0) {
        reader.Skip(kExtensionLengthOffset);
        const uint16_t words = reader.ReadU16();
        reader.Skip(size_t{words} * kRtpWordBytes);
    }
    // The skips and the length read above are not checked one by one; this single test catches a
    // packet that ends before its CSRC list or extension does.
    if (!reader.IsGood())
        return false;
    // The last byte of a padded packet counts its padding, which may reach back to the end of the
    // headers but not into them. A count of zero passes here and is refused later by GetPayload.
    return (first & kRtpPaddingBit) == 0 || reader.Position() + packet.back() <= packet.size();
}

// The view keeps the pointer and takes no copy, so the buffer must outlive the binding. A failed
// check returns before anything is reset and leaves the previous binding in place.
Result CRTPPacketLazy::Bind(uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return QRTP_ERR_INVALID_PARAM;
    if (!CheckValidity({data, length}))
        return QRTP_ERR_INVALID_PACKET;
    // This comes before the new fields are set, because the reset inside it clears them.
    StartOver({data, length});
    m_raw = data;
    m_length = length;
    m_hasExtension = (data[0] & kRtpExtensionBit) != 0;
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::BindChecked(const CCmMessageBlock& block) const
{
    // A chain is refused because LocateInBlocks takes following blocks to be the parts that this
    // view split off, as told by m_flags, and a new binding starts with none. A block that was
    // split through an earlier binding is therefore refused too, since its parts stay chained to
    // it after Reset.
    if (block.GetNext() != nullptr)
        return QRTP_ERR_CHAINED_BLOCK;
    if (block.GetTopLevelReadPtr() == nullptr || block.GetTopLevelLength() == 0)
        return QRTP_ERR_NULL_POINTER;
    return CheckValidity(block.Bytes()) ? QRTP_ERR_NOERR : QRTP_ERR_INVALID_PACKET;
}

// The caller's block is edited directly: a later split shortens it and chains new blocks to it. It
// has to outlive the binding, as the view holds a plain pointer to it.
Result CRTPPacketLazy::Bind(CCmMessageBlock& block)
{
    if (const Result result = BindChecked(block); result != QRTP_ERR_NOERR)
        return result;
    // Binding again to the block the view already owns moves the ownership out first. Going
    // through the reset with m_retained still set would free the block that is about to be bound.
    if (&block == m_retained.get())
        return BindRetained(std::move(m_retained));
    StartOver(block.Bytes());
    m_flags = kBoundToBlock;
    m_block = &block;
    m_hasExtension = (block.Bytes()[0] & kRtpExtensionBit) != 0;
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::Retain(const CCmMessageBlock& block)
{
    if (const Result result = BindChecked(block); result != QRTP_ERR_NOERR)
        return result;
    // The block may be the one that this view retains, which the reset frees: the duplicate is taken first.
    return BindRetained(block.DuplicateTopLevel());
}

Result CRTPPacketLazy::BindRetained(CCmMessageBlockPtr block)
{
    // The block is held by the parameter during the reset, so it survives even when it came from
    // m_retained.
    Reset();
    m_retained = std::move(block);
    m_flags = kBoundToBlock | kRetained;
    m_block = m_retained.get();
    m_hasExtension = (m_block->Bytes()[0] & kRtpExtensionBit) != 0;
    return QRTP_ERR_NOERR;
}

// Resets the view, but keeps the old retained chain alive if the bytes to be bound next lie in its
// storage, as when a view is bound to the payload of the packet it retains. The flags are cleared
// all the same, so GetRetainMb returns null for such a binding although m_retained is set.
void CRTPPacketLazy::StartOver(std::span<const uint8_t> next)
{
    CCmMessageBlockPtr owner;
    // The loop ends once the chain has moved to `owner`. Stepping to the next block after the move
    // is still valid, because `owner` now holds the same blocks.
    for (const CCmMessageBlock* block = m_retained.get(); block != nullptr && !owner; block = block->GetNext()) {
        const CCmDataBlock* storage = block->GetDataBlock();
        if (storage != nullptr && SharesBytes(next, storage->Bytes()))
            owner = std::move(m_retained);
    }
    Reset();
    m_retained = std::move(owner);
}

// Joins the split parts into one buffer before handing out the block, which stays owned by the
// view. Pointers into the packet taken before the join are no longer valid after it. If the join
// fails, null is returned and the split chain remains usable.
CCmMessageBlock* CRTPPacketLazy::GetRetainMb()
{
    if ((m_flags & kRetained) == 0)
        return nullptr;
    if ((m_flags & (kExtensionSplit | kCsrcSplit)) != 0) {
        auto combined = m_retained->CombineSingleBuffer();
        if (!combined)
            return nullptr;
        m_retained = std::move(combined);
        m_block = m_retained.get();
        // With the flags cleared, Locate reads the joined buffer by its header bits again, so the
        // CSRC count and the extension bit must already be right in the fixed header.
        m_flags &= ~(kExtensionSplit | kCsrcSplit);
    }
    return m_block;
}

void CRTPPacketLazy::Reset()
{
    m_retained.reset();
    m_flags = 0;
    m_raw = nullptr;
    m_block = nullptr;
    m_length = 0;
    m_captureTick = 0;
    m_hasExtension = false;
}

// Finding the pieces.

RTPExtensionForm CRTPPacketLazy::Parts::Form() const
{
    // The extension must not be empty here, since taking the first two bytes of an empty span is
    // undefined. Callers check for an extension first or rely on the split flag, under which
    // Locate demands at least the extension header.
    return FormOf(RTPExtensionProfileID::FromWire(extension.first<2>()));
}

std::span<uint8_t> CRTPPacketLazy::FixedHeader() const
{
    // No size check is needed for raw bytes, because Bind refused packets shorter than the fixed
    // header.
    if (m_raw != nullptr)
        return {m_raw, kRtpFixedHeaderBytes};
    if (m_block == nullptr || m_block->GetTopLevelLength() < kRtpFixedHeaderBytes)
        return {};
    return m_block->MutableBytes().first(kRtpFixedHeaderBytes);
}

// Cuts `bytes`, which start right after the CSRC list, into extension and payload. Without the
// extension bit the extension is empty and everything is payload. With it, a length field of 2
// gives an extension of 4 + 2 * 4 = 12 bytes, its header included.
Result CRTPPacketLazy::LocateAfterCsrcs(std::span<uint8_t> bytes, Parts& parts)
{
    size_t extensionBytes = 0;
    if ((parts.fixedHeader[0] & kRtpExtensionBit) != 0) {
        CCmByteReader reader(bytes, kExtensionLengthOffset);
        extensionBytes = kRtpExtensionHeaderBytes + size_t{reader.ReadU16()} * kRtpWordBytes;
        if (!reader.IsGood() || extensionBytes > bytes.size())
            return QRTP_ERR_INVALID_PACKET;
    }
    parts.extension = bytes.first(extensionBytes);
    parts.payload = bytes.subspan(extensionBytes);
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::Locate(Parts& parts) const
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (m_raw != nullptr) {
        const std::span<uint8_t> packet(m_raw, m_length);
        parts.fixedHeader = packet.first(kRtpFixedHeaderBytes);
        // The list is taken without a bounds check because CheckValidity proved at binding time
        // that it fits. The CSRC count in a raw buffer must therefore stay as it was while the
        // view is bound.
        const size_t csrcBytes = size_t{kRtpCsrcBytes} * (packet[0] & kRtpCsrcCountMask);
        parts.csrcs = packet.subspan(kRtpFixedHeaderBytes, csrcBytes);
        return LocateAfterCsrcs(packet.subspan(kRtpFixedHeaderBytes + csrcBytes), parts);
    }
    return LocateInBlocks(parts);
}

// Follows the chain in the order header, CSRC block, extension block, payload block, where the two
// middle ones exist only if their flag is set. An unsplit CSRC list sits behind the fixed header,
// and an unsplit extension sits in front of the payload in the same block.
Result CRTPPacketLazy::LocateInBlocks(Parts& parts) const
{
    const std::span<uint8_t> first = m_block->MutableBytes();
    if (first.size() < kRtpFixedHeaderBytes)
        return QRTP_ERR_INVALID_PACKET;
    parts.fixedHeader = first.first(kRtpFixedHeaderBytes);
    const size_t csrcBytes = size_t{kRtpCsrcBytes} * (first[0] & kRtpCsrcCountMask);

    CCmMessageBlock* next = m_block->GetNext();
    std::span<uint8_t> rest;
    // This is the block whose successor is the extension block once that is split off.
    // GrowExtension needs it to unhook the extension and put a larger block in its place.
    parts.beforeExtension = m_block;
    if ((m_flags & kCsrcSplit) != 0) {
        // The expected size comes from the count in the fixed header. After the CSRC block
        // shrinks, that count has to be lowered before the next Locate, or this test fails.
        if (next == nullptr || next->GetTopLevelLength() < csrcBytes)
            return QRTP_ERR_VIEW_BROKEN_CHAIN;
        parts.csrcBlock = next;
        parts.csrcs = next->MutableBytes().first(csrcBytes);
        parts.beforeExtension = next;
        next = next->GetNext();
        rest = next != nullptr ? next->MutableBytes() : std::span<uint8_t>();
    } else {
        if (first.size() < kRtpFixedHeaderBytes + csrcBytes)
            return QRTP_ERR_INVALID_PACKET;
        parts.csrcBlock = m_block;
        parts.csrcs = first.subspan(kRtpFixedHeaderBytes, csrcBytes);
        rest = first.subspan(kRtpFixedHeaderBytes + csrcBytes);
    }
    if ((m_flags & kExtensionSplit) == 0) {
        if ((m_flags & kCsrcSplit) != 0 && next == nullptr)
            return QRTP_ERR_VIEW_BROKEN_CHAIN;
        return LocateAfterCsrcs(rest, parts);
    }
    // A split extension must have a payload block after it, even if that block is empty. The
    // extension bit is not consulted on this path, so AddExtensionElement can have split the
    // packet before it sets the bit.
    if (next == nullptr || next->GetNext() == nullptr || next->GetTopLevelLength() < kRtpExtensionHeaderBytes)
        return QRTP_ERR_VIEW_BROKEN_CHAIN;
    const std::span<uint8_t> extension = next->MutableBytes();
    const size_t extensionBytes =
        kRtpExtensionHeaderBytes + size_t{ReadU16At(extension, kExtensionLengthOffset)} * kRtpWordBytes;
    if (extensionBytes > extension.size())
        return QRTP_ERR_VIEW_BROKEN_CHAIN;
    parts.extensionBlock = next;
    parts.extension = extension.first(extensionBytes);
    parts.payload = next->GetNext()->MutableBytes();
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::LocateExtension(Parts& parts) const
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    return parts.extension.empty() ? QRTP_ERR_EXT_ABSENT : QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::FindElement(const Parts& parts, uint16_t id, RTPExtensionElementRef& element)
{
    CRTPExtensionWalker walker(parts.Elements(), parts.Form());
    if (walker.Find(id, element))
        return QRTP_ERR_NOERR;
    // An element whose header is there but whose data runs past the end of the extension is told
    // apart from one that is missing.
    return walker.CutOffAt(id) ? QRTP_ERR_EXT_TRUNCATED : QRTP_ERR_EXT_NOT_FOUND;
}

// Readers.

uint8_t CRTPPacketLazy::GetVersion() const
{
    const auto header = FixedHeader();
    return header.empty() ? 0 : header[0] >> kRtpVersionShift;
}

bool CRTPPacketLazy::HasMarker() const
{
    const auto header = FixedHeader();
    return !header.empty() && (header[1] & kRtpMarkerBit) != 0;
}

bool CRTPPacketLazy::HasPadding() const
{
    const auto header = FixedHeader();
    return !header.empty() && (header[0] & kRtpPaddingBit) != 0;
}

uint8_t CRTPPacketLazy::GetPayloadType() const
{
    const auto header = FixedHeader();
    return header.empty() ? 0 : header[1] & kRtpPayloadTypeMask;
}

uint16_t CRTPPacketLazy::GetSequenceNumber() const
{
    return ReadU16At(FixedHeader(), 2);
}

uint32_t CRTPPacketLazy::GetTimestamp() const
{
    return ReadU32At(FixedHeader(), 4);
}

uint32_t CRTPPacketLazy::GetSSRC() const
{
    return ReadU32At(FixedHeader(), 8);
}

uint8_t CRTPPacketLazy::GetCSRCCount() const
{
    const auto header = FixedHeader();
    return header.empty() ? 0 : header[0] & kRtpCsrcCountMask;
}

uint32_t CRTPPacketLazy::GetCSRC(uint8_t index) const
{
    Parts parts;
    if (Locate(parts) != QRTP_ERR_NOERR)
        return 0;
    // The index is not compared with the list's size here; an index past the end is left to the
    // byte reader's own bounds handling.
    return ReadU32At(parts.csrcs, size_t{index} * kRtpCsrcBytes);
}

RTPExtensionProfileID CRTPPacketLazy::GetExtensionProfileID() const
{
    Parts parts;
    if (Locate(parts) != QRTP_ERR_NOERR || parts.extension.empty())
        return 0;
    return RTPExtensionProfileID::FromWire(parts.extension.first<2>());
}

uint16_t CRTPPacketLazy::GetExtensionLength() const
{
    Parts parts;
    // The result is in 32-bit words without the four-byte header, so 3 means 12 bytes of elements
    // starting at GetExtensionData.
    return Locate(parts) == QRTP_ERR_NOERR ? ReadU16At(parts.extension, kExtensionLengthOffset) : 0;
}

const uint8_t* CRTPPacketLazy::GetExtensionData() const
{
    Parts parts;
    if (Locate(parts) != QRTP_ERR_NOERR || parts.extension.empty())
        return nullptr;
    return parts.extension.data() + kRtpExtensionHeaderBytes;
}

uint32_t CRTPPacketLazy::CalcPacketLength() const
{
    if (m_raw != nullptr)
        return m_length;
    return m_block != nullptr ? m_block->GetChainedLength() : 0;
}

Result CRTPPacketLazy::GetPayload(const uint8_t*& data, uint32_t& length) const
{
    data = nullptr;
    length = 0;
    Parts parts;
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    if (parts.payload.empty())
        return QRTP_ERR_INVALID_PACKET;
    // The last payload byte counts the padding, itself included, so zero cannot be right and is
    // refused. A payload of 100 bytes ending in 4 yields 96. When padding fills the whole payload,
    // the call succeeds with a length of 0 and a non-null pointer.
    uint32_t padding = 0;
    if ((parts.fixedHeader[0] & kRtpPaddingBit) != 0) {
        padding = parts.payload.back();
        if (padding == 0 || padding > parts.payload.size())
            return QRTP_ERR_INVALID_PACKET;
    }
    data = parts.payload.data();
    length = static_cast<uint32_t>(parts.payload.size()) - padding;
    return QRTP_ERR_NOERR;
}

const uint8_t* CRTPPacketLazy::GetPayloadData() const
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    GetPayload(data, length);
    return data;
}

uint32_t CRTPPacketLazy::GetPayloadLength() const
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The error is dropped, so 0 stands both for a failure and for a payload that is all padding.
    // GetPayload tells the two apart.
    GetPayload(data, length);
    return length;
}

Result CRTPPacketLazy::GetExtensionElement(uint16_t id, const uint8_t*& data, uint8_t& length) const
{
    data = nullptr;
    length = 0;
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    if (parts.Form() == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    RTPExtensionElementRef element;
    if (const Result result = FindElement(parts, id, element); result != QRTP_ERR_NOERR)
        return result;
    // The pointer leads into the packet itself and holds until the next edit that moves elements,
    // or until the buffer is released.
    data = parts.Elements().data() + element.dataOffset;
    length = element.length;
    return QRTP_ERR_NOERR;
}

// Fixed-size edits.

void CRTPPacketLazy::UpdateSSRC(uint32_t ssrc)
{
    WriteU32At(FixedHeader(), 8, ssrc);
}

void CRTPPacketLazy::UpdateTimestamp(uint32_t timestamp)
{
    WriteU32At(FixedHeader(), 4, timestamp);
}

void CRTPPacketLazy::UpdateSequenceNumber(uint16_t sequenceNumber)
{
    WriteU16At(FixedHeader(), 2, sequenceNumber);
}

void CRTPPacketLazy::UpdatePayloadType(uint8_t payloadType)
{
    const auto header = FixedHeader();
    // The marker shares this byte with the payload type and is kept. A type over 127 loses its top
    // bit: 200 is stored as 72.
    if (!header.empty())
        header[1] = static_cast<uint8_t>((header[1] & kRtpMarkerBit) | (payloadType & kRtpPayloadTypeMask));
}

// The CSRC list.

Result CRTPPacketLazy::UpdateCSRC(uint8_t index, uint32_t csrc)
{
    Parts parts;
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    // A packet that cannot be located is reported in the same way as one without CSRCs.
    if (Locate(parts) != QRTP_ERR_NOERR || parts.csrcs.empty())
        return QRTP_ERR_NO_CSRC_LIST;
    if (index >= parts.csrcs.size() / kRtpCsrcBytes)
        return QRTP_ERR_CSRC_INDEX_OUT_OF_RANGE;
    WriteU32At(parts.csrcs, size_t{index} * kRtpCsrcBytes, csrc);
    return QRTP_ERR_NOERR;
}

// Replaces the whole list. The block is resized first, then the count in the header is changed,
// and only then are the values written. A raw view can take a list of the same length but not
// another one, and a count of 0 is refused, so the list cannot be removed this way.
Result CRTPPacketLazy::UpdateCSRC(uint8_t count, const uint32_t* csrcs)
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (csrcs == nullptr || count == 0 || count > kRtpMaxCsrcCount)
        return QRTP_ERR_INVALID_PARAM;
    const uint8_t oldCount = GetCSRCCount();
    if (count != oldCount) {
        // Signed on purpose, since the list may shrink: going from three CSRCs to one gives 4 * (1
        // - 3) = -8 bytes.
        const auto growth = static_cast<int32_t>(kRtpCsrcBytes) * (count - oldCount);
        const Result result = (m_flags & kCsrcSplit) != 0 ? ResizeSplitCsrcs(growth) : SplitCsrcs(growth);
        if (!IsSplitResult(result))
            return result;
        // The count has to match the resized list before Locate runs below, because Locate derives
        // the list's size from it.
        const auto header = FixedHeader();
        header[0] = static_cast<uint8_t>((header[0] & ~kRtpCsrcCountMask) | count);
    }
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    CCmByteWriter writer(parts.csrcs);
    for (uint8_t i = 0; i < count; ++i)
        writer.WriteU32(csrcs[i]);
    return QRTP_ERR_NOERR;
}

// Header extension elements.

Result CRTPPacketLazy::AddExtensionElement(uint16_t id, const uint8_t* data, uint8_t length,
                                           RTPExtensionProfileID profile)
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (!IsBoundToBlock())
        return QRTP_ERR_VIEW_CANNOT_GROW;
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    const bool hadExtension = !parts.extension.empty();
    // An existing extension decides the form, and `profile` is then ignored. It counts only for
    // the first element, which creates the extension.
    const RTPExtensionForm form = hadExtension ? parts.Form() : FormOf(profile);
    if (const Result result = CheckElement(form, id, data, length); result != QRTP_ERR_NOERR)
        return result;
    RTPExtensionElementRef element;
    if (hadExtension && FindElement(parts, id, element) == QRTP_ERR_NOERR)
        return QRTP_ERR_EXT_DUPLICATE_ID;
    // The data may belong to an element of this same packet, so it is secured before the growth
    // below can release the block it lies in.
    std::vector<uint8_t> copy;
    data = KeptApartFrom(parts.extension, data, length, copy).data();

    // Whole words are needed because the length field counts words. In the one-byte form, 3 data
    // bytes take 1 + 3 = 4 bytes, while 4 take 5 and are rounded up to 8, which leaves three zero
    // bytes as padding.
    const uint32_t growth = RoundUpToWords(ElementHeaderBytes(form) + length);
    uint32_t oldElementBytes = 0;
    uint32_t readableBytes = 0;
    if (!hadExtension) {
        if (const Result result = SplitExtension(growth); result != QRTP_ERR_VIEW_SPLIT)
            return result;
        // SplitExtension leaves the header bit alone. Without it, readers of the joined packet
        // would take the extension for payload.
        const auto header = FixedHeader();
        header[0] |= kRtpExtensionBit;
        m_hasExtension = true;
    } else {
        // The elements are walked to the end just to learn where reading stops, and this is done
        // before the growth makes the span stale.
        CRTPExtensionWalker walker(parts.Elements(), form);
        while (walker.Next(element)) {
        }
        readableBytes = walker.StopOffset();
        oldElementBytes = static_cast<uint32_t>(parts.Elements().size());
        if (const Result result = GrowExtension(growth); !IsSplitResult(result))
            return GrowthFailure(result);
    }
    if (Locate(parts) != QRTP_ERR_NOERR || parts.extension.size() < kRtpExtensionHeaderBytes + oldElementBytes + growth)
        return QRTP_ERR_EXT_BLOCK_MISSING;
    if (!hadExtension)
        std::ranges::copy(profile.wire, parts.extension.begin());
    // What follows a terminator or an element cut off by the end is never read; a new element there would be lost,
    // or read as the cut-off element's data.
    std::ranges::fill(parts.Elements().subspan(readableBytes, oldElementBytes - readableBytes), 0);
    // The element goes behind all the old bytes, not into a gap among them. CompactPadding then
    // closes gaps and drops whole words that are left over.
    WriteElement(parts.Elements().subspan(oldElementBytes), form, id, data, length);
    CompactPadding();
    return QRTP_ERR_NOERR;
}

// Replaces an element's data, growing the extension when the new data is longer. Data of equal or
// shorter length is written in place, which also works on a raw view.
Result CRTPPacketLazy::UpdateExtensionElement(uint16_t id, const uint8_t* data, uint8_t length)
{
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    if (id == 0)
        return QRTP_ERR_EXT_INVALID_ID;
    if (data == nullptr || length == 0)
        return QRTP_ERR_INVALID_PARAM;
    const RTPExtensionForm form = parts.Form();
    if (form == RTPExtensionForm::OneByte && id > kOneByteTerminatorId)
        return QRTP_ERR_EXT_INVALID_ID;
    if (form == RTPExtensionForm::OneByte && length > kOneByteMaxLength)
        return QRTP_ERR_EXT_DATA_TOO_LONG;
    if (form == RTPExtensionForm::TwoByte && id > kTwoByteMaxId)
        return QRTP_ERR_EXT_INVALID_ID;
    if (form == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    RTPExtensionElementRef element;
    if (const Result result = FindElement(parts, id, element); result != QRTP_ERR_NOERR)
        return result;
    std::vector<uint8_t> copy;
    data = KeptApartFrom(parts.extension, data, length, copy).data();

    if (length > element.length) {
        const uint32_t difference = length - element.length;
        const uint32_t growth = RoundUpToWords(difference);
        if (const Result result = GrowExtension(growth); !IsSplitResult(result))
            return GrowthFailure(result);
        if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
            return result;
        const auto elements = parts.Elements();
        const size_t oldElementBytes = elements.size() - growth;
        // What follows the element moves back by the exact difference, not by the rounded growth.
        // Going from 1 to 4 data bytes grows the extension by 4 but shifts the tail by 3, so one
        // zero byte of padding is left at the end. The tail's size comes from the extension before
        // it grew.
        std::memmove(elements.data() + element.EndOffset() + difference, elements.data() + element.EndOffset(),
                     oldElementBytes - element.EndOffset());
    }
    const auto elements = parts.Elements();
    // The old data is cleared first, so that bytes left over by shorter data become zeros, which
    // read as padding. Going from 5 bytes to 2 leaves three of them.
    std::fill_n(elements.begin() + element.dataOffset, element.length, 0);
    std::copy_n(data, length, elements.begin() + element.dataOffset);
    SetElementLength(elements, form, element, length);
    CompactPadding();
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::RemoveExtensionElement(uint16_t id)
{
    if (id == 0)
        return QRTP_ERR_EXT_INVALID_ID;
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    const RTPExtensionForm form = parts.Form();
    if (form == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    if (form == RTPExtensionForm::OneByte && id > kOneByteTerminatorId)
        return QRTP_ERR_EXT_INVALID_ID;
    RTPExtensionElementRef element;
    if (const Result result = FindElement(parts, id, element); result != QRTP_ERR_NOERR)
        return result;
    // Zeroing header and data turns the element into padding. The space is reclaimed only if the
    // extension is in its own block; otherwise the zeros stay and the packet keeps its length.
    std::fill(parts.Elements().begin() + element.headerOffset, parts.Elements().begin() + element.EndOffset(), 0);
    CompactPadding();
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::ModifyExtensionID(uint16_t oldId, uint16_t newId)
{
    if (oldId == 0 || newId == 0)
        return QRTP_ERR_EXT_INVALID_ID;
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    RTPExtensionElementRef element;
    // The new id must be free, which also means that renaming an element to the id it already has
    // yields a duplicate error.
    if (FindElement(parts, newId, element) == QRTP_ERR_NOERR)
        return QRTP_ERR_EXT_DUPLICATE_ID;
    const RTPExtensionForm form = parts.Form();
    if (form == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    const uint16_t maxId = form == RTPExtensionForm::OneByte ? kOneByteMaxId : kTwoByteMaxId;
    // An old id that is not in the packet is reported as an invalid id, not as one that was not
    // found.
    if (oldId > maxId || newId > maxId || FindElement(parts, oldId, element) != QRTP_ERR_NOERR)
        return QRTP_ERR_EXT_INVALID_ID;
    SetElementId(parts.Elements(), form, element, newId);
    return QRTP_ERR_NOERR;
}

Result CRTPPacketLazy::SwapExtensionID(uint16_t firstId, uint16_t secondId)
{
    if (firstId == 0 || secondId == 0)
        return QRTP_ERR_EXT_INVALID_ID;
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    const RTPExtensionForm form = parts.Form();
    if (form == RTPExtensionForm::Unknown)
        return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
    if (form == RTPExtensionForm::OneByte && (firstId > kOneByteTerminatorId || secondId > kOneByteTerminatorId))
        return QRTP_ERR_EXT_INVALID_ID;

    RTPExtensionElementRef first;
    RTPExtensionElementRef second;
    bool seenFirst = false;
    bool seenSecond = false;
    CRTPExtensionWalker walker(parts.Elements(), form);
    RTPExtensionElementRef element;
    // Both elements are found in one walk before either header is changed; a search after the
    // first change would meet the same id twice. Equal ids match one element for both roles, and
    // the swap then succeeds without changing anything.
    while (!(seenFirst && seenSecond) && walker.Next(element)) {
        if (element.id == firstId && !seenFirst) {
            first = element;
            seenFirst = true;
        }
        if (element.id == secondId && !seenSecond) {
            second = element;
            seenSecond = true;
        }
    }
    if (!(seenFirst && seenSecond))
        return QRTP_ERR_EXT_INVALID_ID;
    SetElementId(parts.Elements(), form, first, secondId);
    SetElementId(parts.Elements(), form, second, firstId);
    return QRTP_ERR_NOERR;
}

// Replaces all bytes after the extension header and keeps the profile id. Success has more than
// one code: equal or smaller sizes give QRTP_ERR_NOERR, while growth passes on the split or grown
// result, which callers must not take for a failure.
Result CRTPPacketLazy::UpdateExtension(const uint8_t* words, uint16_t wordCount)
{
    Parts parts;
    if (const Result result = LocateExtension(parts); result != QRTP_ERR_NOERR)
        return result;
    if (words == nullptr || wordCount == 0)
        return QRTP_ERR_INVALID_PARAM;
    const size_t newBytes = size_t{wordCount} * kRtpWordBytes;
    std::vector<uint8_t> copy;
    words = KeptApartFrom(parts.extension, words, newBytes, copy).data();
    const size_t oldBytes = parts.Elements().size();
    if (newBytes == oldBytes) {
        std::copy_n(words, newBytes, parts.Elements().begin());
        return QRTP_ERR_NOERR;
    }
    if (newBytes < oldBytes) {
        // The words were copied aside if they lie in the extension, so clearing its end cannot
        // destroy them.
        std::ranges::fill(parts.Elements().subspan(newBytes), 0);
        std::copy_n(words, newBytes, parts.Elements().begin());
        // Compaction works only on an extension in its own block, so it is split off first. If
        // that fails, or the view is raw, the freed end just stays as zero padding under the old
        // length. Otherwise, replacing 16 bytes with 8 bytes full of elements cuts two words.
        if (IsBoundToBlock())
            SplitExtension(0);
        CompactPadding();
        return QRTP_ERR_NOERR;
    }
    const Result grown = GrowExtension(static_cast<uint32_t>(newBytes - oldBytes));
    if (!IsSplitResult(grown))
        return GrowthFailure(grown);
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    std::copy_n(words, newBytes, parts.Elements().begin());
    return grown;
}

// Splitting the packet into parts.

CCmMessageBlockPtr CRTPPacketLazy::BorrowPart(std::span<uint8_t> bytes)
{
    // The new block refers to the given bytes without copying them, so the storage they lie in
    // must outlive it.
    const auto size = static_cast<uint32_t>(bytes.size());
    return std::make_unique<CCmMessageBlock>(size, bytes.data(), CCmMessageBlock::BORROW_PART, size);
}

Result CRTPPacketLazy::SplitCsrcs(int32_t growth)
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (!IsBoundToBlock())
        return QRTP_ERR_VIEW_CANNOT_GROW;
    // Nothing is resized when the list is already split, whatever `growth` says. UpdateCSRC calls
    // ResizeSplitCsrcs in that case.
    if ((m_flags & kCsrcSplit) != 0)
        return QRTP_ERR_VIEW_GROWN;
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    const auto oldBytes = static_cast<int32_t>(parts.csrcs.size());
    if (oldBytes + growth < 0 || oldBytes + growth > static_cast<int32_t>(kRtpMaxCsrcBytes))
        return QRTP_ERR_BLOCK_TOO_SMALL;

    // The block has room for the longest list the header can count, so later resizes never need
    // another one. The packet is untouched up to here, and a failed allocation leaves it whole.
    auto csrcBlock = CCmMessageBlock::Create(kRtpMaxCsrcBytes);
    if (!csrcBlock)
        return QRTP_ERR_VIEW_CANNOT_GROW;
    // A packet without CSRCs starts an empty list.
    csrcBlock->Write(parts.csrcs.data(), static_cast<uint32_t>(oldBytes));
    if (growth >= 0) {
        std::ranges::fill(csrcBlock->Space().first(static_cast<size_t>(growth)), 0);
        csrcBlock->AdvanceTopLevelWritePtr(static_cast<uint32_t>(growth));
    } else {
        csrcBlock->RetreatTopLevelWritePtr(static_cast<uint32_t>(-growth));
    }

    // With the extension already split off, the first block ends with the old CSRCs. The new block
    // slips in before the extension, and the old copies are cut from the end of the first block.
    if ((m_flags & kExtensionSplit) != 0) {
        csrcBlock->Append(m_block->DetachNext());
        m_block->RetreatTopLevelWritePtr(static_cast<uint32_t>(oldBytes));
    } else {
        // The remainder is captured before the first block is cut back to its fixed header,
        // because MutableBytes would no longer cover it afterwards. Extension and payload stay
        // where they are and are merely lent to the next block.
        const auto rest = m_block->MutableBytes().subspan(kRtpFixedHeaderBytes + oldBytes);
        auto restBlock = BorrowPart(rest);
        restBlock->Append(m_block->DetachNext());
        csrcBlock->Append(std::move(restBlock));
        m_block->RetreatTopLevelWritePtr(m_block->GetTopLevelLength() - kRtpFixedHeaderBytes);
    }
    m_block->Append(std::move(csrcBlock));
    m_flags |= kCsrcSplit;
    return QRTP_ERR_VIEW_SPLIT;
}

// Changes only the length of the CSRC block, with new entries set to zero. The count in the fixed
// header is left to the caller, who must set it before locating again.
Result CRTPPacketLazy::ResizeSplitCsrcs(int32_t growth)
{
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    const auto newBytes = static_cast<int32_t>(parts.csrcs.size()) + growth;
    if (newBytes < 0 || newBytes > static_cast<int32_t>(kRtpMaxCsrcBytes))
        return QRTP_ERR_BLOCK_TOO_SMALL;
    CCmMessageBlock& block = *parts.csrcBlock;
    if (growth < 0)
        return block.RetreatTopLevelWritePtr(static_cast<uint32_t>(-growth)) == CM_OK ? QRTP_ERR_VIEW_GROWN
                                                                                      : QRTP_ERR_VIEW_BROKEN_CHAIN;
    if (block.GetTopLevelSpace() < static_cast<uint32_t>(growth))
        return QRTP_ERR_BLOCK_TOO_SMALL;
    std::ranges::fill(block.Space().first(static_cast<size_t>(growth)), 0);
    block.AdvanceTopLevelWritePtr(static_cast<uint32_t>(growth));
    return QRTP_ERR_VIEW_GROWN;
}

// Copies the extension into its own block with `room` more bytes, rounded up to words, or creates
// an empty one if there is none. The profile id and the header bit of a new extension are left to
// the caller. If it is already split, `room` is ignored.
Result CRTPPacketLazy::SplitExtension(uint32_t room)
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    if (!IsBoundToBlock())
        return QRTP_ERR_VIEW_CANNOT_GROW;
    if ((m_flags & kExtensionSplit) != 0)
        return QRTP_ERR_VIEW_GROWN;
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    room = RoundUpToWords(room);
    const auto oldBytes = static_cast<uint32_t>(parts.extension.size());
    // Without an extension and with a room of 8, the size is max(0, 4) + 8 = 12. The block is
    // created with 12 + 32 = 44 bytes, and the length field is set to (12 - 4) / 4 = 2.
    const uint32_t size = std::max(oldBytes, kRtpExtensionHeaderBytes) + room;
    auto extensionBlock = CCmMessageBlock::Create(size + kExtensionSpareBytes);
    if (!extensionBlock)
        return QRTP_ERR_VIEW_CANNOT_GROW;
    // The added room is zeroed so that it reads as padding until an element is written there. The
    // length field is set after the copy, which brings the old length along.
    std::ranges::fill(extensionBlock->Space().first(size), 0);
    std::ranges::copy(parts.extension, extensionBlock->Space().begin());
    extensionBlock->AdvanceTopLevelWritePtr(size);
    SetExtensionWords(extensionBlock->MutableBytes(), (size - kRtpExtensionHeaderBytes) / kRtpWordBytes);

    if ((m_flags & kCsrcSplit) != 0) {
        CCmMessageBlock* csrcBlock = parts.csrcBlock;
        auto rest = csrcBlock->DetachNext();
        if (!rest)
            return QRTP_ERR_VIEW_BROKEN_CHAIN;
        // When the CSRCs are already split, the block behind them starts with the old extension.
        // Moving its read pointer past those bytes leaves the payload alone, with no copying.
        rest->AdvanceTopLevelReadPtr(oldBytes);
        extensionBlock->Append(std::move(rest));
        csrcBlock->Append(std::move(extensionBlock));
    } else {
        const uint32_t headerBytes = kRtpFixedHeaderBytes + static_cast<uint32_t>(parts.csrcs.size());
        auto payloadBlock = BorrowPart(m_block->MutableBytes().subspan(headerBytes + oldBytes));
        payloadBlock->Append(m_block->DetachNext());
        extensionBlock->Append(std::move(payloadBlock));
        // The first block keeps the fixed header and the CSRCs. With two CSRCs that is 12 + 8 = 20
        // bytes, so a block of 120 gives up 100, which the payload block and the new extension
        // block now cover.
        m_block->RetreatTopLevelWritePtr(m_block->GetTopLevelLength() - headerBytes);
        m_block->Append(std::move(extensionBlock));
    }
    m_flags |= kExtensionSplit;
    return QRTP_ERR_VIEW_SPLIT;
}

// Adds zeroed words at the end of the extension in the cheapest way that fits: by splitting it
// off, by using spare room in its block, or by moving it to a larger block. The caller has to
// locate the parts again afterwards.
Result CRTPPacketLazy::GrowExtension(uint32_t growth)
{
    if (!IsBound())
        return QRTP_ERR_NULL_POINTER;
    Parts parts;
    if (const Result result = Locate(parts); result != QRTP_ERR_NOERR)
        return result;
    if (parts.extension.empty())
        return QRTP_ERR_EXT_ABSENT;
    if (!IsBoundToBlock())
        return QRTP_ERR_VIEW_CANNOT_GROW;
    growth = RoundUpToWords(growth);
    // The 16-bit length field limits the extension to 65535 words, and a larger count would be cut
    // short when it is stored.
    if ((parts.Elements().size() + growth) / kRtpWordBytes > kMaxExtensionWords)
        return QRTP_ERR_BLOCK_TOO_SMALL;
    if ((m_flags & kExtensionSplit) == 0)
        return SplitExtension(growth);

    CCmMessageBlock& block = *parts.extensionBlock;
    const auto size = static_cast<uint32_t>(parts.extension.size()) + growth;
    const auto words = (size - kRtpExtensionHeaderBytes) / kRtpWordBytes;
    if (block.GetTopLevelSpace() >= growth) {
        std::ranges::fill(block.Space().first(growth), 0);
        block.AdvanceTopLevelWritePtr(growth);
        SetExtensionWords(block.MutableBytes(), words);
        return QRTP_ERR_VIEW_GROWN;
    }
    auto grown = CCmMessageBlock::Create(size + kExtensionSpareBytes);
    if (!grown)
        return QRTP_ERR_VIEW_CANNOT_GROW;
    std::ranges::fill(grown->Space().first(size), 0);
    std::ranges::copy(parts.extension, grown->Space().begin());
    grown->AdvanceTopLevelWritePtr(size);
    SetExtensionWords(grown->MutableBytes(), words);
    // The new block takes over the payload that hung behind the old one before it is hooked in,
    // which keeps the chain's order. The old block is freed on return, so spans and data pointers
    // into it end here.
    auto old = parts.beforeExtension->DetachNext();
    grown->Append(old->DetachNext());
    parts.beforeExtension->Append(std::move(grown));
    return QRTP_ERR_VIEW_SPLIT;
}

void CRTPPacketLazy::SetExtensionWords(std::span<uint8_t> extension, uint32_t words)
{
    WriteU16At(extension, kExtensionLengthOffset, static_cast<uint16_t>(words));
}

// Moves the elements together, zeroes what is left and gives back whole words at the end. Returns
// the number of bytes cut, which is 0 for an extension that is not split off or whose form is
// unknown.
uint32_t CRTPPacketLazy::CompactPadding()
{
    Parts parts;
    if (!IsBoundToBlock() || (m_flags & kExtensionSplit) == 0 || Locate(parts) != QRTP_ERR_NOERR)
        return 0;
    const RTPExtensionForm form = parts.Form();
    if (form == RTPExtensionForm::Unknown)
        return 0;
    const auto elements = parts.Elements();
    size_t kept = 0;
    CRTPExtensionWalker walker(elements, form);
    RTPExtensionElementRef element;
    while (walker.Next(element)) {
        // Elements are shifted during the walk. This does not disturb the walker, because the
        // target is never beyond the element just read and the bytes still to be read remain
        // untouched.
        std::memmove(elements.data() + kept, elements.data() + element.headerOffset,
                     element.EndOffset() - element.headerOffset);
        kept += element.EndOffset() - element.headerOffset;
    }
    if (walker.StopReason() == CRTPExtensionWalker::Stop::CutOff) {
        // Bytes that cannot be read as an element are kept as they stand.
        const size_t tail = elements.size() - walker.StopOffset();
        std::memmove(elements.data() + kept, elements.data() + walker.StopOffset(), tail);
        kept += tail;
    }
    std::fill(elements.begin() + static_cast<ptrdiff_t>(kept), elements.end(), 0);
    // Only full words can go. With 16 bytes of elements of which 9 are kept, (16 - 9) / 4 * 4 = 4
    // bytes are cut, and the remaining 12 end in three zero bytes.
    const auto cut = static_cast<uint32_t>((elements.size() - kept) / kRtpWordBytes * kRtpWordBytes);
    if (cut == 0)
        return 0;
    // The block's end is the extension's end, so pulling back the write pointer drops the padding.
    // The length field has to shrink with it, or Locate would find the block shorter than the
    // field says.
    parts.extensionBlock->RetreatTopLevelWritePtr(cut);
    SetExtensionWords(parts.extension, static_cast<uint32_t>((elements.size() - cut) / kRtpWordBytes));
    return cut;
}

} // namespace qrtp
