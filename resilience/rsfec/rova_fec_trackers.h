#pragma once

#include "resilience/feedback.h"
#include "resilience/log.h"

#include <array>
#include <cstdint>
#include <list>
#include <vector>

namespace rova {

/// Received sequence numbers of one stream over a report period.
struct SeqRangeStats {
    uint32_t ssrc = 0;
    /// Since the stream began.
    uint32_t totalReceived = 0;
    uint16_t base = 0;
    uint16_t highest = 0;
    /// After a jump, the number that confirms it.
    uint16_t expectedNext = 0;
    bool hasExpectedNext = false;
    bool started = false;
    uint32_t periodReceived = 0;
    /// Numbers of the sequence cycles completed in the period.
    uint32_t periodSpan = 0;

    void Update(uint16_t seq);
    uint32_t ExpectedInPeriod() const;
    void StartPeriod();
};

/// Measures how well FEC protects a stream, for the feedback report to its sender: the loss of each source block
/// before and after recovery, a histogram of the packets that blocks lost, and the loss of the repair packets.
///
/// Lives inside its recovery decoder, which serialises every call; times are millisecond ticks.
class SourceBlockTracker : public CLogPrefix {
public:
    /// Blocks kept until they are accounted for.
    static constexpr uint16_t kDefaultBlockCapacity = 8;
    static constexpr uint16_t kBlockCapacityWithExpiration = 32;
    static constexpr size_t kMaxSsrcs = 128;
    static constexpr size_t kBurstHistogramSize = 64;
    /// Packets that a period needs, of both kinds, before it is reported.
    static constexpr uint32_t kMinExpectedPackets = 50;
    static constexpr uint32_t kMinExpectedFecPackets = 50;

    SourceBlockTracker();

    /// Keeps more blocks, and judges them by age rather than by block number.
    void SetExpiration(uint32_t ms);

    /// A repair packet of the block arrived. True when the block is new.
    bool addRepair(uint16_t blockNumber, uint8_t sourceSymbols, uint8_t repairSymbols, uint8_t expectedPackets,
                   uint32_t nowMs);
    /// A source packet of the block arrived, carried in one symbol or two. False when the block is not kept.
    bool addSource(uint16_t blockNumber, uint8_t symbols);
    /// The block's packets of an SSRC that was never received do not count as lost.
    void reduceNumExpected(uint16_t blockNumber, uint8_t count);
    /// Accounts for every block that is due. True when one of them lost packets.
    bool checkBlock(uint16_t blockNumber, uint32_t nowMs);

    /// False when the SSRC is listed already. The SSRC used longest ago leaves when the list is full.
    bool addSsrc(uint32_t ssrc);
    /// False when the SSRC is not listed.
    bool countMedia(uint32_t ssrc, uint16_t seq);
    /// Media packets received of the SSRC, 0 when it is not listed.
    uint32_t getReceived(uint32_t ssrc) const;
    void countFec(uint16_t seq);

    /// Fills the report and starts a new period; false, changing nothing, while the period has too few packets.
    bool report(FecFeedbackReport& out);

private:
    struct SourceBlockRecord {
        bool recovered = false;
        bool reported = false;
        uint16_t block_number = 0;
        uint8_t num_source_symbols = 0;
        uint8_t num_repair_symbols = 0;
        uint8_t recv_src = 0;
        uint8_t recv_fec = 0;
        uint8_t received_packets = 0;
        uint8_t expected_packets = 0;
        uint8_t burst = 0;
        uint32_t timeMs = 0;

        /// Lost source packets and lost repair packets.
        int32_t Burst() const;
        bool IsComplete(bool withExpiration) const;
    };

    SourceBlockRecord* Find(uint16_t blockNumber);
    size_t SlotOf(const SourceBlockRecord& record) const;
    SourceBlockRecord& At(size_t position) { return m_blocks[(m_head + position) % m_blocks.size()]; }
    bool IsDue(const SourceBlockRecord& record, uint16_t checkedBlock, uint32_t nowMs) const;
    bool accountForBurst(SourceBlockRecord& record, uint32_t nowMs);
    void Resize(uint16_t capacity);
    std::list<SeqRangeStats>::iterator FindSsrc(uint32_t ssrc);

    uint32_t m_fecSsrc = 0;
    std::array<uint32_t, kBurstHistogramSize> m_burstHistogram{};
    uint8_t m_maxBurst = 0;
    uint32_t m_receivedBeforeFec = 0;
    uint32_t m_receivedAfterFec = 0;
    uint32_t m_expectedTotal = 0;
    std::vector<SourceBlockRecord> m_blocks;
    uint16_t m_head = 0;
    uint16_t m_count = 0;
    uint16_t m_unreportedElements = 0;
    uint32_t m_unreportedThreshold = 2;
    uint32_t m_expirationMs = 0;
    SeqRangeStats m_fecStats;
    /// Most recently used first.
    std::list<SeqRangeStats> m_ssrcs;
};

} // namespace rova
