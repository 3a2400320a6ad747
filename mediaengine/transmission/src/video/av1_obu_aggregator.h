#pragma once

#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "util/data_block.h"
#include "video/av1_rtp_stream_writer.h"
#include "video/nal_aggregator.h"

#include <cstdint>

namespace qrtp {

/// The send side of AV1. It queues each OBU of a temporal unit, after the commands that describe the frame, into an
/// AV1 stream writer, and when the temporal unit's last OBU (the one whose record ends the frame) is queued it hands
/// the sink one payload record per RTP packet of at most the budget. Every payload carries the fields of that last
/// record, and only the one that ends the temporal unit carries the marker. The writer's block starts at 2 MiB and
/// doubles whenever an OBU finds no room. Used on the session's smooth-send thread only; no lock.
class CVideoOBUAggregator final : public IVideoUnitAggregation {
public:
    /// The largest block that the writer may grow to.
    static constexpr uint64_t kMaxWriterBlockSize = uint64_t{1} << 31;

    explicit CVideoOBUAggregator(IVideoUnitAggregationSink* sink) : m_sink(sink) {}
    CVideoOBUAggregator(const CVideoOBUAggregator&) = delete;
    CVideoOBUAggregator& operator=(const CVideoOBUAggregator&) = delete;
    ~CVideoOBUAggregator() override = default;

    /// `op` is not used. Gives 0, or QRTP_ERR_OUT_OF_MEMORY when no block could be had for the writer, or no larger
    /// one for this OBU, which is then left out.
    Result TrySendWithAggregation(const MediaDataRecord& record, ISingleTimeAggregationAOperator* op,
                                  uint32_t budget) override;

    /// The writer, null before the first OBU; what it says of the frame is that of the last command applied.
    const Av1RtpStreamWriter* GetWriter() const { return m_writer; }
    /// Bytes of the writer's block; 0 before the first OBU.
    uint32_t GetWriterBlockSize() const { return m_dataBlockForWriter ? m_dataBlockForWriter->GetLength() : 0; }

private:
    bool SetUpWriter();
    void QueueFrameCommands(const MediaDataRecord& record);
    Result QueueObu(const MediaDataRecord& record);
    /// Forks the writer into a block twice as large; false when there is none.
    bool GrowWriter();
    void Drain(const MediaDataRecord& last, uint32_t budget);

    IVideoUnitAggregationSink* m_sink;
    Av1RtpStreamWriter* m_writer = nullptr;
    CCmDataBlockPtr m_dataBlockForWriter;
    /// The next OBU begins a temporal unit, so the frame commands go first.
    bool m_newFrame = true;
};

} // namespace qrtp
