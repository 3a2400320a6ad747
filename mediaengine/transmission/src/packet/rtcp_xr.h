#pragma once

// The extended report (RFC 3611) and the report blocks that the library codes. The RTCP handler adds receiver
// reference time, delay and VoIP metrics blocks to its reports and reads the blocks of received packets.

#include "packet/rtcp_packet.h"
#include "qrtp/feedback.h"

#include <cstdint>
#include <vector>

namespace qrtp {

enum XRBlockType : uint8_t {
    XR_LOSS_RLE = 1,
    XR_DUPLICATE_RLE = 2,
    XR_RECEIVER_REFERENCE_TIME = 4,
    XR_DLRR = 5,
    XR_VOIP_METRICS = 7,
    XR_LOSS_CONCEALMENT_METRICS = 30,
    XR_CONCEALED_SECONDS_METRICS = 31,
};

inline constexpr uint32_t kXRBlockHeaderSize = 4;

/// The header and the interface of a report block. The block length counts 32-bit words minus one.
class CXRBlock : public CCmReferenceControlT<CCmMutexThread> {
public:
    /// Sets the block length and writes the block. True while the stream stays good.
    virtual bool Encode(CCmByteStreamT& stream);
    /// Reads the fields after the header. `body` holds the bytes that the block length announces; a block too short
    /// for its fields fails, and bytes left unread are skipped by the caller.
    virtual bool Decode(CCmByteReader& body);
    /// Bytes on the wire, header included.
    virtual uint32_t GetLength() const { return kXRBlockHeaderSize; }
    virtual uint8_t GetBlockType() const { return m_blockType; }

    uint8_t GetTypeSpecific() const { return m_typeSpecific; }
    void SetTypeSpecific(uint8_t value) { m_typeSpecific = value; }
    uint16_t GetBlockLength() const { return m_blockLength; }
    /// As a received block's header gives them.
    void SetHeader(uint8_t blockType, uint8_t typeSpecific, uint16_t blockLength);

protected:
    /// Takes the block type from GetBlockType and writes the header.
    void EncodeHeader(CCmByteStreamT& stream, uint16_t blockLength);

private:
    uint8_t m_blockType = 0;
    uint8_t m_typeSpecific = 0;
    uint16_t m_blockLength = 0;
};

/// Loss run-length encoding. A zero chunk ends the list: one when the number of chunks is odd, two when it is even.
/// The type-specific byte (the thinning) is the caller's.
class CXRBlockLRLE : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;
    uint8_t GetBlockType() const override { return XR_LOSS_RLE; }

    uint32_t sourceSsrc = 0;
    uint16_t beginSeq = 0;
    uint16_t endSeq = 0;
    std::vector<uint16_t> chunks;
};

/// Duplicate run-length encoding, coded as the loss one.
class CXRBlockDRLE final : public CXRBlockLRLE {
public:
    uint8_t GetBlockType() const override { return XR_DUPLICATE_RLE; }
};

/// Receiver reference time.
class CXRBlockRRTR final : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    /// The two NTP words.
    static constexpr uint32_t kBodySize = 8;

    uint32_t GetLength() const override { return kXRBlockHeaderSize + kBodySize; }
    uint8_t GetBlockType() const override { return XR_RECEIVER_REFERENCE_TIME; }

    uint32_t ntpHigh = 0; ///< NTP seconds.
    uint32_t ntpLow = 0;  ///< NTP fraction.
};

/// Delay since the last receiver reference time, per reporter.
struct DLRRSubBlock {
    static constexpr uint32_t kWireSize = 12;

    uint32_t ssrc = 0;
    uint32_t lastRr = 0;           ///< LRR: the middle 32 bits of the reference time.
    uint32_t delaySinceLastRr = 0; ///< DLRR, in 1/65536 s.

    bool operator==(const DLRRSubBlock&) const = default;
};

class CXRBlockDLRR final : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;
    uint8_t GetBlockType() const override { return XR_DLRR; }

    std::vector<DLRRSubBlock> subBlocks;
};

class CXRBlockVoipMetrics final : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    static constexpr uint32_t kBodySize = 32;

    uint32_t GetLength() const override { return kXRBlockHeaderSize + kBodySize; }
    uint8_t GetBlockType() const override { return XR_VOIP_METRICS; }

    uint32_t ssrc = 0;
    VoIPMetricsRecord metrics;
};

/// The type-specific byte of the concealment blocks: the interval flag in bits 7-6, the method in bits 5-4.
struct ConcealmentFlags {
    static constexpr uint8_t kIntervalShift = 6;
    static constexpr uint8_t kMethodShift = 4;
    static constexpr uint8_t kFieldMask = 0x03;
    /// Both bits: the figures cover the whole session ("cumulative").
    static constexpr uint8_t kCumulativeInterval = 3;

    static uint8_t IntervalOf(uint8_t typeSpecific) { return typeSpecific >> kIntervalShift & kFieldMask; }
    static uint8_t MethodOf(uint8_t typeSpecific) { return typeSpecific >> kMethodShift & kFieldMask; }
    /// What the encoders send: the byte as it stands, with the cumulative interval and `method` set in it.
    static uint8_t Encoded(uint8_t typeSpecific, uint8_t method);
};

class CXRBlockLossConcealmentMetrics final : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    static constexpr uint32_t kBodySize = 24;

    uint32_t GetLength() const override { return kXRBlockHeaderSize + kBodySize; }
    uint8_t GetBlockType() const override { return XR_LOSS_CONCEALMENT_METRICS; }

    /// As received; a sent block always says kCumulativeInterval.
    uint8_t intervalFlag = 0;
    uint32_t ssrc = 0;
    uint32_t onTimePlayoutDuration = 0;
    uint32_t lossConcealmentDuration = 0;
    uint32_t bufferAdjustmentConcealmentDuration = 0;
    uint16_t playoutInterruptCount = 0;
    uint16_t reserved = 0;
    uint32_t meanPlayoutInterruptSize = 0;
    uint8_t concealmentMethod = 0;
};

class CXRBlockConcealedSecondsMetrics final : public CXRBlock {
public:
    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    static constexpr uint32_t kBodySize = 16;

    uint32_t GetLength() const override { return kXRBlockHeaderSize + kBodySize; }
    uint8_t GetBlockType() const override { return XR_CONCEALED_SECONDS_METRICS; }

    /// As received; a sent block always says kCumulativeInterval.
    uint8_t intervalFlag = 0;
    uint32_t ssrc = 0;
    uint32_t unimpairedSeconds = 0;
    uint32_t concealedSeconds = 0;
    uint16_t severelyConcealedSeconds = 0;
    uint8_t reserved = 0;
    uint8_t severelyConcealedThreshold = 0;
    uint8_t concealmentMethod = 0;
};

/// Extended report: the reporter's SSRC and its blocks. Received blocks of unknown types are skipped.
class CXRPacket final : public CRTCPPacket {
public:
    static constexpr uint32_t kFixedSize = 8;

    CXRPacket() : CRTCPPacket(RTCP_XR) {}

    bool Encode(CCmByteStreamT& stream) override;
    /// Reads blocks up to the packet's end. A block too short for its fields is dropped; one that runs past the
    /// packet ends the list, and the blocks before it stay.
    bool Decode(CCmByteReader& body) override;
    /// Computed at the first call and kept: blocks added later are not counted.
    uint32_t GetLength() const override;

    void AddBlock(CCmRefPtr<CXRBlock> block) { m_blocks.push_back(std::move(block)); }
    const std::vector<CCmRefPtr<CXRBlock>>& GetBlocks() const { return m_blocks; }

    uint32_t ssrc = 0;

private:
    /// The next block; null for one of an unknown type or too short for its fields, and for the end of the list,
    /// after which `body` is left without bytes.
    static CCmRefPtr<CXRBlock> ReadBlock(CCmByteReader& body);

    mutable uint32_t m_totalLength = 0;
    std::vector<CCmRefPtr<CXRBlock>> m_blocks;
};

} // namespace qrtp
