/*
 * Holds one RTP packet as separate fields and converts between them and wire bytes. Unpack keeps a
 * duplicate of the received block and points the payload into it, while extension elements are
 * copied into the packet's own array. Pack checks the fields, works out the length, then writes
 * header, extension block, payload and padding into the target. Freezing stores a packed copy,
 * which Pack then hands out instead of encoding the fields. The payload pointer leads either into
 * m_payloadBlock or into a block that the caller has lent.
 */
#include "qrtp/rtp_packet.h"

#include "packet/pack_target.h"
#include "util/byte_io.h"

#include <algorithm>
#include <cstring>

namespace qrtp {

namespace {

/// Fresh storage for a packed packet keeps this much room behind it, for a tag that SRTP appends.
constexpr uint32_t kPackSpareBytes = 16;

} // namespace

CRTPPacket::CRTPPacket(RTPExtensionProfileID profile) : m_profile(profile) {}

CRTPPacket::CRTPPacket(const CRTPPacket& other) : m_profile(other.m_profile)
{
    InitPacket(other);
}

CRTPPacket& CRTPPacket::operator=(const CRTPPacket& other)
{
    // The test is needed for more than speed: InitPacket clears m_payloadData before it reads the
    // source's, so a packet assigned to itself would lose its payload.
    if (this != &other)
        InitPacket(other);
    return *this;
}

CRTPPacket::~CRTPPacket() = default;

void CRTPPacket::InitPacket(const CRTPPacket& other)
{
    m_extension = other.m_extension;
    m_marker = other.m_marker;
    m_padding = other.m_padding;
    m_frozen = other.m_frozen;
    m_version = other.m_version;
    m_paddingLength = other.m_paddingLength;
    m_csrcCount = other.m_csrcCount;
    m_payloadType = other.m_payloadType;
    m_sequenceNumber = other.m_sequenceNumber;
    m_timestamp = other.m_timestamp;
    m_ssrc = other.m_ssrc;
    m_csrcs = other.m_csrcs;
    m_profile = other.m_profile;
    m_elementCount = other.m_elementCount;
    for (uint8_t i = 0; i < m_elementCount; ++i) {
        const ExtensionElement& element = other.m_elements[i];
        StoreElement(m_elements[i], element.id, element.data.data(), element.length);
    }
    m_unpackLength = other.m_unpackLength;

    m_payloadBlock = other.m_payloadBlock ? other.m_payloadBlock->DuplicateChained() : nullptr;
    m_payloadData = nullptr;
    m_payloadLength = 0;
    m_payloadBorrowed = false;
    if (m_payloadBlock) {
        // The payload position is carried over as an offset, because the duplicate may have its
        // bytes at another address. In an unpacked packet with a plain 12-byte header the offset
        // is 12.
        const auto offset = other.m_payloadData - other.m_payloadBlock->GetTopLevelReadPtr();
        m_payloadData = m_payloadBlock->GetTopLevelReadPtr() + offset;
        m_payloadLength = other.m_payloadLength;
    } else if (other.m_payloadBorrowed) {
        // Lent bytes are copied, so the new packet owns its payload and does not depend on the
        // lender's block.
        SetPayload(other.m_payloadData, other.m_payloadLength);
    }
    m_frozenBlock = other.m_frozenBlock ? other.m_frozenBlock->DuplicateChained() : nullptr;
}

void CRTPPacket::ClearFields()
{
    m_extension = false;
    m_marker = false;
    m_padding = false;
    m_frozen = false;
    m_version = kRtpVersion;
    m_paddingLength = 0;
    m_csrcCount = 0;
    m_payloadType = 0;
    m_sequenceNumber = 0;
    m_timestamp = 0;
    m_ssrc = 0;
    // The profile goes back to the one-byte form, whatever the constructor was given. The CSRC and
    // element arrays keep their old contents, which the zero counts put out of reach.
    m_profile = kRtpOneByteProfile;
    m_elementCount = 0;
    m_payloadLength = 0;
    m_payloadData = nullptr;
    m_payloadBorrowed = false;
}

void CRTPPacket::Reset()
{
    ClearFields();
    m_payloadBlock.reset();
    m_frozenBlock.reset();
}

void CRTPPacket::SetPadding(uint8_t length)
{
    // A length of 0 changes nothing, so it does not switch off padding that was set before. The
    // length includes the final count byte: 4 means three filler bytes and then the value 4.
    if (length == 0)
        return;
    m_padding = true;
    m_paddingLength = length;
}

Result CRTPPacket::SetCSRC(uint8_t count, const uint32_t* csrcs)
{
    if (count > kRtpMaxCsrcCount)
        return QRTP_ERR_TOO_MANY_CSRCS;
    // Null is refused even with a count of 0. On any error the former list stays as it was.
    if (csrcs == nullptr)
        return QRTP_ERR_NULL_POINTER;
    std::copy_n(csrcs, count, m_csrcs.begin());
    m_csrcCount = count;
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::AddCSRC(uint32_t csrc)
{
    if (m_csrcCount >= kRtpMaxCsrcCount)
        return QRTP_ERR_TOO_MANY_CSRCS;
    m_csrcs[m_csrcCount++] = csrc;
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::UpdateCSRC(uint8_t index, uint32_t csrc)
{
    if (index >= m_csrcCount)
        return QRTP_ERR_CSRC_INDEX_OUT_OF_RANGE;
    m_csrcs[index] = csrc;
    return QRTP_ERR_NOERR;
}

void CRTPPacket::ClearPayload()
{
    m_payloadBlock.reset();
    m_payloadData = nullptr;
    m_payloadLength = 0;
    m_payloadBorrowed = false;
}

bool CRTPPacket::CanReadPayload(const CCmMessageBlock& block)
{
    // A block locked for reading has a length but no bytes to give; Unpack refuses such a block too.
    return block.GetTopLevelLength() == 0 || block.GetTopLevelReadPtr() != nullptr;
}

void CRTPPacket::SetPayload(const CCmMessageBlock& block)
{
    ClearPayload();
    // A refused block leaves the packet with no payload, which IsValid then rejects. An empty
    // block is accepted and gives a valid packet with 0 payload bytes.
    if (!CanReadPayload(block))
        return;
    m_payloadBlock = block.DuplicateTopLevel();
    m_payloadData = m_payloadBlock->GetTopLevelReadPtr();
    m_payloadLength = m_payloadBlock->GetTopLevelLength();
}

void CRTPPacket::BorrowPayload(const CCmMessageBlock& block)
{
    ClearPayload();
    if (!CanReadPayload(block))
        return;
    // Just the address is kept, so the lent block must stay alive and unchanged until the packet
    // has been packed or has another payload. The flag below stands in for the missing
    // m_payloadBlock in IsValid.
    const std::span<const uint8_t> bytes = block.Bytes();
    m_payloadData = bytes.data();
    m_payloadLength = static_cast<uint32_t>(bytes.size());
    m_payloadBorrowed = true;
}

void CRTPPacket::SetPayload(const uint8_t* data, uint32_t length)
{
    // The bytes may lie in the payload block that this replaces, so they are copied first.
    const uint32_t copied = data != nullptr ? length : 0;
    auto copy = std::make_unique<CCmMessageBlock>(copied, data, CCmMessageBlock::COPY_DATA, copied);
    SetPayload(*copy);
}

Result CRTPPacket::CheckElementArguments(uint16_t id, const uint8_t* data, uint8_t length) const
{
    if (data == nullptr || length == 0)
        return QRTP_ERR_INVALID_PARAM;
    switch (FormOf(m_profile)) {
    case RTPExtensionForm::OneByte:
        if (id > kOneByteTerminatorId)
            return QRTP_ERR_EXT_INVALID_ID;
        // The one-byte form stores the length less one in four bits, which allows 1 to 16 bytes.
        // The two-byte form has a whole byte for it, so its branch checks the id alone.
        if (length > kOneByteMaxLength)
            return QRTP_ERR_EXT_DATA_TOO_LONG;
        return QRTP_ERR_NOERR;
    case RTPExtensionForm::TwoByte: return id > kTwoByteMaxId ? QRTP_ERR_EXT_INVALID_ID : QRTP_ERR_NOERR;
    case RTPExtensionForm::Unknown: break;
    }
    return QRTP_ERR_EXT_UNSUPPORTED_PROFILE;
}

void CRTPPacket::StoreElement(ExtensionElement& element, uint16_t id, const uint8_t* data, uint8_t length)
{
    element.id = id;
    element.length = length;
    // The source may be this element's own storage, since GetExtensionElement hands out pointers
    // into it; memmove allows that overlap.
    std::memmove(element.data.data(), data, length);
}

Result CRTPPacket::AddExtensionElement(uint16_t id, const uint8_t* data, uint8_t length)
{
    if (const Result result = CheckElementArguments(id, data, length); result != QRTP_ERR_NOERR)
        return result;
    if (m_elementCount >= kMaxExtensionElements)
        return QRTP_ERR_EXT_TOO_MANY;
    // An id that is already present is not replaced: both elements are packed, while lookups and
    // updates reach the first. UpdateExtensionElement is the way to change one.
    StoreElement(m_elements[m_elementCount++], id, data, length);
    m_extension = true;
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::UpdateExtensionElement(uint16_t id, const uint8_t* data, uint8_t length)
{
    if (const Result result = CheckElementArguments(id, data, length); result != QRTP_ERR_NOERR)
        return result;
    const auto elements = std::span(m_elements).first(m_elementCount);
    const auto found = std::ranges::find(elements, id, &ExtensionElement::id);
    if (found == elements.end())
        return QRTP_ERR_EXT_INVALID_ID;
    StoreElement(*found, id, data, length);
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::GetExtensionElement(uint16_t id, const uint8_t*& data, uint8_t& length) const
{
    data = nullptr;
    length = 0;
    // No elements at all and no element with this id give different errors. On success the pointer
    // leads into the packet itself, so it is good until the element is changed or the packet is
    // reset or destroyed.
    if (m_elementCount == 0)
        return QRTP_ERR_EXT_ABSENT;
    const auto elements = std::span(m_elements).first(m_elementCount);
    const auto found = std::ranges::find(elements, id, &ExtensionElement::id);
    if (found == elements.end())
        return QRTP_ERR_EXT_INVALID_ID;
    data = found->data.data();
    length = found->length;
    return QRTP_ERR_NOERR;
}

bool CRTPPacket::IsValid() const
{
    // The byte is put together as it would go on the wire, where RTCP has its packet type. Marker
    // plus payload type 72 would give 128 + 72 = 200, the type of an RTCP sender report.
    const auto secondByte = static_cast<uint8_t>((m_marker ? kRtpMarkerBit : 0) | m_payloadType);
    return (m_payloadBlock != nullptr || m_payloadBorrowed) && m_version == kRtpVersion &&
           !(m_extension && m_elementCount == 0) && !(m_padding && m_paddingLength == 0) &&
           !(m_marker && CollidesWithRtcp(secondByte));
}

uint32_t CRTPPacket::CalcElementBytes() const
{
    const uint32_t headerBytes = ElementHeaderBytes(FormOf(m_profile));
    uint32_t bytes = 0;
    // Elements of 1 and 2 data bytes take 2 + 3 = 5 bytes in the one-byte form and 3 + 4 = 7 in
    // the two-byte form, before rounding to words.
    for (uint8_t i = 0; i < m_elementCount; ++i)
        bytes += headerBytes + m_elements[i].length;
    return bytes;
}

uint32_t CRTPPacket::CalcHeaderLength() const
{
    // Must agree with what EncodeRTPHeader writes, since InternalPack sizes the target by it. Two
    // CSRCs and 5 element bytes give 12 + 8 + 4 + 8 = 32.
    uint32_t length = kRtpFixedHeaderBytes + kRtpCsrcBytes * m_csrcCount;
    if (m_extension && FormOf(m_profile) != RTPExtensionForm::Unknown)
        length += kRtpExtensionHeaderBytes + RoundUpToWords(CalcElementBytes());
    return length;
}

uint32_t CRTPPacket::CalcPacketLength() const
{
    if (!IsValid())
        return 0;
    return CalcHeaderLength() + m_payloadLength + (m_padding ? m_paddingLength : 0);
}

void CRTPPacket::DetachPayloadFrom(std::span<const uint8_t> out)
{
    if (SharesBytes(out, {m_payloadData, m_payloadLength}))
        SetPayload(m_payloadData, m_payloadLength);
}

Result CRTPPacket::Pack(CCmMessageBlock& target)
{
    // While frozen, changes to the fields do not show in the output; they take effect again after
    // UnfreezeRtpPacket.
    return m_frozen ? PackFrozen(target) : InternalPack(target);
}

Result CRTPPacket::PackFrozen(CCmMessageBlock& target) const
{
    if (!m_frozenBlock)
        return QRTP_ERR_NO_FROZEN_BLOCK;
    const std::span<const uint8_t> frozen = m_frozenBlock->Bytes();
    const auto length = static_cast<uint32_t>(frozen.size());
    std::span<uint8_t> out;
    if (const Result result = PreparePackTarget(target, length, length + kPackSpareBytes, out);
        result != QRTP_ERR_NOERR)
        return result;
    std::memmove(out.data(), frozen.data(), length);
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::InternalPack(CCmMessageBlock& target)
{
    if (target.GetNext() != nullptr)
        return QRTP_ERR_CHAINED_BLOCK;
    if (!IsValid())
        return QRTP_ERR_INVALID_PACKET;
    // Worked out after the IsValid test, because CalcPacketLength answers 0 for an invalid packet.
    // The spare room asked for below is capacity and not part of this length.
    const uint32_t length = CalcPacketLength();
    std::span<uint8_t> out;
    if (const Result result = PreparePackTarget(target, length, length + kPackSpareBytes, out);
        result != QRTP_ERR_NOERR)
        return result;
    // Packing into the block that the packet came from must not wipe the payload before copying it.
    DetachPayloadFrom(out);

    // Clears the padding bytes, of which just the last is written below.
    std::ranges::fill(out, 0);
    const uint32_t headerLength = EncodeRTPHeader(out);
    if (m_payloadLength != 0)
        std::memcpy(out.data() + headerLength, m_payloadData, m_payloadLength);
    if (m_padding)
        out.back() = m_paddingLength;
    return QRTP_ERR_NOERR;
}

uint32_t CRTPPacket::EncodeRTPHeader(std::span<uint8_t> out) const
{
    const bool extension = m_extension && FormOf(m_profile) != RTPExtensionForm::Unknown;
    CCmByteWriter writer(out);
    writer.WriteU8(static_cast<uint8_t>(m_version << kRtpVersionShift | (m_padding ? kRtpPaddingBit : 0) |
                                        (m_extension ? kRtpExtensionBit : 0) | m_csrcCount));
    writer.WriteU8(static_cast<uint8_t>((m_marker ? kRtpMarkerBit : 0) | m_payloadType));
    writer.WriteU16(m_sequenceNumber);
    writer.WriteU32(m_timestamp);
    writer.WriteU32(m_ssrc);
    for (uint8_t i = 0; i < m_csrcCount; ++i)
        writer.WriteU32(m_csrcs[i]);
    if (extension) {
        writer.WriteBytes(m_profile.wire);
        const auto lengthField = writer.Reserve(2);
        // The length field comes before the elements but is known after them, so its two bytes are
        // reserved and filled in afterwards. The nested call writes through its own writer, and
        // the skip below moves this one past those bytes.
        const uint32_t words = writer.IsGood() ? EncodeRTPHeaderExtension(out.subspan(writer.Position())) : 0;
        CCmByteWriter(lengthField).WriteU16(static_cast<uint16_t>(words));
        writer.Skip(words * kRtpWordBytes);
    }
    return writer.IsGood() ? static_cast<uint32_t>(writer.Position()) : 0;
}

uint32_t CRTPPacket::EncodeRTPHeaderExtension(std::span<uint8_t> out) const
{
    const RTPExtensionForm form = FormOf(m_profile);
    const uint32_t words = RoundUpToWords(CalcElementBytes()) / kRtpWordBytes;
    if (form == RTPExtensionForm::Unknown || out.size() < words * kRtpWordBytes)
        return 0;
    // The writer is limited to the block's own words, so the filling at the end cannot run into
    // the payload. For 5 element bytes that is 2 words with 3 bytes of filler, and the length
    // field gets 2.
    CCmByteWriter writer(out.first(words * kRtpWordBytes));
    for (uint8_t i = 0; i < m_elementCount; ++i) {
        const ExtensionElement& element = m_elements[i];
        if (form == RTPExtensionForm::OneByte) {
            writer.WriteU8(OneByteElementHeader(element.id, element.length));
        } else {
            writer.WriteU8(static_cast<uint8_t>(element.id));
            writer.WriteU8(element.length);
        }
        writer.WriteBytes(std::span(element.data).first(element.length));
    }
    writer.Fill(writer.Remaining());
    return words;
}

Result CRTPPacket::Unpack(const CCmMessageBlock& source)
{
    if (source.GetNext() != nullptr)
        return QRTP_ERR_CHAINED_BLOCK;
    // The source may be a block of this packet's own, which the reset frees: the duplicate is taken first.
    CCmMessageBlockPtr kept = source.DuplicateTopLevel();
    Reset();
    const Result result = ParsePacket(std::move(kept));
    // A failed parse leaves a blank packet, never half of the new fields. The former contents are
    // gone too, except when a chained source was turned away at the start.
    if (result != QRTP_ERR_NOERR)
        Reset();
    return result;
}

Result CRTPPacket::ParsePacket(CCmMessageBlockPtr source)
{
    if (source->GetTopLevelReadPtr() == nullptr || source->GetTopLevelLength() == 0)
        return QRTP_ERR_NULL_POINTER;
    if (source->GetTopLevelLength() < kRtpFixedHeaderBytes)
        return QRTP_ERR_INVALID_PACKET;

    m_unpackLength = source->GetTopLevelLength();
    // The block holds the whole packet, header and padding included; the payload pointer set below
    // selects a part of it.
    m_payloadBlock = std::move(source);
    m_payloadBorrowed = false;
    const std::span<const uint8_t> packet = m_payloadBlock->Bytes();
    const uint32_t headerLength = ParseRTPHeader(packet);
    if (headerLength == 0)
        return QRTP_ERR_INVALID_PACKET;
    if (m_padding) {
        // The padding count is the last byte of the packet, so at least one byte must follow the
        // header; otherwise a header byte would be taken for the count.
        if (packet.size() <= headerLength)
            return QRTP_ERR_INVALID_PACKET;
        m_paddingLength = packet.back();
    }
    const uint32_t used = headerLength + (m_padding ? m_paddingLength : 0);
    // Tested before the subtraction below, which would wrap around otherwise. With 100 bytes, a
    // 12-byte header and a count of 4, 16 are used and 84 are left as payload.
    if (used > packet.size())
        return QRTP_ERR_INVALID_PACKET;
    m_payloadData = packet.data() + headerLength;
    m_payloadLength = static_cast<uint32_t>(packet.size()) - used;
    return QRTP_ERR_NOERR;
}

uint32_t CRTPPacket::ParseRTPHeader(std::span<const uint8_t> packet)
{
    CCmByteReader reader(packet);
    const uint8_t first = reader.ReadU8();
    const uint8_t second = reader.ReadU8();
    m_version = first >> kRtpVersionShift;
    m_padding = (first & kRtpPaddingBit) != 0;
    m_extension = (first & kRtpExtensionBit) != 0;
    // Four bits give at most 15, which is also the most that a packet may carry, so the loop below
    // needs no further check.
    m_csrcCount = first & kRtpCsrcCountMask;
    m_marker = (second & kRtpMarkerBit) != 0;
    if (m_marker && CollidesWithRtcp(second))
        return 0;
    m_payloadType = second & kRtpPayloadTypeMask;
    m_sequenceNumber = reader.ReadU16();
    m_timestamp = reader.ReadU32();
    m_ssrc = reader.ReadU32();
    for (uint8_t i = 0; i < m_csrcCount; ++i)
        m_csrcs[i] = reader.ReadU32();
    if (m_extension) {
        const auto profile = reader.ReadBytes(2);
        const uint16_t words = reader.ReadU16();
        const auto elements = reader.ReadBytes(size_t{words} * kRtpWordBytes);
        // Checked before the profile is used: after a short read the two bytes that first<2>()
        // requires might not be there.
        if (!reader.IsGood())
            return 0;
        m_profile = RTPExtensionProfileID::FromWire(profile.first<2>());
        ParseRTPHeaderExtension(elements);
    }
    // Reads past the end are caught here together. Zero can serve as the failure value because a
    // complete header has at least 12 bytes.
    return reader.IsGood() ? static_cast<uint32_t>(reader.Position()) : 0;
}

void CRTPPacket::ParseRTPHeaderExtension(std::span<const uint8_t> elements)
{
    CRTPExtensionWalker walker(elements, FormOf(m_profile));
    RTPExtensionElementRef element;
    // Elements beyond the limit are dropped without an error. The payload still starts in the
    // right place, as the caller has already read past the whole extension block.
    while (m_elementCount < kMaxExtensionElements && walker.Next(element))
        StoreElement(m_elements[m_elementCount++], element.id, elements.data() + element.dataOffset, element.length);
}

Result CRTPPacket::FreezeRtpPacket()
{
    if (m_frozenBlock || m_frozen)
        return QRTP_ERR_ALREADY_FROZEN;
    // Packed into a local block through InternalPack, so an invalid packet returns its error and
    // stays unfrozen. The duplicate keeps the bytes once the local block is gone.
    CCmMessageBlock packed;
    const Result result = InternalPack(packed);
    if (result == QRTP_ERR_NOERR) {
        m_frozenBlock = packed.DuplicateTopLevel();
        m_frozen = true;
    }
    return result;
}

Result CRTPPacket::UnfreezeRtpPacket()
{
    if (!m_frozenBlock)
        return QRTP_ERR_NOT_FROZEN;
    m_frozenBlock.reset();
    m_frozen = false;
    return QRTP_ERR_NOERR;
}

Result CRTPPacket::ResetFreezedRtpPacket(const CCmMessageBlock& block)
{
    if (!m_frozen)
        return QRTP_ERR_NOT_FROZEN;
    auto duplicate = block.DuplicateChained();
    if (!duplicate)
        return QRTP_ERR_NULL_POINTER;
    // Replaced after the duplicate is known to exist, so a failure keeps the former frozen bytes.
    // The new ones are not parsed: Pack sends them, while the fields still describe the old
    // packet.
    m_frozenBlock = std::move(duplicate);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
