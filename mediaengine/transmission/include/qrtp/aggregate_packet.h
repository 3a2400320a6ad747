#pragma once

#include "qrtp/result.h"
#include "util/export.h"
#include "util/message_block.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qrtp {

/// Up to seven whole RTP packets, or other byte strings, in one datagram behind an aggregation header of their own:
///
///     byte 0   version (2 bits), packet count n (3), authentication flag, payload-mapping flag M, CSI count bit 2
///     byte 1   CSI count bits 1-0, then zeros;  byte 2 reserved
///     2n bytes the packets' lengths, 4c bytes the active streams' CSIs, n payload-mapping bytes when M is set,
///              then the packets
///
/// Offered to the engine. One thread at a time uses an aggregate.
class QRTP_API CRTPAggregatePacket {
public:
    static constexpr uint8_t kMaxPackets = 7;
    static constexpr uint8_t kMaxActiveStreams = 7;
    static constexpr uint8_t kMaxPayloadMappings = 7;
    /// What a packet's 16-bit length can say.
    static constexpr uint32_t kMaxPacketBytes = 0xFFFF;

    CRTPAggregatePacket() = default;
    CRTPAggregatePacket(const CRTPAggregatePacket&) = delete;
    CRTPAggregatePacket& operator=(const CRTPAggregatePacket&) = delete;
    virtual ~CRTPAggregatePacket();

    /// Keeps a duplicate of the block's readable bytes; QRTP_ERR_INVALID_PARAM above 65535 bytes.
    Result AddAggregatePacket(const CCmMessageBlock& packet);
    Result AddActiveStreamCSI(uint32_t csi);
    /// The payload type of the packet of the same place; the first one sets the mapping flag.
    Result AddPayloadMapping(uint8_t payloadType);
    void SetAuthenticationFlag() { m_authentication = 1; }
    bool HasAuthenticationFlag() const { return m_authentication == 1; }
    uint8_t GetVersion() const { return m_version; }

    const std::vector<uint32_t>& GetActiveSteamCSIList() const { return m_activeStreams; }
    const std::vector<uint8_t>& GetPayloadMapping() const { return m_payloadMapping; }
    const std::vector<CCmMessageBlockPtr>& GetAggregatePacketList() const { return m_packets; }

    /// Version 2, a packet at least, and one mapping byte for each packet when the flag is set.
    bool IsValid() const;
    /// 0 when not valid.
    uint32_t CalcPacketLength() const;
    /// Into fresh storage, or into the first bytes of what a block holds. Packets whose bytes lie in the target, as
    /// after an Unpack of that block, first move to a copy of their own: the list keeps the same blocks, with the same
    /// bytes.
    Result Pack(CCmMessageBlock& target);
    /// Replaces the content with what `source` holds, or changes nothing when it fails. The packets then share
    /// `source`'s bytes.
    Result Unpack(const CCmMessageBlock& source);

private:
    void DetachPacketsFrom(std::span<const uint8_t> out);

    uint8_t m_version = 2;
    uint8_t m_packetCount = 0;
    uint8_t m_authentication = 0;
    uint8_t m_mappingFlag = 0;
    uint8_t m_activeStreamCount = 0;
    std::vector<uint8_t> m_payloadMapping;
    std::vector<uint32_t> m_activeStreams;
    std::vector<CCmMessageBlockPtr> m_packets;
    CCmMessageBlockPtr m_unpacked;
};

} // namespace qrtp
