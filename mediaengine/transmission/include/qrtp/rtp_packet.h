#pragma once

#include "qrtp/result.h"
#include "qrtp/rtp_header.h"
#include "util/export.h"
#include "util/message_block.h"

#include <array>
#include <cstdint>
#include <span>

namespace qrtp {

/// An RTP packet parsed into its fields (RFC 3550): the fixed header, up to 15 CSRCs, up to 13 header-extension
/// elements in the one-byte or two-byte form (RFC 8285), padding and a payload. Streams build packets field by field
/// and Pack them; received packets are Unpacked into one. A packet owns its payload block, a duplicate that shares
/// the bytes it was given, so a parsed packet's payload points into the received bytes.
///
/// The packet of an object pool is Reset when it goes back. One thread at a time uses a packet.
class QRTP_API CRTPPacket {
public:
    /// The largest number of extension elements that a packet keeps.
    static constexpr uint8_t kMaxExtensionElements = 13;
    static constexpr uint32_t kMaxElementBytes = 255;

    explicit CRTPPacket(RTPExtensionProfileID profile = kRtpOneByteProfile);
    CRTPPacket(const CRTPPacket& other);
    CRTPPacket& operator=(const CRTPPacket& other);
    virtual ~CRTPPacket();

    /// Clears every field and frees both blocks. The unpack length stays.
    void Reset();

    void SetMarker(bool marker) { m_marker = marker; }
    bool HasMarker() const { return m_marker; }
    /// `length` bytes of padding, its count byte included. 0 changes nothing.
    void SetPadding(uint8_t length);
    bool HasPadding() const { return m_padding; }
    /// The low 7 bits.
    void SetPayloadType(uint8_t payloadType) { m_payloadType = payloadType & kRtpPayloadTypeMask; }
    uint8_t GetPayloadType() const { return m_payloadType; }
    void SetSequenceNumber(uint16_t sequenceNumber) { m_sequenceNumber = sequenceNumber; }
    uint16_t GetSequenceNumber() const { return m_sequenceNumber; }
    void SetTimestamp(uint32_t timestamp) { m_timestamp = timestamp; }
    uint32_t GetTimestamp() const { return m_timestamp; }
    void SetSSRC(uint32_t ssrc) { m_ssrc = ssrc; }
    uint32_t GetSSRC() const { return m_ssrc; }
    uint8_t GetVersion() const { return m_version; }
    bool HasExtension() const { return m_extension; }
    RTPExtensionProfileID GetExtensionProfileID() const { return m_profile; }

    /// QRTP_ERR_TOO_MANY_CSRCS above 15, QRTP_ERR_NULL_POINTER without a list.
    Result SetCSRC(uint8_t count, const uint32_t* csrcs);
    Result AddCSRC(uint32_t csrc);
    Result UpdateCSRC(uint8_t index, uint32_t csrc);
    /// 0 for an index beyond the count.
    uint32_t GetCSRC(uint8_t index) const { return index < m_csrcCount ? m_csrcs[index] : 0; }
    uint8_t GetCSRCCount() const { return m_csrcCount; }

    /// Keeps a duplicate of `block`; its readable bytes are the payload. A block locked for reading leaves the
    /// packet without a payload, so that it is not valid.
    void SetPayload(const CCmMessageBlock& block);
    /// Copies the bytes into a block of the packet's own.
    void SetPayload(const uint8_t* data, uint32_t length);
    /// Refers to the readable bytes of `block` as the payload, without a duplicate: the block must outlive every use
    /// of the packet and stay unchanged meanwhile. A copy of the packet gets bytes of its own. A block locked for
    /// reading leaves the packet without a payload.
    void BorrowPayload(const CCmMessageBlock& block);
    const uint8_t* GetPayloadData() const { return m_payloadData; }
    uint32_t GetPayloadLength() const { return m_payloadLength; }
    /// The length of the block last given to Unpack.
    uint32_t GetUnpackLength() const { return m_unpackLength; }

    /// Appends an element; ids are not checked against each other, so the caller gives 1..14 or 1..255.
    Result AddExtensionElement(uint16_t id, const uint8_t* data, uint8_t length);
    /// Replaces the data of the first element with `id`; QRTP_ERR_EXT_INVALID_ID when there is none.
    Result UpdateExtensionElement(uint16_t id, const uint8_t* data, uint8_t length);
    /// The first element with `id`: a pointer into the packet and its length. QRTP_ERR_EXT_ABSENT without elements,
    /// QRTP_ERR_EXT_INVALID_ID when none has the id.
    Result GetExtensionElement(uint16_t id, const uint8_t*& data, uint8_t& length) const;

    /// Has a payload block, version 2, X only with elements, P only with a length, and no byte 1 of 200 or 201.
    bool IsValid() const;
    /// The packed length; 0 for an invalid packet.
    uint32_t CalcPacketLength() const;
    /// Writes the packet into `target`: fresh storage in a block without any, else the first bytes of what it holds.
    /// A frozen packet writes its frozen bytes.
    Result Pack(CCmMessageBlock& target);
    /// Parses one block; a failure leaves the packet reset. The version is not checked.
    Result Unpack(const CCmMessageBlock& source);

    /// Packs the packet now and keeps the bytes, which Pack then writes whatever changes later.
    Result FreezeRtpPacket();
    Result UnfreezeRtpPacket();
    /// Replaces the frozen bytes by a duplicate of `block`.
    Result ResetFreezedRtpPacket(const CCmMessageBlock& block);
    const CCmMessageBlock* GetFreezedRtpPacket() const { return m_frozenBlock.get(); }
    bool IsFreezed() const { return m_frozen; }

protected:
    uint8_t GetPaddingLength() const { return m_paddingLength; }

    /// Reads the header, CSRCs and extension from the start of `packet`; gives their length, 0 when they do not fit
    /// or byte 1 reads as RTCP.
    uint32_t ParseRTPHeader(std::span<const uint8_t> packet);
    /// Keeps the elements of the extension block's element bytes, as many as fit.
    void ParseRTPHeaderExtension(std::span<const uint8_t> elements);
    /// Writes the fixed header, CSRCs and extension; gives the bytes written, 0 when `out` is too small.
    uint32_t EncodeRTPHeader(std::span<uint8_t> out) const;
    /// Writes the elements and the zeros up to the next word; gives their length in words.
    uint32_t EncodeRTPHeaderExtension(std::span<uint8_t> out) const;
    /// The header length that EncodeRTPHeader writes.
    uint32_t CalcHeaderLength() const;

    /// When the payload shares bytes with `out`, the packet first takes a copy of its own.
    void DetachPayloadFrom(std::span<const uint8_t> out);

private:
    struct ExtensionElement {
        uint16_t id;
        uint8_t length;
        std::array<uint8_t, kMaxElementBytes> data;
    };

    void InitPacket(const CRTPPacket& other);
    void ClearFields();
    void ClearPayload();
    static bool CanReadPayload(const CCmMessageBlock& block);
    Result CheckElementArguments(uint16_t id, const uint8_t* data, uint8_t length) const;
    static void StoreElement(ExtensionElement& element, uint16_t id, const uint8_t* data, uint8_t length);
    uint32_t CalcElementBytes() const;
    Result InternalPack(CCmMessageBlock& target);
    Result PackFrozen(CCmMessageBlock& target) const;
    Result ParsePacket(CCmMessageBlockPtr source);

    bool m_extension = false;
    bool m_marker = false;
    bool m_padding = false;
    bool m_frozen = false;
    uint8_t m_version = kRtpVersion;
    uint8_t m_paddingLength = 0;
    uint8_t m_csrcCount = 0;
    uint8_t m_payloadType = 0;
    uint16_t m_sequenceNumber = 0;
    uint32_t m_timestamp = 0;
    uint32_t m_ssrc = 0;
    std::array<uint32_t, kRtpMaxCsrcCount> m_csrcs{};
    RTPExtensionProfileID m_profile;
    uint8_t m_elementCount = 0;
    // Only the first m_elementCount slots hold anything; the others are neither cleared nor copied.
    std::array<ExtensionElement, kMaxExtensionElements> m_elements;
    uint32_t m_payloadLength = 0;
    const uint8_t* m_payloadData = nullptr;
    uint32_t m_unpackLength = 0;
    CCmMessageBlockPtr m_payloadBlock;
    /// The payload lies in a block of the caller's (BorrowPayload), and m_payloadBlock is null.
    bool m_payloadBorrowed = false;
    CCmMessageBlockPtr m_frozenBlock;
};

} // namespace qrtp
