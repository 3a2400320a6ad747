/*
 * Gives pacing tests a scriptable session and a source of ready-made frames. A test sets the
 * public fields and fills the two packet queues, hands the context to the code under test, then
 * reads back which sizes left the queues and what was reported. Waiting packets are bare numbers,
 * so a send just moves a size from a queue to the matching list of sent sizes. Frames, by
 * contrast, are real frame units drawn from pools that are set up with zero packet overhead, so
 * byte budgets can be worked out by hand.
 */
#pragma once

#include "send/pacing_context.h"
#include "video/frame_unit_context.h"
#include "video/video_units.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qrtp::test {

/// Packets add nothing to their payloads, so a packet's length is its payload's.
struct NoOverhead : IFrameUnitContext {
    uint32_t GetPacketOverhead() const override { return 0; }
};

/// A session as pacing sees it: settings to set, statistics to read, and queues of waiting RTX and FEC packets, each
/// given by its size, whose sends it records.
class CFakePacingContext : public IPacingContext {
public:
    uint32_t SessionType() const override { return sessionType; }
    bool IsObservingDowngrade() const override { return observingDowngrade; }
    uint16_t MaxPacketSize() const override { return maxPacketSize; }
    bool TolerateBurst() const override { return tolerateBurst; }
    bool RateDiscountEnabled() const override { return rateDiscountEnabled; }
    float StreamRateDiscount() const override { return streamRateDiscount; }
    bool RtpHeaderFlag() const override { return true; }
    bool BandwidthShareEnabled() const override { return bandwidthShare; }
    void SetReduceTo180p(bool reduce) override { reduceTo180p = reduce; }
    bool PaddingToProbeEnabled() const override { return paddingToProbe; }
    uint32_t FecProbingSsrc() const override { return fecProbingSsrc; }
    bool CleanOverlappedStreams() const override { return cleanOverlapped; }
    std::shared_ptr<CSmoothSendingScheduler> Scheduler() const override { return scheduler; }

    // The newest report overwrites maxBufferedMs, while dropped frames add up: reports of 40 ms
    // with 1 drop and then 20 ms with 2 drops leave 20 and 3. The ssrc is not kept, so reports for
    // several streams mix.
    void ReportSendBuffer(uint32_t /*ssrc*/, uint32_t bufferedMs, uint32_t droppedFrames) override
    {
        maxBufferedMs = bufferedMs;
        droppedFramesReported += droppedFrames;
    }
    void ReportDidSendBuffer(CVideoDidStreamSendStats& /*stats*/, uint32_t /*bufferedMs*/,
                             uint32_t /*droppedFrames*/) override
    {}
    void AddSendingControlDrop(CVideoDidStreamSendStats& /*stats*/) override { ++sendingControlDrops; }

    bool HasRtxEncoder() const override { return hasRtx; }
    // A result of 0 means that nothing waits, so a test must not queue a packet of size 0: it
    // would look like an empty queue.
    uint32_t GetNextRtxPacketSize() override { return rtxQueue.empty() ? 0 : rtxQueue.front(); }
    int32_t SendNextRtxPacket(bool markForProbing) override
    {
        // The mark is stored before the queue is looked at, so a call on an empty queue adds a
        // mark but no entry in rtxSent. The two lists line up by index only while sends find a
        // packet waiting.
        rtxProbeMarks.push_back(markForProbing);
        return Pop(rtxQueue, rtxSent);
    }
    uint32_t GetRtxPacketCount() override { return static_cast<uint32_t>(rtxQueue.size()); }
    void ClearAllRtxPackets() override { rtxQueue.clear(); }
    /// Queues probingRtxCopies copies of probingRtxBytes, whatever the budget.
    void GenerateRtxForProbing(uint32_t tokens) override
    {
        rtxProbingBudgets.push_back(tokens);
        // The copies go behind whatever already waits. With 3 copies of 1000 bytes the queue grows
        // by 3000 bytes even if the budget was 500; with the default of 0 copies it stays as it
        // was.
        rtxQueue.insert(rtxQueue.end(), probingRtxCopies, probingRtxBytes);
    }
    bool IsRtxDowngrading() override { return false; }
    void ClearRtxHistory(uint32_t /*ssrc*/) override {}

    bool HasFecEncoder() const override { return hasFec; }
    uint32_t GetNextFecPacketSize() override { return fecQueue.empty() ? 0 : fecQueue.front(); }
    int32_t SendNextFecPacket() override { return Pop(fecQueue, fecSent); }
    uint32_t GetFecPacketCount() override { return static_cast<uint32_t>(fecQueue.size()); }
    void ClearAllFecPackets() override { fecQueue.clear(); }
    // Works from lastFecLength alone and leaves fecQueue and fecSent untouched, so probing packets
    // are checked through probingFecSent. A length of 0 is returned but not recorded.
    int32_t GenerateProbingFecPacket() override
    {
        if (lastFecLength != 0)
            probingFecSent.push_back(lastFecLength);
        return static_cast<int32_t>(lastFecLength);
    }
    uint32_t GetLastFecPacketLength() override { return lastFecLength; }
    void SetFecProbingAllowance(uint32_t bytes) override { fecProbingAllowance = bytes; }
    void DropCachedFecSources(uint32_t /*ssrc*/) override {}

    // The getters read these fields at the time of the call, so a test can change a setting
    // between two pacing steps.
    uint32_t sessionType = PACED_SESSION_VIDEO;
    bool observingDowngrade = false;
    uint16_t maxPacketSize = 1200;
    bool tolerateBurst = false;
    bool rateDiscountEnabled = false;
    float streamRateDiscount = 1.0F;
    bool bandwidthShare = false;
    bool reduceTo180p = false;
    bool paddingToProbe = false;
    uint32_t fecProbingSsrc = 0;
    bool cleanOverlapped = false;
    // Null until a test assigns one.
    std::shared_ptr<CSmoothSendingScheduler> scheduler;
    uint32_t maxBufferedMs = 0;
    uint32_t droppedFramesReported = 0;
    uint32_t sendingControlDrops = 0;
    bool hasRtx = true;
    bool hasFec = true;
    std::deque<uint32_t> rtxQueue;
    std::deque<uint32_t> fecQueue;
    /// The sizes sent, in order.
    std::vector<uint32_t> rtxSent;
    /// The probe marking of each RTX packet sent, and the budget of each request for probing copies.
    std::vector<bool> rtxProbeMarks;
    std::vector<uint32_t> rtxProbingBudgets;
    uint32_t probingRtxCopies = 0;
    uint32_t probingRtxBytes = 1000;
    std::vector<uint32_t> fecSent;
    uint32_t fecProbingAllowance = 0;
    /// 0 for no FEC packet yet, which leaves nothing to probe with.
    uint32_t lastFecLength = 0;
    std::vector<uint32_t> probingFecSent;

private:
    // Takes the oldest size off the queue, notes it as sent and returns it as the byte count. An
    // empty queue gives 0 and records nothing, so a send that found no packet leaves no trace in
    // the sent list.
    static int32_t Pop(std::deque<uint32_t>& queue, std::vector<uint32_t>& sent)
    {
        if (queue.empty())
            return 0;
        const uint32_t size = queue.front();
        queue.pop_front();
        sent.push_back(size);
        return static_cast<int32_t>(size);
    }
};

struct FrameShape {
    uint32_t ssrc = 0x1000;
    uint8_t priority = 0;
    bool keyFrame = false;
    uint32_t captureTickMs = 0;
    uint32_t packets = 1;
    uint32_t packetBytes = 1000;
    uint32_t channelId = 1;
};

/// Frames whose packets cost exactly their payload.
class CFrameFactory {
public:
    // Builds one data unit split into equal, already filled packets. A shape of 3 packets of 1000
    // bytes gives a media size of 3000 and three fragments of 1000.
    Pooled<CFrameUnit> Make(const FrameShape& shape, uint32_t openTickMs = 0)
    {
        Pooled<CFrameUnit> frame = pools.GetFrameUnit();
        frame->SetStreamInfo(shape.ssrc, 90000, openTickMs);
        FrameUnitMediaInfo& info = frame->MediaInfo();
        info.tid = shape.priority;
        info.keyFrame = shape.keyFrame ? 1 : 0;
        info.captureTick = shape.captureTickMs;
        // 90 timestamp units per millisecond match the 90000 clock rate passed above: a capture
        // tick of 20 becomes 1800.
        info.rtpTimestamp = shape.captureTickMs * 90;
        info.channelId = shape.channelId;
        CVideoDataUnit* dataUnit = frame->AddDataUnit();
        dataUnit->SetMediaSize(shape.packets * shape.packetBytes);
        // Advancing the write pointer makes the payload count as written. The bytes themselves are
        // not filled in, so tests should rely on lengths and not on content.
        for (auto& fragment : dataUnit->AllocateFragments(shape.packets, shape.packetBytes, pools, true))
            fragment->GetPayloadBlock()->AdvanceTopLevelWritePtr(shape.packetBytes);
        return frame;
    }

    // Must stay declared before pools, which takes its address: members are built in this order
    // and destroyed in reverse, so the pools never outlive it.
    NoOverhead overhead;
    CVideoUnitPools pools{&overhead};
};

} // namespace qrtp::test
