#pragma once

#include "base/media_data_holder.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "video/h264_packetizer.h"

#include <cstdint>
#include <vector>

class CCmDataBlock;

namespace qrtp {

/// The video stream's side of an aggregator: it packetizes and queues what the aggregator passes on.
class IVideoUnitAggregationSink {
public:
    /// `aggregated` is 1 for a record that holds a STAP-A and 0 for one passed through; `extension` is the
    /// header-extension data of the payload, or null.
    virtual Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock* extension) = 0;
    virtual ~IVideoUnitAggregationSink() = default;
};

/// Takes a stream's NAL units or OBUs one record at a time and passes them on, some of them grouped into one payload.
class IVideoUnitAggregation {
public:
    /// `budget` is the stream's payload budget in bytes. Gives the sink's result for what this call passed on, and 0
    /// when the record was only held back.
    virtual Result TrySendWithAggregation(const MediaDataRecord& record, ISingleTimeAggregationAOperator* op,
                                          uint32_t budget) = 0;
    virtual ~IVideoUnitAggregation() = default;
};

/// Holds back consecutive small H.264 NAL units of one frame and layer and passes them on as one STAP-A that fits the
/// budget; everything else passes through. There is no timer: a group waits for the stream's next record, and one
/// that is pending when the aggregator goes is dropped. Used on the session's smooth-send thread only.
class CVideoNALAggregator final : public IVideoUnitAggregation {
public:
    explicit CVideoNALAggregator(IVideoUnitAggregationSink* sink) : m_sink(sink) {}
    CVideoNALAggregator(const CVideoNALAggregator&) = delete;
    CVideoNALAggregator& operator=(const CVideoNALAggregator&) = delete;
    ~CVideoNALAggregator() override { ClearPending(); }

    Result TrySendWithAggregation(const MediaDataRecord& record, ISingleTimeAggregationAOperator* op,
                                  uint32_t budget) override;
    /// Drops the group unsent.
    void ClearPending();
    size_t GetPendingCount() const { return m_pending.size(); }

    /// Whether two records may share a STAP-A: the same frame and layer, with the same tags of the engine's.
    static bool IsSameFrameAndLayer(const MediaDataRecord& a, const MediaDataRecord& b);

private:
    /// Passes the group on: a lone record as it is, several as one STAP-A.
    Result Aggregate(ISingleTimeAggregationAOperator* op, uint32_t budget);
    Result StartGroupOrSend(const MediaDataRecord& record, uint32_t budget);
    Result PassOn(const MediaDataRecord& record, uint8_t aggregated);
    bool Fits(const MediaDataRecord& record, uint32_t budget) const;

    IVideoUnitAggregationSink* m_sink;
    std::vector<CMediaDataHolder> m_pending;
    uint32_t m_pendingNalBytes = 0;
    /// The STAP-A header and a size field per pending record: with the NAL bytes, the length of the STAP-A.
    uint32_t m_pendingOverheadBytes = 0;
    std::vector<H264NALBuffer> m_nals;
};

} // namespace qrtp
