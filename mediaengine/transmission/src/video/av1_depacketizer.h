#pragma once

#include "util/data_block.h"
#include "video/av1_rtp_stream_reader.h"
#include "video/recv_frame_manager.h"
#include "video/video_unit.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qrtp {

/// Turns one received AV1 frame, as the frame manager hands it on, into the OBUs of its temporal unit: it feeds the
/// packets to an AV1 stream reader with their dependency descriptors and wraps each finished OBU in a unit of its own
/// bytes. When anything went wrong on the way the whole temporal unit is dropped. The reader's block starts at 2 MiB
/// and doubles, up to 64 MiB, when a packet finds no room. The video stream owns one and calls it on its receive
/// path, one frame at a time, from the receive thread or the reorder buffer's timer thread in turn.
class CAV1Depacketizer {
public:
    /// Gets each unit of a temporal unit in order; `last` is true for the final one.
    using UnitCallback = std::function<void(CVideoUnit& unit, bool last)>;

    /// A reader never grows beyond this, however many record heads a peer's packets ask for.
    static constexpr uint64_t kMaxReaderBlockSize = uint64_t{64} << 20;

    CAV1Depacketizer() = default;
    CAV1Depacketizer(const CAV1Depacketizer&) = delete;
    CAV1Depacketizer& operator=(const CAV1Depacketizer&) = delete;
    ~CAV1Depacketizer() = default;

    /// Takes the packets of a frame, in sequence order, and collects its units. `extensionId` is the header
    /// extension that carries the dependency descriptor; `popCause` the reason the frame was handed on, and a frame
    /// handed on incomplete is left alone. The first packet moves into a reference that the units share.
    void HandleRecvFrame(FramePacketList& packets, uint8_t extensionId, uint32_t popCause);
    /// Hands the collected units to the output callback and destroys them.
    void FlushVideoUnits();

    void SetOutputCallback(UnitCallback callback) { m_outputCallback = std::move(callback); }
    std::vector<CVideoUnit>& Units() { return m_units; }
    const std::vector<CVideoUnit>& Units() const { return m_units; }
    /// Bytes of the reader's block; 0 before the first frame.
    uint32_t GetReaderBlockSize() const { return m_dataBlockForReader ? m_dataBlockForReader->GetLength() : 0; }

private:
    bool SetUpReader();
    /// Adds one packet, growing the reader as needed; gives the reader's result.
    int32_t AddPacket(const CRTPPacket& packet, uint8_t extensionId);
    /// Forks the reader into a block twice as large; false at the bound or when there is none.
    bool GrowReader();
    /// Takes every record out; false when one was broken or unfinished. Makes units only while `keep` holds.
    bool TakeUnits(const FramePacketList& packets, bool keep);

    Av1RtpStreamReader* m_reader = nullptr;
    CCmDataBlockPtr m_dataBlockForReader;
    std::vector<CVideoUnit> m_units;
    UnitCallback m_outputCallback;
    COverlapGuard m_guard;
};

} // namespace qrtp
