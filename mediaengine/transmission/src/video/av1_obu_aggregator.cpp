/*
 * Turns the OBU records of a temporal unit into RTP payloads by way of an AV1 stream writer placed
 * inside m_dataBlockForWriter. TrySendWithAggregation sets the writer up when it is missing,
 * queues the frame commands if m_newFrame is set, then queues the OBU; a record with the marker
 * starts the drain to the sink. A full writer is forked into a larger block, and m_writer and the
 * block are then replaced together, since the one points into the other.
 */
#include "video/av1_obu_aggregator.h"

#include "base/block_allocation.h"
#include "base/media_data_holder.h"
#include "base/trace.h"

#include <algorithm>
#include <new>
#include <span>

namespace qrtp {

namespace {

constexpr uint8_t kIdrFrame = 1;
constexpr uint32_t kObuFlagsByteMask = 0xFF;

} // namespace

Result CVideoOBUAggregator::TrySendWithAggregation(const MediaDataRecord& record,
                                                   ISingleTimeAggregationAOperator* /*op*/, uint32_t budget)
{
    if (m_writer == nullptr && !SetUpWriter())
        return QRTP_ERR_OUT_OF_MEMORY;
    // The flag is cleared whatever becomes of the OBU, so the later OBUs of the unit do not repeat
    // the commands.
    if (m_newFrame) {
        QueueFrameCommands(record);
        m_newFrame = false;
    }
    const Result result = QueueObu(record);
    if (!record.marker)
        return result;
    // This happens even when the last OBU was left out: the OBUs queued before it still go out,
    // and the next record starts a unit with its own commands.
    m_newFrame = true;
    Drain(record, budget);
    return result;
}

bool CVideoOBUAggregator::SetUpWriter()
{
    // A block from an earlier call whose init gave null is used again.
    if (!m_dataBlockForWriter) {
        m_dataBlockForWriter = TryCreateBlock(kAv1RtpBlockSize);
        QRTP_INFO_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: CreateInstance CCmDataBlock" << QRTP_THIS);
    }
    if (m_dataBlockForWriter)
        m_writer = av1_rtp_stream_writer_init(m_dataBlockForWriter->GetBasePtr(), m_dataBlockForWriter->GetLength());
    if (m_writer == nullptr) {
        QRTP_ERROR_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: m_dataBlockForWriter is nullptr" << QRTP_THIS);
        return false;
    }
    return true;
}

void CVideoOBUAggregator::QueueFrameCommands(const MediaDataRecord& record)
{
    // A command that finds no room is left out: the payloads do not depend on it.
    const bool keyFrame = record.keyFrame == kIdrFrame;
    // maxTid is the highest layer id, so the count is one more: 2 gives 3 layers.
    av1_rtp_stream_writer_set_layers(m_writer, static_cast<uint8_t>(record.maxTid + 1));
    av1_rtp_stream_writer_start_frame(m_writer, record.frameNumber, keyFrame ? 1 : 0, record.rtpTimestamp, record.tid);
    if (!keyFrame)
        av1_rtp_stream_writer_set_references(m_writer, &record.referencedFrameNumber);
    av1_rtp_stream_writer_set_dti(m_writer, record.tid, keyFrame ? AV1_DTI_SWITCH : AV1_DTI_REQUIRED);
    const uint32_t higherIndication = record.temporalSwitch != 0 ? AV1_DTI_SWITCH : AV1_DTI_REQUIRED;
    // The table holds 8 temporal layers; a higher one has no indication.
    const uint32_t highest = std::min<uint32_t>(record.maxTid, kAv1MaxTemporalLayers - 1);
    // With tid 1 and maxTid 3 this marks layers 2 and 3; with tid equal to maxTid it marks none.
    for (uint32_t temporalId = uint32_t{record.tid} + 1; temporalId <= highest; ++temporalId)
        av1_rtp_stream_writer_set_dti(m_writer, static_cast<uint8_t>(temporalId), higherIndication);
}

Result CVideoOBUAggregator::QueueObu(const MediaDataRecord& record)
{
    const auto flags = static_cast<uint8_t>(record.obuFlags & kObuFlagsByteMask);
    const std::span<const uint8_t> obu = record.Content();
    // A pass either ends the loop or doubles the block, and GrowWriter refuses to go past 2 GiB,
    // which 2 MiB reaches in ten doublings.
    for (;;) {
        const int32_t result = av1_rtp_stream_writer_add_obu(m_writer, obu.data(), obu.size(), flags);
        if (result == AV1_RTP_OK)
            return QRTP_ERR_NOERR;
        if (result != AV1_RTP_ERR_NO_ROOM) {
            QRTP_WARN_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: av1_rtp_stream_writer_add_obu, error:"
                            << result << QRTP_THIS);
            return QRTP_ERR_NOERR;
        }
        if (!GrowWriter())
            return QRTP_ERR_OUT_OF_MEMORY;
    }
}

bool CVideoOBUAggregator::GrowWriter()
{
    // Widened first, because doubling 2^31 in 32 bits would wrap to 0 and slip under the limit.
    const uint64_t newSize = uint64_t{m_dataBlockForWriter->GetLength()} * 2;
    QRTP_WARN_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: av1_rtp_stream_writer_fork, newSize:" << newSize
                                                                                                        << QRTP_THIS);
    CCmDataBlockPtr block = newSize <= kMaxWriterBlockSize ? TryCreateBlock(newSize) : nullptr;
    Av1RtpStreamWriter* moved =
        block ? av1_rtp_stream_writer_fork(m_writer, block->GetBasePtr(), block->GetLength()) : nullptr;
    if (moved == nullptr) {
        QRTP_ERROR_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: no block of newSize:"
                         << newSize << ", the OBU is left out" << QRTP_THIS);
        return false;
    }
    // The old block holds the old writer, which the fork reads, so it is let go last. Until here a
    // failure leaves both in use.
    m_writer = moved;
    m_dataBlockForWriter = std::move(block);
    return true;
}

void CVideoOBUAggregator::Drain(const MediaDataRecord& last, uint32_t budget)
{
    for (;;) {
        // Measured first, so that no block is made for the empty payload that ends the drain.
        uint64_t size = budget;
        uint8_t marker = 0;
        av1_rtp_stream_writer_get_pkt_payload(m_writer, nullptr, &size, &marker);
        if (size == 0)
            return;
        CCmDataBlockPtr block = TryCreateBlock(budget);
        if (!block) {
            QRTP_ERROR_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: no block for a payload" << QRTP_THIS);
            return;
        }
        // The measuring call put the payload's size here, so the room is stated anew.
        size = budget;
        const int32_t result = av1_rtp_stream_writer_get_pkt_payload(m_writer, block->GetBasePtr(), &size, &marker);
        if (result != AV1_RTP_OK)
            QRTP_ERROR_PLAIN("CVideoOBUAggregator::TrySendWithAggregation: av1_rtp_stream_writer_get_pkt_payload "
                             "return error:"
                             << result << QRTP_THIS);
        CMediaDataHolder payload;
        CopyFieldsTo(last, payload);
        // Fetched before the move below, which gives the block away.
        const uint8_t* data = block->GetBasePtr();
        payload.SetContent(std::move(block), data, static_cast<uint32_t>(size));
        // The copied fields come from the record that ended the unit, so without this a payload in
        // the middle would carry the marker too.
        payload.Record().marker = marker != 0;
        payload.Record().lastUnit = marker != 0;
        if (m_sink != nullptr)
            m_sink->OnAggregatedUnit(payload.Record(), 1, nullptr);
    }
}

} // namespace qrtp
