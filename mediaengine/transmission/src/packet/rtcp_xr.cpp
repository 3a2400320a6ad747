#include "packet/rtcp_xr.h"

namespace qrtp {
namespace {

constexpr uint32_t kWordSize = 4;
constexpr uint16_t kZeroChunk = 0;
constexpr uint32_t kChunkSize = 2;

/// The block length field of a block of `bytes` bytes.
constexpr uint16_t BlockLengthOf(uint32_t bytes)
{
    return static_cast<uint16_t>(bytes / kWordSize - 1);
}

CCmRefPtr<CXRBlock> MakeBlock(uint8_t blockType)
{
    switch (blockType) {
    case XR_LOSS_RLE: return MakeRef<CXRBlockLRLE>();
    case XR_DUPLICATE_RLE: return MakeRef<CXRBlockDRLE>();
    case XR_RECEIVER_REFERENCE_TIME: return MakeRef<CXRBlockRRTR>();
    case XR_DLRR: return MakeRef<CXRBlockDLRR>();
    case XR_VOIP_METRICS: return MakeRef<CXRBlockVoipMetrics>();
    case XR_LOSS_CONCEALMENT_METRICS: return MakeRef<CXRBlockLossConcealmentMetrics>();
    case XR_CONCEALED_SECONDS_METRICS: return MakeRef<CXRBlockConcealedSecondsMetrics>();
    default: return nullptr;
    }
}

void SkipRest(CCmByteReader& body)
{
    body.Skip(body.Remaining());
}

} // namespace

// Block header.

void CXRBlock::SetHeader(uint8_t blockType, uint8_t typeSpecific, uint16_t blockLength)
{
    m_blockType = blockType;
    m_typeSpecific = typeSpecific;
    m_blockLength = blockLength;
}

void CXRBlock::EncodeHeader(CCmByteStreamT& stream, uint16_t blockLength)
{
    m_blockType = GetBlockType();
    m_blockLength = blockLength;
    stream << m_blockType << m_typeSpecific << m_blockLength;
}

bool CXRBlock::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    return stream.IsGood();
}

bool CXRBlock::Decode(CCmByteReader& body)
{
    return body.IsGood();
}

// Run-length blocks.

uint32_t CXRBlockLRLE::GetLength() const
{
    // The source's SSRC and the two sequence numbers, then the chunks and one or two zero chunks.
    constexpr uint32_t kFixedSize = kXRBlockHeaderSize + 8;
    const auto chunkCount = static_cast<uint32_t>(chunks.size());
    const uint32_t zeroChunks = chunkCount % 2 == 1 ? 1 : 2;
    return kFixedSize + kChunkSize * (chunkCount + zeroChunks);
}

bool CXRBlockLRLE::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    stream << sourceSsrc << beginSeq << endSeq;
    for (const uint16_t chunk : chunks)
        stream << chunk;
    stream << kZeroChunk;
    if (chunks.size() % 2 == 0)
        stream << kZeroChunk;
    return stream.IsGood();
}

bool CXRBlockLRLE::Decode(CCmByteReader& body)
{
    sourceSsrc = body.ReadU32();
    beginSeq = body.ReadU16();
    endSeq = body.ReadU16();
    if (!body.IsGood())
        return false;
    // The chunks end at a zero chunk or at the end of the block.
    while (body.Remaining() >= kChunkSize) {
        const uint16_t chunk = body.ReadU16();
        if (chunk == kZeroChunk)
            break;
        chunks.push_back(chunk);
    }
    return true;
}

// Receiver reference time.

bool CXRBlockRRTR::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    stream << ntpHigh << ntpLow;
    return stream.IsGood();
}

bool CXRBlockRRTR::Decode(CCmByteReader& body)
{
    ntpHigh = body.ReadU32();
    ntpLow = body.ReadU32();
    return body.IsGood();
}

// Delay since the last receiver report.

uint32_t CXRBlockDLRR::GetLength() const
{
    return kXRBlockHeaderSize + DLRRSubBlock::kWireSize * static_cast<uint32_t>(subBlocks.size());
}

bool CXRBlockDLRR::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    for (const DLRRSubBlock& sub : subBlocks)
        stream << sub.ssrc << sub.lastRr << sub.delaySinceLastRr;
    return stream.IsGood();
}

bool CXRBlockDLRR::Decode(CCmByteReader& body)
{
    subBlocks.resize(body.Remaining() / DLRRSubBlock::kWireSize);
    for (DLRRSubBlock& sub : subBlocks) {
        sub.ssrc = body.ReadU32();
        sub.lastRr = body.ReadU32();
        sub.delaySinceLastRr = body.ReadU32();
    }
    return body.IsGood();
}

// VoIP metrics.

bool CXRBlockVoipMetrics::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    const VoIPMetricsRecord& m = metrics;
    stream << ssrc << m.lossRate << m.discardRate << m.burstDensity << m.gapDensity << m.burstDurationMs
           << m.gapDurationMs << m.roundTripDelayMs << m.endSystemDelayMs << m.signalLevel << m.noiseLevel
           << m.residualEchoReturnLoss << m.gmin << m.rFactor << m.externalRFactor << m.mosLq << m.mosCq
           << m.receiverConfig << m.reserved << m.jitterBufferNominalMs << m.jitterBufferMaxMs
           << m.jitterBufferAbsMaxMs;
    return stream.IsGood();
}

bool CXRBlockVoipMetrics::Decode(CCmByteReader& body)
{
    VoIPMetricsRecord m;
    ssrc = body.ReadU32();
    for (uint8_t* field : {&m.lossRate, &m.discardRate, &m.burstDensity, &m.gapDensity})
        *field = body.ReadU8();
    for (uint16_t* field : {&m.burstDurationMs, &m.gapDurationMs, &m.roundTripDelayMs, &m.endSystemDelayMs})
        *field = body.ReadU16();
    for (uint8_t* field : {&m.signalLevel, &m.noiseLevel, &m.residualEchoReturnLoss, &m.gmin, &m.rFactor,
                           &m.externalRFactor, &m.mosLq, &m.mosCq, &m.receiverConfig, &m.reserved})
        *field = body.ReadU8();
    for (uint16_t* field : {&m.jitterBufferNominalMs, &m.jitterBufferMaxMs, &m.jitterBufferAbsMaxMs})
        *field = body.ReadU16();
    if (!body.IsGood())
        return false;
    metrics = m;
    return true;
}

// Concealment metrics.

uint8_t ConcealmentFlags::Encoded(uint8_t typeSpecific, uint8_t method)
{
    return static_cast<uint8_t>(typeSpecific | kCumulativeInterval << kIntervalShift |
                                (method & kFieldMask) << kMethodShift);
}

bool CXRBlockLossConcealmentMetrics::Encode(CCmByteStreamT& stream)
{
    SetTypeSpecific(ConcealmentFlags::Encoded(GetTypeSpecific(), concealmentMethod));
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    stream << ssrc << onTimePlayoutDuration << lossConcealmentDuration << bufferAdjustmentConcealmentDuration
           << playoutInterruptCount << reserved << meanPlayoutInterruptSize;
    return stream.IsGood();
}

bool CXRBlockLossConcealmentMetrics::Decode(CCmByteReader& body)
{
    concealmentMethod = ConcealmentFlags::MethodOf(GetTypeSpecific());
    intervalFlag = ConcealmentFlags::IntervalOf(GetTypeSpecific());
    ssrc = body.ReadU32();
    onTimePlayoutDuration = body.ReadU32();
    lossConcealmentDuration = body.ReadU32();
    bufferAdjustmentConcealmentDuration = body.ReadU32();
    playoutInterruptCount = body.ReadU16();
    reserved = body.ReadU16();
    meanPlayoutInterruptSize = body.ReadU32();
    return body.IsGood();
}

bool CXRBlockConcealedSecondsMetrics::Encode(CCmByteStreamT& stream)
{
    SetTypeSpecific(ConcealmentFlags::Encoded(GetTypeSpecific(), concealmentMethod));
    EncodeHeader(stream, BlockLengthOf(GetLength()));
    stream << ssrc << unimpairedSeconds << concealedSeconds << severelyConcealedSeconds << reserved
           << severelyConcealedThreshold;
    return stream.IsGood();
}

bool CXRBlockConcealedSecondsMetrics::Decode(CCmByteReader& body)
{
    concealmentMethod = ConcealmentFlags::MethodOf(GetTypeSpecific());
    intervalFlag = ConcealmentFlags::IntervalOf(GetTypeSpecific());
    ssrc = body.ReadU32();
    unimpairedSeconds = body.ReadU32();
    concealedSeconds = body.ReadU32();
    severelyConcealedSeconds = body.ReadU16();
    reserved = body.ReadU8();
    severelyConcealedThreshold = body.ReadU8();
    return body.IsGood();
}

// The packet.

uint32_t CXRPacket::GetLength() const
{
    if (m_totalLength == 0) {
        m_totalLength = kFixedSize;
        for (const auto& block : m_blocks)
            m_totalLength += block->GetLength();
    }
    return m_totalLength;
}

bool CXRPacket::Encode(CCmByteStreamT& stream)
{
    SetCount(0);
    EncodeHeader(stream);
    stream << ssrc;
    bool encoded = stream.IsGood();
    for (size_t i = 0; i < m_blocks.size() && stream.IsGood(); ++i)
        encoded = m_blocks[i]->Encode(stream) && encoded;
    return encoded && stream.IsGood();
}

bool CXRPacket::Decode(CCmByteReader& body)
{
    ssrc = body.ReadU32();
    if (!body.IsGood())
        return false;
    while (body.Remaining() > 0) {
        if (auto block = ReadBlock(body))
            m_blocks.push_back(std::move(block));
    }
    return true;
}

CCmRefPtr<CXRBlock> CXRPacket::ReadBlock(CCmByteReader& body)
{
    if (body.Remaining() < kXRBlockHeaderSize) {
        SkipRest(body);
        return nullptr;
    }
    const uint8_t blockType = body.ReadU8();
    const uint8_t typeSpecific = body.ReadU8();
    const uint16_t blockLength = body.ReadU16();
    const uint32_t blockSize = uint32_t{blockLength} * kWordSize;
    if (blockSize > body.Remaining()) {
        SkipRest(body);
        return nullptr;
    }
    CCmByteReader blockBody(body.ReadBytes(blockSize));
    auto block = MakeBlock(blockType);
    if (!block)
        return nullptr;
    block->SetHeader(blockType, typeSpecific, blockLength);
    return block->Decode(blockBody) ? block : nullptr;
}

} // namespace qrtp
