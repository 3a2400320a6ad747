#pragma once

#include "qrtp/result.h"
#include "qrtp/rtp_header.h"
#include "util/export.h"
#include "util/message_block.h"

#include <cstdint>
#include <span>

namespace qrtp {

/// Reads and edits an RTP packet where it lies, without parsing it. Binding checks the header and allocates nothing;
/// fixed-size fields are then overwritten in place. Edits that change the size work only on a packet in a message
/// block: the block is split into a chain (fixed header, CSRC list, extension, payload) so that the payload never
/// moves, and GetRetainMb folds a retained chain back into one block.
///
/// A view bound without retaining owns nothing and must not outlive its bytes. One thread at a time uses a view.
class QRTP_API CRTPPacketLazy {
public:
    CRTPPacketLazy() = default;
    CRTPPacketLazy(const CRTPPacketLazy&) = delete;
    CRTPPacketLazy& operator=(const CRTPPacketLazy&) = delete;
    ~CRTPPacketLazy();

    /// Views the caller's bytes, which it may edit but never resize. Bytes that lie in the packet that the view retains
    /// stay owned by the view.
    Result Bind(uint8_t* data, uint32_t length);
    /// Views a single block, which size-changing edits turn into a chain. Given the block that it retains (from
    /// GetRetainMb), the view starts over on it and keeps owning it; given another block over the bytes of the
    /// retained packet, it keeps owning those bytes.
    Result Bind(CCmMessageBlock& block);
    /// Views a duplicate of `block` that the view owns.
    Result Retain(const CCmMessageBlock& block);
    /// The retained packet as one block, owned by the view; null unless retained.
    CCmMessageBlock* GetRetainMb();
    void Reset();

    uint8_t GetVersion() const;
    bool HasMarker() const;
    bool HasPadding() const;
    uint8_t GetPayloadType() const;
    uint16_t GetSequenceNumber() const;
    uint32_t GetTimestamp() const;
    uint32_t GetSSRC() const;
    uint8_t GetCSRCCount() const;
    /// 0 beyond the count.
    uint32_t GetCSRC(uint8_t index) const;
    bool HasExtension() const { return m_hasExtension; }
    /// 0 without an extension.
    RTPExtensionProfileID GetExtensionProfileID() const;
    /// In words, without the extension header; 0 without an extension.
    uint16_t GetExtensionLength() const;
    /// The first element byte; null without an extension.
    const uint8_t* GetExtensionData() const;
    /// The bytes of the whole packet.
    uint32_t CalcPacketLength() const;
    /// The payload without padding. QRTP_ERR_INVALID_PACKET when there is none or the padding count is 0.
    Result GetPayload(const uint8_t*& data, uint32_t& length) const;
    const uint8_t* GetPayloadData() const;
    uint32_t GetPayloadLength() const;
    /// A pointer to the data of the first element with `id`, and its length.
    Result GetExtensionElement(uint16_t id, const uint8_t*& data, uint8_t& length) const;
    uint32_t GetCaptureTick() const { return m_captureTick; }

    // Edits in place; nothing happens when unbound.
    void UpdateSSRC(uint32_t ssrc);
    void UpdateTimestamp(uint32_t timestamp);
    void UpdateSequenceNumber(uint16_t sequenceNumber);
    /// Keeps the marker.
    void UpdatePayloadType(uint8_t payloadType);
    /// A value that travels with the view, not in the packet.
    void UpdateCaptureTick(uint32_t captureTick) { m_captureTick = captureTick; }

    Result UpdateCSRC(uint8_t index, uint32_t csrc);
    /// Replaces the whole list with 1 to 15 CSRCs.
    Result UpdateCSRC(uint8_t count, const uint32_t* csrcs);

    // The data of the edits below may be bytes of this packet's own extension, such as another element's.

    /// `profile` is that of the extension that this creates; an existing extension keeps its own.
    Result AddExtensionElement(uint16_t id, const uint8_t* data, uint8_t length, RTPExtensionProfileID profile);
    Result UpdateExtensionElement(uint16_t id, const uint8_t* data, uint8_t length);
    /// Leaves the element's bytes as padding, which a split extension then drops.
    Result RemoveExtensionElement(uint16_t id);
    Result ModifyExtensionID(uint16_t oldId, uint16_t newId);
    Result SwapExtensionID(uint16_t firstId, uint16_t secondId);
    /// Replaces all element words. Growing succeeds with QRTP_ERR_VIEW_SPLIT or QRTP_ERR_VIEW_GROWN.
    Result UpdateExtension(const uint8_t* words, uint16_t wordCount);

private:
    enum Flag : uint32_t {
        kBoundToBlock = 0x1,
        kExtensionSplit = 0x2,
        kCsrcSplit = 0x4,
        kRetained = 0x8,
    };

    /// Where the pieces of the packet lie now.
    struct Parts {
        std::span<uint8_t> fixedHeader;
        std::span<uint8_t> csrcs;
        /// The extension header and its element words; empty without X.
        std::span<uint8_t> extension;
        /// To the end of the packet, padding included.
        std::span<uint8_t> payload;
        /// The block that holds the CSRCs, the one before the extension and the extension's own, on a split chain.
        CCmMessageBlock* csrcBlock = nullptr;
        CCmMessageBlock* beforeExtension = nullptr;
        CCmMessageBlock* extensionBlock = nullptr;

        std::span<uint8_t> Elements() const { return extension.empty() ? extension : extension.subspan(4); }
        RTPExtensionForm Form() const;
    };

    static bool CheckValidity(std::span<const uint8_t> packet);
    Result BindChecked(const CCmMessageBlock& block) const;
    /// Starts over, owning `block`.
    Result BindRetained(CCmMessageBlockPtr block);
    /// Resets the view, but keeps the retained packet when `next`, which the view is to be bound to, lies in it.
    void StartOver(std::span<const uint8_t> next);
    bool IsBound() const { return m_raw != nullptr || m_block != nullptr; }
    bool IsBoundToBlock() const { return (m_flags & kBoundToBlock) != 0; }
    std::span<uint8_t> FixedHeader() const;
    Result Locate(Parts& parts) const;
    Result LocateInBlocks(Parts& parts) const;
    static Result LocateAfterCsrcs(std::span<uint8_t> bytes, Parts& parts);
    /// Checks that the view can edit the extension; Locates it.
    Result LocateExtension(Parts& parts) const;
    static Result FindElement(const Parts& parts, uint16_t id, RTPExtensionElementRef& element);

    Result SplitCsrcs(int32_t growth);
    Result ResizeSplitCsrcs(int32_t growth);
    Result SplitExtension(uint32_t room);
    Result GrowExtension(uint32_t growth);
    /// Drops padding from a split extension; gives the bytes cut.
    uint32_t CompactPadding();
    /// The extension's length field, which a split extension keeps equal to its block.
    static void SetExtensionWords(std::span<uint8_t> extension, uint32_t words);
    static CCmMessageBlockPtr BorrowPart(std::span<uint8_t> bytes);

    uint32_t m_flags = 0;
    uint8_t* m_raw = nullptr;
    CCmMessageBlock* m_block = nullptr;
    CCmMessageBlockPtr m_retained;
    uint32_t m_length = 0;
    uint32_t m_captureTick = 0;
    bool m_hasExtension = false;
};

} // namespace qrtp
