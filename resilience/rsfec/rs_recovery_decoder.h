#pragma once

#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/rsfec/fec_scheme.h"
#include "resilience/rsfec/rova_fec_trackers.h"
#include "resilience/rsfec/rs_fec_header_cache.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rova {

/// How a packet reached the decoder.
enum RecvType : uint32_t {
    RECV_ORDINARY = 0,
    /// Rebuilt by FEC itself; refused.
    RECOVERBYFEC = 1,
    RECV_BY_RTX = 2,
};

/// The receive side of the Reed-Solomon FEC of one FEC stream. It keeps the latest media and repair packets, learns
/// from the repair packets' headers which media packets form each source block, and as soon as a block has lost
/// packets but holds enough symbols, rebuilds them and hands each one, as the whole RTP packet that was lost, to its
/// owner. It also feeds the tracker from which the FEC feedback report is made.
///
/// Repair packets come from the network unauthenticated: every field is checked, and memory is fixed at
/// construction. Not thread-safe: the owner serialises every call, and the callbacks run inside receiveInd.
class CRovaRSRecoveryDecoder : public CLogPrefix {
public:
    /// (owner tag, rebuilt RTP packet, its length). The bytes are valid during the call only.
    using RecoveredCallback = std::function<void(uint64_t ownerTag, const uint8_t* packet, uint64_t length)>;
    /// (owner tag, FEC SSRC, first and last sequence number of the block's repair packets).
    using BlockDoneCallback = std::function<void(uint64_t ownerTag, uint32_t fecSsrc, uint16_t first, uint16_t last)>;

    static constexpr size_t MAX_ROVA_DATA_BUFFER_SIZE = MAX_PACKET_SIZE;
    static constexpr size_t kMaxMediaPacketSize = kMaxProtectedPacketSize;
    static constexpr size_t kMaxRepairSymbolSize = kMaxProtectedPacketSize + kLengthFieldSize;
    static constexpr size_t kRingSize = 256;
    static constexpr size_t kMaxSequenceGuards = 128;
    /// Repair packets older than this are dropped before a block is counted.
    static constexpr uint32_t kStaleRepairMs = 3000;

    CRovaRSRecoveryDecoder(uint64_t ownerTag, RecoveredCallback recovered, uint8_t maxVersion);
    ~CRovaRSRecoveryDecoder() override;
    CRovaRSRecoveryDecoder(const CRovaRSRecoveryDecoder&) = delete;
    CRovaRSRecoveryDecoder& operator=(const CRovaRSRecoveryDecoder&) = delete;

    void SetLogPrefix(const std::string& prefix) override;
    void SetFecExpiration(uint32_t ms);
    void SetBlockDoneCallback(BlockDoneCallback callback) { m_blockDone = std::move(callback); }
    /// Whether media must lie near the sequence numbers already seen, and repair packets near those of their media.
    void SetCheckMediaSequence(bool on) { m_checkMediaSequence = on; }

    /// A repair packet (its RTP payload, with the SSRC and sequence number of the repair packet) or a media packet
    /// (the whole RTP packet). True when it completed the recovery of a block.
    bool receiveInd(uint32_t ssrc, uint16_t seq, const uint8_t* buffer, uint64_t length, bool isFec, uint32_t nowMs,
                    uint32_t recvType);
    /// The FEC feedback report of the period that ends now; false while there is too little to report.
    bool report(FecFeedbackReport& out);

private:
    static constexpr uint32_t kDryRunPeriod = 1000;
    static constexpr uint16_t kNoBlock = 0xFFFF;

    struct RovaMediaSlot {
        uint8_t* data = nullptr;
        uint16_t length = 0;
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint16_t block = 0;
        bool assigned = false;

        bool InUse() const { return length != 0; }
        void Clear() { length = 0, ssrc = 0, seq = 0; }
    };

    struct RovaFecSlot {
        uint8_t* data = nullptr;
        uint16_t length = 0;
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        /// Null when the slot is empty.
        BlockHeaderPtr header;
        uint8_t symbolIndex = 0;
        uint32_t arrivalMs = 0;

        bool InUse() const { return header != nullptr; }
        uint16_t Block() const { return header->GetSourceBlockNumber(); }
    };

    /// A repair packet's view of its block.
    struct RepairRef {
        BlockHeaderPtr header;
        uint8_t symbolIndex = 0;
        uint16_t headerLength = 0;
    };

    struct SequenceGuard {
        uint32_t ssrc = 0;
        SeqRangeGuard guard;
    };

    bool ReceiveRepair(uint32_t ssrc, uint16_t seq, std::span<const uint8_t> packet, uint32_t nowMs);
    bool ReceiveMedia(uint32_t ssrc, uint16_t seq, std::span<const uint8_t> packet, uint32_t nowMs, uint32_t recvType);
    std::optional<RepairRef> validateFecPacket(std::span<const uint8_t> packet);
    bool IsNearMedia(const CRsFecHeader& header);
    SequenceGuard& GuardOf(uint32_t ssrc);
    void CountNewSsrcs(const CRsFecHeader& header);
    bool HoldsRepairSymbol(uint16_t block, uint8_t symbolIndex) const;
    bool HoldsMedia(uint32_t ssrc, uint16_t seq) const;

    bool recover(const RepairRef& repair, uint32_t ssrc, uint16_t seq, uint32_t nowMs);
    bool checkBlockRecovery(const RepairRef& repair, uint32_t ssrc, uint16_t seq, uint32_t nowMs);
    void CheckDryRun(const CRsFecHeader& header, uint32_t sourceCount, uint32_t fecCount);
    uint32_t CountSourceSymbols(const CRsFecHeader& header);
    uint32_t CountRepairSymbols(uint16_t block) const;
    bool DeliverRecovered(const CRsFecHeader& header, size_t missing);
    int32_t doRsRecovery(const CRsFecHeader& header, std::optional<size_t> excludedSlot);
    void doDryRun(const CRsFecHeader& header, size_t slot);
    void unRecoveredPackets(const CRsFecHeader& header, uint32_t nowMs);
    void clearFecPackets(const CRsFecHeader& header, uint32_t nowMs);
    void ClearStaleRepairs(uint32_t nowMs);
    void clearUsedSrcPackets();
    void SendBlockDone(const RepairRef& repair, uint32_t ssrc, uint16_t seq) const;
    void RememberDone(const BlockHeaderPtr& header);
    bool IsDone(uint16_t block) const;
    std::optional<size_t> FindMediaSlot(uint32_t ssrc, uint16_t seq) const;
    bool IsRepairDue(const RovaFecSlot& slot, uint16_t block, uint32_t nowMs) const;

    /// The ring positions from the oldest to the newest.
    template <typename Slot, typename Visit>
    static void ForEachOldestFirst(std::array<Slot, kRingSize>& ring, size_t next, Visit&& visit);

    const uint64_t m_ownerTag;
    const RecoveredCallback m_recovered;
    BlockDoneCallback m_blockDone;
    const uint8_t m_version;
    uint16_t m_lastReportedUnrecovered = kNoBlock;

    static constexpr size_t kStorageSize = (2 * kRingSize + kMaxSourceSymbols) * MAX_ROVA_DATA_BUFFER_SIZE;

    /// The buffers of both rings and of the outputs.
    std::unique_ptr<uint8_t[]> m_storage;
    std::array<RovaMediaSlot, kRingSize> m_media;
    size_t m_mediaNext = 0;
    /// How many media slots in use hold a sequence number of each bucket, so that a packet whose bucket is empty,
    /// as a new one nearly always is, is known to be absent without a look at every slot.
    static constexpr size_t kSeqBuckets = 1024;
    std::array<uint16_t, kSeqBuckets> m_mediaInBucket{};
    static size_t BucketOf(uint16_t seq) { return seq % kSeqBuckets; }
    /// Marks a slot's number as held by one slot more or one less; a slot not in use holds none.
    void CountMediaSlot(const RovaMediaSlot& slot, bool held);
    std::array<RovaFecSlot, kRingSize> m_fec;
    size_t m_fecNext = 0;

    BlockHeaderPtr m_currentBlock;
    std::vector<BlockHeaderPtr> m_doneBlocks;
    size_t m_doneCapacity = 5;
    size_t m_doneNext = 0;

    bool m_dryRunVerified = false;
    bool m_dryRunPending = false;
    uint32_t m_dryRunCountdown = kDryRunPeriod;
    std::optional<uint16_t> m_notDryRunBlock;

    uint32_t m_sourceSymbolsFound = 0;
    FecSchemePtr m_fecScheme;
    std::array<FecSymbolDesc, MAX_BLOCK_SIZE_N> m_inputs{};
    std::array<FecSymbolDesc, kMaxSourceSymbols> m_outputs{};
    std::array<uint8_t, kMaxMediaPacketSize> m_joined{};

    RsFecHeaderCache m_headerCache;
    std::vector<SequenceGuard> m_sequenceGuards;
    bool m_checkMediaSequence = true;
    uint32_t m_expirationMs = 0;
    SourceBlockTracker m_tracker;
};

} // namespace rova
