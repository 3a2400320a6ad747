/*
 * Rebuilds NAL units from the RTP packets of one received frame and holds them in m_units until
 * FlushVideoUnits hands them to the callback. HandleRecvFrame sends each packet by its payload
 * structure to one of three paths: a single NAL unit is queued as it is, a STAP-A packet is split
 * into its units, and FU-A fragments gather in m_FUPackets until an end fragment triggers
 * reassembly. Fragments must form an unbroken run, so another structure or the end of the frame
 * drops whatever is still pending. Both entry points take m_guard, and the packets are expected in
 * sequence order.
 */
#include "video/h264_depacketizer.h"

#include "base/trace.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr uint32_t kFuTracePeriod = 100;

std::span<const uint8_t> PayloadOf(const CRTPPacket& packet)
{
    return {packet.GetPayloadData(), packet.GetPayloadData() != nullptr ? packet.GetPayloadLength() : 0};
}

/// What every trace of a packet ends with.
struct PacketText {
    const CRTPPacket& packet;

    friend CCmTextFormator& operator<<(CCmTextFormator& text, PacketText p)
    {
        return text << ", ssrc=" << p.packet.GetSSRC() << ", seq=" << p.packet.GetSequenceNumber()
                    << ", rtpTS=" << p.packet.GetTimestamp();
    }
};

} // namespace

CH264Depacketizer::CH264Depacketizer() : m_packetizationOp(std::make_unique<CH264Packetizer>()) {}

void CH264Depacketizer::HandleRecvFrame(FramePacketList& packets, FramePopCause popCause)
{
    const COverlapGuard::Scope guard(m_guard);
    m_popCause = popCause;
    for (FramePacketPtr& holder : packets) {
        if (holder && holder->Packet())
            HandleRTPPacket(std::move(holder->Packet()));
    }
    // Fragments do not carry over into the next call: a NAL unit that this list did not finish is
    // reported as dropped.
    InterruptFUMode();
}

void CH264Depacketizer::HandleRTPPacket(RTPPacketPtr packet)
{
    QRTP_VERBOSE("CH264Depacketizer::HandleRTPPacket: ssrc=" << packet->GetSSRC()
                                                             << ", seq=" << packet->GetSequenceNumber()
                                                             << ", rtpTS=" << packet->GetTimestamp());
    const std::span<const uint8_t> payload = PayloadOf(*packet);
    if (payload.empty())
        return;
    const H264PayloadStructure structure =
        m_packetizationOp->GetStructureType(payload.data(), static_cast<uint32_t>(payload.size()));
    switch (structure) {
    case H264_PAYLOAD_SINGLE_NAL:
        InterruptFUMode();
        HandleSingleNALPacket(std::move(packet));
        return;
    case H264_PAYLOAD_STAP_A:
        InterruptFUMode();
        HandleSTAPAPacket(std::move(packet));
        return;
    // Only this case keeps the pending fragments, since the packet may continue them.
    case H264_PAYLOAD_FU_A: HandleFUPacket(std::move(packet)); return;
    }
    QRTP_WARN("CH264Depacketizer::HandleRTPPacket: [PacketDropping]: Unsupported RTP payload structure, struc_type = "
              << structure << PacketText{*packet});
    InterruptFUMode();
}

void CH264Depacketizer::Queue(CVideoUnit unit)
{
    unit.SetPopCause(m_popCause);
    m_units.push_back(std::move(unit));
}

void CH264Depacketizer::HandleSingleNALPacket(RTPPacketPtr packet)
{
    // Origin and payload are read before the packet is moved into the unit; the payload span
    // points into that packet, so the two must travel together.
    const VideoUnitOrigin origin{packet->GetSequenceNumber(), 1, packet->HasMarker()};
    const std::span<const uint8_t> payload = PayloadOf(*packet);
    Queue(CVideoUnit(origin, payload, std::move(packet)));
}

void CH264Depacketizer::HandleSTAPAPacket(RTPPacketPtr packet)
{
    const std::span<const uint8_t> payload = PayloadOf(*packet);
    const auto length = static_cast<uint32_t>(payload.size());
    const uint32_t count = m_packetizationOp->GetContainedNALCount(payload.data(), length);
    if (count == 0) {
        QRTP_WARN("CH264Depacketizer::HandleSTAPAPacket: [PacketDropping]: The contained NAL count is zero!!!"
                  << PacketText{*packet} << ", len=" << packet->GetUnpackLength() << ", plen=" << length);
        NotifyPacketDrop(1, PACKET_DROP_STAP_ERROR);
        return;
    }

    // Each unit gets a buffer of its own size, so a hostile packet costs no more than its own bytes.
    m_scratch.clear();
    m_scratchBuffers.clear();
    m_scratch.reserve(count);
    m_scratchBuffers.reserve(count);
    // This pass only sizes the buffers, and SplitSTAPA fills them afterwards. The split is told to
    // expect count entries, so the reader must yield as many as GetContainedNALCount found.
    CStapAReader reader(payload);
    for (StapAEntry entry; reader.Next(entry);) {
        // The split wants a buffer even for an empty unit, which is skipped below.
        VideoUnitBuffer& buffer = m_scratchBuffers.emplace_back(
            entry.size != 0 ? std::make_unique_for_overwrite<uint8_t[]>(entry.size) : nullptr);
        m_scratch.push_back({entry.size, 0, buffer ? buffer.get() : &m_emptyUnit});
    }
    const Result result = m_packetizationOp->SplitSTAPA(payload.data(), length, m_scratch.data(), count);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN("CH264Depacketizer::HandleSTAPAPacket: [PacketDropping]: Failed to de-aggregate the STAP-A packet, "
                  "contained NAL count = "
                  << count << PacketText{*packet} << ", len=" << packet->GetUnpackLength() << ", plen=" << length);
        NotifyPacketDrop(1, PACKET_DROP_STAP_ERROR);
        return;
    }

    const uint16_t sequence = packet->GetSequenceNumber();
    const bool marker = packet->HasMarker();
    // Shared, because several units are built from one packet and a unique owner could go to only
    // one of them.
    const SharedRTPPacketPtr shared = std::move(packet);
    for (uint32_t i = 0; i < count; ++i) {
        // A unit without even its NAL header means nothing to a decoder.
        if (m_scratch[i].length == 0)
            continue;
        // Only the last contained unit can carry the marker: with three units, i = 2 does and the
        // first two do not.
        const VideoUnitOrigin origin{sequence, 1, marker && i + 1 == count};
        Queue(CVideoUnit(origin, std::move(m_scratchBuffers[i]), m_scratch[i].length, shared));
    }
}

bool CH264Depacketizer::IsFUStart(const CRTPPacket& packet) const
{
    const std::span<const uint8_t> payload = PayloadOf(packet);
    return m_packetizationOp->IsFUStart(payload.data(), static_cast<uint32_t>(payload.size()));
}

bool CH264Depacketizer::IsFUEnd(const CRTPPacket& packet) const
{
    const std::span<const uint8_t> payload = PayloadOf(packet);
    return m_packetizationOp->IsFUEnd(payload.data(), static_cast<uint32_t>(payload.size()));
}

void CH264Depacketizer::HandleFUPacket(RTPPacketPtr packet)
{
    // An end fragment empties the list at once, so fragments still pending when a new start
    // arrives have no end. TryCompleteFU finds them incomplete and drops them before the new unit
    // begins.
    if (!m_FUPackets.empty() && IsFUStart(*packet))
        TryCompleteFU();
    const bool end = IsFUEnd(*packet);
    // A middle fragment is stored even when no start came before it; the check on the first packet
    // rejects the run later.
    m_FUPackets.push_back(std::move(packet));
    if (end)
        TryCompleteFU();
}

void CH264Depacketizer::TryCompleteFU()
{
    QRTP_ASSERT_RETURN(!m_FUPackets.empty(), );
    const CRTPPacket& first = *m_FUPackets.front();
    const CRTPPacket& last = *m_FUPackets.back();
    // The cast keeps the count right across the sequence wrap: from 65534 to 1 gives 4. If a
    // middle one of those four is lost, only three are held and the run is rejected.
    const auto span = static_cast<uint16_t>(last.GetSequenceNumber() - first.GetSequenceNumber() + 1);
    const bool complete = IsFUStart(first) && IsFUEnd(last) && span == m_FUPackets.size();
    if (!complete) {
        InterruptFUMode();
        return;
    }
    DefragmentFU();
    // On success DefragmentFU has moved the first packet out, so the list is cleared directly;
    // InterruptFUMode could dereference that packet and would report a drop. After a failure the
    // list is already empty.
    ClearFUPackets();
}

void CH264Depacketizer::DefragmentFU()
{
    m_scratch.clear();
    uint64_t total = 0;
    for (const RTPPacketPtr& packet : m_FUPackets) {
        const std::span<const uint8_t> payload = PayloadOf(*packet);
        const auto length = static_cast<uint32_t>(payload.size());
        // The operator only reads the fragments.
        m_scratch.push_back({length, length, const_cast<uint8_t*>(payload.data())});
        total += length;
    }
    // The fragments' total is enough for the unit, because FU-A spends two header bytes on each
    // fragment and the unit needs only one of its own: three payloads of 1000 bytes make a unit of
    // 3 * 998 + 1 = 2995.
    auto length = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    VideoUnitBuffer buffer = std::make_unique_for_overwrite<uint8_t[]>(length);
    const Result result = m_packetizationOp->DefragmentFUA(m_scratch.data(), static_cast<uint32_t>(m_scratch.size()),
                                                           buffer.get(), length);
    if (result != QRTP_ERR_NOERR) {
        InterruptFUMode();
        return;
    }
    const VideoUnitOrigin origin{m_FUPackets.front()->GetSequenceNumber(), static_cast<uint16_t>(m_FUPackets.size()),
                                 m_FUPackets.back()->HasMarker()};
    Queue(CVideoUnit(origin, std::move(buffer), length, std::move(m_FUPackets.front())));
}

void CH264Depacketizer::InterruptFUMode()
{
    if (m_FUPackets.empty())
        return;
    // A function-local static, so the throttle is shared by all depacketizers. It limits the trace
    // alone; the drop below is reported each time.
    static constinit CTraceThrottle throttle;
    if (throttle.Pass(kFuTracePeriod) || get_external_trace_mask() >= kTraceVerbose) {
        const CRTPPacket& first = *m_FUPackets.front();
        QRTP_WARN("CH264Depacketizer::InterruptFUMode: [PacketDropping]: Fragment timeout, ssrc="
                  << first.GetSSRC() << ", rtpTS=" << first.GetTimestamp() << ", startFU=" << int{IsFUStart(first)}
                  << ", endFU=" << int{IsFUEnd(*m_FUPackets.back())} << ", packets: " << FormatFUPacketMap());
    }
    NotifyPacketDrop(static_cast<uint32_t>(m_FUPackets.size()), PACKET_DROP_FU_INCOMPLETE);
    m_FUPackets.clear();
}

std::string CH264Depacketizer::FormatFUPacketMap() const
{
    if (m_FUPackets.empty())
        return "[]";
    const CRTPPacket& first = *m_FUPackets.front();
    const CRTPPacket& last = *m_FUPackets.back();
    const bool whole = IsFUStart(first) && IsFUEnd(last);
    std::string marks;
    uint16_t expected = first.GetSequenceNumber();
    for (size_t i = 0; i < m_FUPackets.size(); ++i) {
        const CRTPPacket& packet = *m_FUPackets[i];
        // The difference is the number of packets missing before this one: with 10, 11 and 13
        // held, the third is expected at 12 and the difference is 1. If 10 is the start and 13 the
        // end, the text closes with 3/4, packets held over numbers spanned.
        AppendMarks(marks, static_cast<uint16_t>(packet.GetSequenceNumber() - expected), '0');
        char mark = '1';
        if (m_FUPackets.size() == 1)
            mark = IsFUStart(packet) ? 's' : IsFUEnd(packet) ? 'e' : '1';
        else if (i == 0)
            mark = IsFUStart(packet) ? 's' : '1';
        else if (i + 1 == m_FUPackets.size() && IsFUEnd(packet))
            mark = 'e';
        AppendMarks(marks, 1, mark);
        expected = static_cast<uint16_t>(packet.GetSequenceNumber() + 1);
    }
    const std::string span =
        whole ? std::to_string(static_cast<uint16_t>(last.GetSequenceNumber() - first.GetSequenceNumber() + 1)) : "n";
    return "[" + std::to_string(first.GetSequenceNumber()) + ", " + std::to_string(last.GetSequenceNumber()) + "]:[" +
           marks + "]:[" + std::to_string(m_FUPackets.size()) + "/" + span + "]";
}

void CH264Depacketizer::FlushVideoUnits()
{
    const COverlapGuard::Scope guard(m_guard);
    if (m_unitCallback) {
        for (size_t i = 0; i < m_units.size(); ++i)
            m_unitCallback(m_units[i], i + 1 == m_units.size());
    }
    // Units are discarded even when no callback is set, so they do not pile up.
    m_units.clear();
}

void CH264Depacketizer::ClearFUPackets()
{
    m_FUPackets.clear();
}

void CH264Depacketizer::NotifyPacketDrop(uint32_t packetCount, PacketDropCause cause)
{
    if (m_dropCallback)
        m_dropCallback(packetCount, cause);
}

} // namespace qrtp
