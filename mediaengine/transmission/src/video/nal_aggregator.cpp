/*
 * Groups small NAL units of one frame and layer into a STAP-A by holding them until a later record
 * settles the group. A record joins the pending group, or closes it and then either starts a new
 * one or goes straight to the sink. The two byte counters follow the pending list and together
 * give the length of the STAP-A it would make.
 */
#include "video/nal_aggregator.h"

#include "base/trace.h"
#include "util/data_block.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr uint32_t kAggregateTracePeriod = 500;

} // namespace

bool CVideoNALAggregator::IsSameFrameAndLayer(const MediaDataRecord& a, const MediaDataRecord& b)
{
    // The marker is not compared, so the last unit of a frame can still join the units before it.
    return a.type == b.type && a.captureTick == b.captureTick && a.rtpTimestamp == b.rtpTimestamp &&
           a.codecType == b.codecType && a.engineSourceTag == b.engineSourceTag &&
           a.engineFrameTag == b.engineFrameTag && a.engineFlags == b.engineFlags &&
           a.engineLayerTag == b.engineLayerTag && a.frameMarking == b.frameMarking && a.startFlag == b.startFlag &&
           a.temporalSwitch == b.temporalSwitch && a.keyFrame == b.keyFrame && a.did == b.did && a.tid == b.tid &&
           a.maxTid == b.maxTid;
}

Result CVideoNALAggregator::PassOn(const MediaDataRecord& record, uint8_t aggregated)
{
    return m_sink != nullptr ? m_sink->OnAggregatedUnit(record, aggregated, nullptr) : QRTP_ERR_NO_OBJECT;
}

bool CVideoNALAggregator::Fits(const MediaDataRecord& record, uint32_t budget) const
{
    // With 300 pending bytes, 3 of overhead and a new unit of 200, the STAP-A would take 505
    // bytes. The 64-bit sum cannot wrap.
    return uint64_t{m_pendingNalBytes} + m_pendingOverheadBytes + record.size + h264::kStapASizeFieldSize <= budget;
}

Result CVideoNALAggregator::TrySendWithAggregation(const MediaDataRecord& record, ISingleTimeAggregationAOperator* op,
                                                   uint32_t budget)
{
    if (op == nullptr)
        return PassOn(record, 0);
    if (!m_pending.empty()) {
        if (Fits(record, budget) && IsSameFrameAndLayer(m_pending.front().Record(), record)) {
            m_pending.emplace_back(record);
            m_pendingNalBytes += record.size;
            m_pendingOverheadBytes += h264::kStapASizeFieldSize;
            // The marker ends the frame, so nothing more could join and the group goes out at
            // once.
            return record.marker ? Aggregate(op, budget) : QRTP_ERR_NOERR;
        }
        // The group ends here; what its flush gives is not this record's result.
        Aggregate(op, budget);
    }
    return StartGroupOrSend(record, budget);
}

Result CVideoNALAggregator::StartGroupOrSend(const MediaDataRecord& record, uint32_t budget)
{
    QRTP_ASSERT_RETURN(m_pending.empty(), QRTP_ERR_INVALID_PARAM);
    // A unit larger than two thirds of the budget leaves too little room to share a packet.
    const uint64_t largestToHold = uint64_t{budget} * 2 / 3;
    // With a budget of 1200, a unit of 801 bytes goes out alone. So does one with the marker, as
    // no later unit of its frame could join it.
    if (record.size > largestToHold || record.marker)
        return PassOn(record, 0);
    m_pending.emplace_back(record);
    m_pendingNalBytes = record.size;
    m_pendingOverheadBytes = h264::kStapAHeaderSize + h264::kStapASizeFieldSize;
    return QRTP_ERR_NOERR;
}

Result CVideoNALAggregator::Aggregate(ISingleTimeAggregationAOperator* op, uint32_t budget)
{
    // A lone unit goes out as it is, without the 3 bytes a STAP-A would add. It is cleared only
    // after the sink returns, because the record lives in the pending list.
    if (m_pending.size() == 1) {
        const Result result = PassOn(m_pending.front().Record(), 0);
        ClearPending();
        return result;
    }

    CMediaDataHolder stapA;
    // The fields come from the newest record, the only one in a group that can have the marker.
    CopyFieldsTo(m_pending.back().Record(), stapA);
    // The group may have been gathered under a larger budget than this call's, so the block takes
    // the larger of the two sizes.
    const uint32_t blockSize = std::max(m_pendingNalBytes + m_pendingOverheadBytes, budget);
    CCmDataBlockPtr block = CCmDataBlock::Create(blockSize);
    m_nals.clear();
    for (const CMediaDataHolder& pending : m_pending) {
        const MediaDataRecord& nal = pending.Record();
        // The operator only reads its input units.
        m_nals.push_back({nal.size, nal.size, const_cast<uint8_t*>(nal.data)});
    }
    uint8_t* const output = block->GetBasePtr();
    uint32_t length = blockSize;
    const Result aggregated = op->AggregateSTAPA(m_nals.data(), static_cast<uint32_t>(m_nals.size()), output, length);
    Result result = QRTP_ERR_NOERR;
    if (aggregated == QRTP_ERR_NOERR) {
        stapA.SetContent(std::move(block), output, length);
        result = PassOn(stapA.Record(), 1);
    } else {
        QRTP_WARN_EVERY(kAggregateTracePeriod, "CNALAggregator::Aggregate: Failed to aggregate NALs, NAL count = "
                                                   << m_pending.size() << ", err: " << aggregated);
        // Units that could not be joined still go out one by one, in order; the result is that of
        // the last one.
        for (const CMediaDataHolder& pending : m_pending)
            result = PassOn(pending.Record(), 0);
    }
    ClearPending();
    return result;
}

void CVideoNALAggregator::ClearPending()
{
    m_pending.clear();
    m_pendingNalBytes = 0;
    m_pendingOverheadBytes = 0;
}

} // namespace qrtp
