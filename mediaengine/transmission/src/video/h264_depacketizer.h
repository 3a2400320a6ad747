#pragma once

#include "packet/rtp_packet_ptr.h"
#include "video/h264_packetizer.h"
#include "video/recv_frame_manager.h"
#include "video/video_unit.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrtp {

/// Turns the packets of one received H.264 frame back into NAL units (RFC 6184, non-interleaved): a single NAL unit
/// stays a view into its packet, a STAP-A is split, an FU-A run is rebuilt once it is whole. What cannot be used is
/// dropped and reported. The video stream owns one and calls it on its receive path, one frame at a time, from the
/// receive thread or the reorder buffer's timer thread in turn.
class CH264Depacketizer {
public:
    /// Gets each unit of a frame in order; `last` is true for the frame's final one.
    using UnitCallback = std::function<void(CVideoUnit& unit, bool last)>;
    using DropCallback = std::function<void(uint32_t packetCount, PacketDropCause cause)>;

    CH264Depacketizer();

    void SetUnitCallback(UnitCallback callback) { m_unitCallback = std::move(callback); }
    void SetDropCallback(DropCallback callback) { m_dropCallback = std::move(callback); }

    /// Takes the packets of a frame, in sequence order, and collects its units. A run still open at the end of the
    /// frame is dropped.
    void HandleRecvFrame(FramePacketList& packets, FramePopCause popCause);
    /// Hands the collected units to the unit callback and destroys them.
    void FlushVideoUnits();
    /// Returns the packets of an open FU-A run without a report.
    void ClearFUPackets();
    void NotifyPacketDrop(uint32_t packetCount, PacketDropCause cause);

    const std::vector<CVideoUnit>& Units() const { return m_units; }

private:
    void HandleRTPPacket(RTPPacketPtr packet);
    void HandleSingleNALPacket(RTPPacketPtr packet);
    void HandleSTAPAPacket(RTPPacketPtr packet);
    void HandleFUPacket(RTPPacketPtr packet);
    void TryCompleteFU();
    void DefragmentFU();
    /// Drops an open FU-A run, reporting its packets.
    void InterruptFUMode();
    std::string FormatFUPacketMap() const;
    bool IsFUStart(const CRTPPacket& packet) const;
    bool IsFUEnd(const CRTPPacket& packet) const;
    void Queue(CVideoUnit unit);

    std::unique_ptr<CH264Packetizer> m_packetizationOp;
    UnitCallback m_unitCallback;
    DropCallback m_dropCallback;
    std::vector<RTPPacketPtr> m_FUPackets; ///< The FU-A run being collected.
    std::vector<CVideoUnit> m_units;
    std::vector<H264NALBuffer> m_scratch;
    std::vector<VideoUnitBuffer> m_scratchBuffers;
    /// Where the split writes an empty unit: nowhere.
    uint8_t m_emptyUnit = 0;
    FramePopCause m_popCause = FRAME_POP_COMPLETE;
    COverlapGuard m_guard;
};

} // namespace qrtp
