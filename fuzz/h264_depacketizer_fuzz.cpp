// Hands a stranger's RTP payloads to the frame manager and the H.264 depacketizer, and each payload to the STAP-A
// and FU-A operators directly. Every unit that comes out must lie within the bytes that came in.
//
// Input: records of [control][length][payload bytes]. Control bit 0 is the marker, bits 1 to 3 the step to the next
// sequence number, bit 4 starts a new timestamp, bits 5 to 7 the milliseconds that pass.

#include "video/h264_depacketizer.h"
#include "video/recv_frame_manager.h"

#include <cstdlib>
#include <span>
#include <vector>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

/// The operators alone: a split into buffers of exactly the announced sizes, and a run of FU-A fragments.
void CheckOperators(std::span<const uint8_t> payload)
{
    qrtp::CH264Packetizer op;
    const auto length = static_cast<uint32_t>(payload.size());
    const uint32_t count = op.GetContainedNALCount(payload.data(), length);
    if (count != 0 && op.GetStructureType(payload.data(), length) == qrtp::H264_PAYLOAD_STAP_A) {
        std::vector<std::vector<uint8_t>> storage;
        std::vector<qrtp::H264NALBuffer> buffers;
        qrtp::CStapAReader reader(payload);
        for (qrtp::StapAEntry entry; reader.Next(entry);) {
            auto& bytes = storage.emplace_back(entry.size + 1);
            buffers.push_back({entry.size, 0, bytes.data()});
        }
        Require(buffers.size() == count);
        if (op.SplitSTAPA(payload.data(), length, buffers.data(), count) == qrtp::QRTP_ERR_NOERR) {
            uint64_t total = 0;
            for (const auto& buffer : buffers)
                total += buffer.length + 2;
            Require(total + 1 == length);
        }
    }
    // The payload cut into three fragments.
    if (length >= 9) {
        std::vector<qrtp::H264NALBuffer> fragments;
        const uint32_t third = length / 3;
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t size = i == 2 ? length - 2 * third : third;
            fragments.push_back({size, size, const_cast<uint8_t*>(payload.data()) + i * third});
        }
        std::vector<uint8_t> out(length);
        uint32_t outLength = length;
        if (op.DefragmentFUA(fragments.data(), 3, out.data(), outLength) == qrtp::QRTP_ERR_NOERR)
            Require(outLength == length - 5);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qrtp;
    uint64_t payloadBytes = 0;
    uint64_t unitBytes = 0;
    CRTPVideoRecvFrameManager manager;
    CH264Depacketizer depacketizer;
    FramePopCause popCause = FRAME_POP_COMPLETE;
    manager.SetFramePopCauseCallback([&](FramePopCause cause) { popCause = cause; });
    manager.SetFrameCallback([&](RecvFramePtr& frame) {
        depacketizer.HandleRecvFrame(frame->Packets(), popCause);
        depacketizer.FlushVideoUnits();
        depacketizer.ClearFUPackets();
    });
    depacketizer.SetDropCallback(
        [&](uint32_t count, PacketDropCause cause) { manager.NotifyPacketDrop(count, cause); });
    depacketizer.SetUnitCallback([&](CVideoUnit& unit, bool) {
        Require(unit.GetLength() != 0);
        unitBytes += unit.GetLength();
    });

    uint16_t sequence = 0xFFF0;
    uint32_t timestamp = 1;
    uint32_t nowMs = 0;
    std::span<const uint8_t> input(data, size);
    while (input.size() >= 2) {
        const uint8_t control = input[0];
        const size_t length = std::min<size_t>(input[1], input.size() - 2);
        const auto payload = input.subspan(2, length);
        input = input.subspan(2 + length);
        if (!payload.empty())
            CheckOperators(payload);

        RTPPacketPtr packet(new CRTPPacket);
        packet->SetSSRC(1);
        packet->SetSequenceNumber(sequence);
        packet->SetTimestamp(timestamp);
        packet->SetMarker((control & 0x01) != 0);
        packet->SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        payloadBytes += payload.size();
        manager.PushPacket(std::move(packet), nowMs);

        sequence = static_cast<uint16_t>(sequence + ((control >> 1) & 0x07));
        if ((control & 0x10) != 0)
            timestamp += 3000;
        nowMs += 100U * (control >> 5);
    }
    manager.FlushLastFrame(nowMs + 5000);
    // A unit never holds more than the payloads that made it, and an FU-A run gains one header byte per run.
    Require(unitBytes <= payloadBytes + manager.GetPushedPacketCount());
    return 0;
}
