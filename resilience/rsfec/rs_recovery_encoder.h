#pragma once

#include "resilience/fec_config.h"
#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/rsfec/fec_protection_agent.h"
#include "resilience/rsfec/fec_scheme.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "resilience/sequence.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace rova {

/// The send side of the Reed-Solomon FEC of one RTP session. Each media packet is copied into the source block of
/// its SSRC (or the one block of all SSRCs); when the protection agent closes the block, the encoder lists it in a
/// FEC header, splits packets that would not fit into a repair packet into two symbols, computes the repair symbols
/// and hands each repair packet (header, then symbol) to its owner, on the calling thread.
///
/// Thread-safe: one mutex guards everything. The send callback runs under it, so it must not call back into the
/// encoder; the statistics callback runs after it is released.
class CRovaRSRecoveryEncoder : public IFecConfigSink, public CLogPrefix {
public:
    /// (owner, repair packet, its length, packet counter, timestamp). The bytes are valid during the call only.
    using SendCallback = std::function<void(void* owner, const uint8_t* packet, uint64_t length, uint16_t packetCounter,
                                            uint32_t timestamp)>;
    using StatsCallback = std::function<void(void* owner, const FecEncoderStats& stats, uint32_t nowMs)>;

    /// Bytes of the longest media packet that is taken.
    static constexpr size_t kMaxMediaPacketSize = kMaxProtectedPacketSize;
    static constexpr uint16_t kDefaultMaxFecPacketSize = kMaxProtectedPacketSize;
    /// The timestamp of the repair packets advances by this for each block.
    static constexpr uint32_t kTimestampStep = 160;
    /// For RemoveSourcePackets: every packet.
    static constexpr uint32_t kAllPackets = UINT32_MAX;

    CRovaRSRecoveryEncoder(void* owner, SendCallback sendCallback, StatsCallback statsCallback, bool multiSsrc,
                           uint8_t fecVersion, uint16_t maxFecPacketSize = kDefaultMaxFecPacketSize,
                           uint16_t firstSourceBlockNumber = 0);
    ~CRovaRSRecoveryEncoder() override;
    CRovaRSRecoveryEncoder(const CRovaRSRecoveryEncoder&) = delete;
    CRovaRSRecoveryEncoder& operator=(const CRovaRSRecoveryEncoder&) = delete;

    /// Takes a copy of the packet into its block; its repair packets, if it closes the block, reach the send callback
    /// before this returns. False when the packet was not taken. `csi` is only logged.
    bool addMediaPacket(uint32_t ssrc, uint16_t seq, const uint8_t* data, uint64_t size, bool marker, uint32_t nowMs,
                        uint32_t csi);

    /// Limits the controller's repair count and block to the code, then hands the configuration to the agent.
    void OnFecConfigChange(const FecConfig& config, uint32_t nowMs) override;
    /// The header version of the blocks closed from now on.
    void SetFecVersion(uint8_t fecVersion);
    void SetLogPrefix(const std::string& prefix) override;

    /// With a gap of this many ms between two media packets the open blocks are dropped; 0 for no limit.
    void SetMaxCachedSrcInMs(uint32_t ms);
    /// Drops the oldest `count` packets of the SSRC's block; kAllPackets drops all.
    void RemoveSourcePackets(uint32_t ssrc, uint32_t count);
    /// Forgets the source packets of every open block, whose repair packets will then never be made.
    void DiscardOpenBlocks();

    void ConsumeProbingBudget(uint32_t bytes);
    void SetMaxProbeFecRate(uint32_t bps);
    void SetMaxAccumulativeBudgetInMs(uint32_t ms);
    void SetRtpHeaderSizeInByte(uint32_t bytes);
    void SetExternalBudgetCallback(CFecProtectionAgent::BudgetCallback callback);

    /// The configuration as the agent holds it.
    FecConfig GetFecConfig() const;

private:
    static constexpr size_t kSlotSize = MAX_PACKET_SIZE;
    static constexpr size_t kSlotsPerBuffer = kMaxSourceSymbols;

    struct SourcePacket {
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        bool fragmented = false;
        uint16_t length = 0;
        std::unique_ptr<std::array<uint8_t, kSlotSize>> data = std::make_unique<std::array<uint8_t, kSlotSize>>();
    };

    /// The open block of one SSRC, or of all.
    struct PacketBuffer {
        explicit PacketBuffer(uint32_t creator) : ssrc(creator) {}

        std::array<SourcePacket, kSlotsPerBuffer> packets;
        uint8_t count = 0;
        uint32_t ssrc;
        uint64_t longest = 0;

        std::span<SourcePacket> Block() { return {packets.data(), count}; }
    };

    /// What a block's source symbols turned out to be.
    struct SymbolWalk {
        uint32_t walked = 0;
        uint32_t symbols = 0;
        uint32_t extraFragments = 0;
    };

    PacketBuffer* FindBuffer(uint32_t ssrc);
    PacketBuffer& FindOrCreateBuffer(uint32_t ssrc);
    void ResetBlocks();
    void RemoveLocked(uint32_t ssrc, uint32_t count);
    void WarnIfUnprotected(uint32_t k, int32_t protectedCount, int32_t r, uint32_t maxR, uint32_t csi) const;

    uint32_t SendRepairPackets(PacketBuffer& buffer, int32_t r);
    void GenerateHeader(std::span<SourcePacket> packets, int32_t r);
    void FitIntoPacketSize(PacketBuffer& buffer, int32_t r);
    SymbolWalk CollectSymbols(PacketBuffer& buffer, int32_t r);
    void SendSymbols(uint32_t symbols, uint32_t repairs);

    mutable std::mutex m_mutex;
    const bool m_multiSsrc;
    const SendCallback m_sendCallback;
    const StatsCallback m_statsCallback;
    FecEncoderStats m_lastReportedStats;
    CFecProtectionAgent m_agent;
    CLatestTick m_latestTick;
    void* const m_owner;
    uint32_t m_repairCounter = 0;
    uint16_t m_sourceBlockNumber;
    const uint16_t m_maxFecPacketSize;
    bool m_fragmentToLargestHalf = true;
    uint32_t m_packetCounter;
    uint32_t m_fecTimestamp;
    CRsFecHeader m_header;
    std::vector<std::unique_ptr<PacketBuffer>> m_packetBuffers;
    FecSchemePtr m_fecScheme;
    std::array<std::array<uint8_t, MAX_PACKET_SIZE>, kMaxRepairSymbols> m_repairData{};
    std::array<FecSymbolDesc, kMaxRepairSymbols> m_repairSymbols{};
    std::array<FecSymbolDesc, kMaxSourceSymbols> m_sourceSymbols{};
    std::array<uint8_t, kMaxProtectedPacketSize> m_packet{};
    bool m_resetPending = false;
    uint32_t m_maxCachedSrcInMs = 0;
    uint32_t m_lastPacketTime = 0;
    std::set<uint32_t> m_blockSsrcs;
};

} // namespace rova
