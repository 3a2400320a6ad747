#pragma once

#include "packet/rtp_packet_ptr.h"
#include "qrtp/media_data.h"

#include <cstdint>
#include <memory>
#include <span>

namespace qrtp {

/// Bytes that a received unit owns: a rebuilt or copied NAL unit, or an OBU.
using VideoUnitBuffer = std::unique_ptr<uint8_t[]>;

/// Where a received unit came from.
struct VideoUnitOrigin {
    /// Of its packet, or of the first packet of an FU-A run.
    uint16_t sequence = 0;
    /// The packets it was built from.
    uint16_t packetCount = 1;
    /// It ends its frame by the RTP marker bit.
    bool marker = false;
};

/// One received NAL unit or OBU on its way to the video stream. It keeps the packet that it came from: a view into
/// that packet needs no copy, and the packet goes back to its pool with the last unit that refers to it.
class CVideoUnit {
public:
    /// A view of bytes that lie in `packet`, which the unit owns.
    CVideoUnit(const VideoUnitOrigin& origin, std::span<const uint8_t> view, RTPPacketPtr packet);
    /// Bytes of its own, and the packet that it owns.
    CVideoUnit(const VideoUnitOrigin& origin, VideoUnitBuffer buffer, uint32_t length, RTPPacketPtr packet);
    /// Bytes of its own, and a packet that it shares with the other units of that packet.
    CVideoUnit(const VideoUnitOrigin& origin, VideoUnitBuffer buffer, uint32_t length, SharedRTPPacketPtr packet);

    uint16_t GetSequence() const { return m_origin.sequence; }
    uint16_t GetPacketCount() const { return m_origin.packetCount; }
    bool HasMarker() const { return m_origin.marker; }
    const uint8_t* GetData() const { return m_data; }
    uint32_t GetLength() const { return m_length; }
    std::span<const uint8_t> Bytes() const { return {m_data, m_length}; }
    /// Null for a view into the packet.
    const uint8_t* GetOwnedBuffer() const { return m_buffer.get(); }
    /// The packet, whichever reference holds it.
    const CRTPPacket* GetPacket() const;
    const SharedRTPPacketPtr& GetSharedPacket() const { return m_sharedRefPacket; }
    FramePopCause GetPopCause() const { return m_popCause; }
    void SetPopCause(FramePopCause cause) { m_popCause = cause; }

private:
    VideoUnitOrigin m_origin;
    const uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    VideoUnitBuffer m_buffer;
    RTPPacketPtr m_uniqueRefPacket;
    SharedRTPPacketPtr m_sharedRefPacket;
    FramePopCause m_popCause = FRAME_POP_COMPLETE;
};

} // namespace qrtp
