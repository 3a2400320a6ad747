#pragma once

#include <cstdint>
#include <vector>

namespace qrtp {

/// Turns the sequence numbers of received packets into one verdict per number, received or lost, through OnPacket.
/// Packets that come ahead of the expected number wait in a small cache (the reorder window); a gap is declared lost
/// only when the cache is full and yet another packet ahead of it arrives. A lost packet gets the time at which it
/// would have come, extrapolated from the newest packet with a smoothed time per sequence step.
///
/// Times are whatever unit the caller passes (the receive paths pass millisecond ticks). No lock: its owner serialises
/// every call. Nothing allocates after construction.
class CLossDetection {
public:
    explicit CLossDetection(uint32_t reorderWindow);
    virtual ~CLossDetection() = default;
    CLossDetection(const CLossDetection&) = delete;
    CLossDetection& operator=(const CLossDetection&) = delete;

    /// One received packet. Calls OnPacket zero or more times before it returns.
    void NotifyPacketRecv(uint32_t time, uint16_t seq);
    /// The next packet is taken as the first one again. The estimator keeps what it learnt.
    void Reset();

    uint16_t ExpectedSeq() const { return m_seqExpct; }

protected:
    /// One verdict. For a lost packet `time` is the estimate.
    virtual void OnPacket(bool lost, uint32_t time, uint16_t seq) = 0;

    /// In order, every verdict comes in sequence order; otherwise received packets are reported as they arrive.
    void SetInOrder(bool inOrder) { m_inOrder = inOrder; }

private:
    struct CachedPacket {
        uint16_t seq = 0;
        uint32_t time = 0;
    };

    void CacheSeq(uint32_t time, uint16_t seq);
    void UpdateCache(uint32_t time, uint16_t seq);
    void UpdateEstimatorK(uint32_t time, uint16_t seq);
    /// Drops the full cache's gap before its oldest entry, or before `seq` when that comes first; `seq` then fills it.
    void DeclareGapLost(uint32_t time, uint16_t seq);
    uint32_t EstimateTime(uint16_t seq) const;
    void ReportInOrder(uint32_t time, uint16_t seq);

    bool m_firstPacket = true;
    bool m_inOrder = false;
    uint16_t m_seqExpct = 0;
    std::vector<CachedPacket> m_cache;
    uint32_t m_cacheSize;
    uint32_t m_cachedCnt = 0;
    uint16_t m_referenceSeq = 0;
    uint32_t m_referenceTime = 0;
    /// Time per sequence step.
    float m_k = 0;
};

} // namespace qrtp
