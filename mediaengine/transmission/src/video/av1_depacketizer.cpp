/*
 * Collects the OBUs of one complete frame and hands them out in a second step. HandleRecvFrame
 * feeds every usable packet to a stream reader that lives on from frame to frame, then drains the
 * reader into m_units, and one error empties that list. FlushVideoUnits passes the list to the
 * callback and clears it, so it has to run between frames, or the units of two frames mix. Both
 * entry points hold m_guard for their whole run.
 */
#include "video/av1_depacketizer.h"

#include "base/block_allocation.h"
#include "base/trace.h"

#include <algorithm>
#include <memory>
#include <new>

namespace qrtp {

namespace {

constexpr uint32_t kIncompleteTracePeriod = 100;

/// "[timestamp,sequence,marker]" for each packet of a frame, written only into a trace line that is written. The
/// holders keep their fields after the first packet moved into the units.
struct FrameText {
    // Only a reference, so the text must be written while the frame's list is alive.
    const FramePacketList& packets;

    friend CCmTextFormator& operator<<(CCmTextFormator& text, const FrameText& frame)
    {
        for (const FramePacketPtr& holder : frame.packets) {
            // The line holds no more.
            if (text.tell() >= kMaxTraceTextBytes)
                break;
            if (holder)
                text << "[" << holder->GetTimestamp() << "," << holder->GetSequence() << "," << int{holder->HasMarker()}
                     << "]";
        }
        return text;
    }
};

} // namespace

void CAV1Depacketizer::HandleRecvFrame(FramePacketList& packets, uint8_t extensionId, uint32_t popCause)
{
    const COverlapGuard::Scope guard(m_guard);
    if (popCause != FRAME_POP_COMPLETE) {
        QRTP_WARN_PLAIN_EVERY(kIncompleteTracePeriod,
                              "CAV1Depacketizer::HandleRecvFrame: frame is incomplete" << QRTP_THIS);
        return;
    }
    // The reader is made at the first complete frame. If that fails this frame is lost, and the
    // next one tries again.
    if (m_reader == nullptr && !SetUpReader())
        return;
    if (packets.empty()) {
        QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: meet a frame without any rtp packet, skip it");
        return;
    }

    bool good = true;
    for (const FramePacketPtr& holder : packets) {
        const CRTPPacket* packet = holder ? holder->GetPacket() : nullptr;
        // Empty holders and packets without payload are passed over without marking the frame bad;
        // only a reader error or a broken record does that.
        if (packet == nullptr)
            continue;
        if (packet->GetPayloadData() == nullptr || packet->GetPayloadLength() == 0) {
            QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: meet a packet without any paylaod, skip it");
            continue;
        }
        const int32_t result = AddPacket(*packet, extensionId);
        if (result == AV1_RTP_OK)
            continue;
        good = false;
        QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: av1_rtp_stream_reader_add_pkt ["
                        << packet->GetTimestamp() << "," << packet->GetSequenceNumber() << ","
                        << int{packet->HasMarker()} << "] error:" << result);
        // A reader that cannot grow takes no more of this frame.
        if (result == AV1_RTP_ERR_NO_ROOM)
            break;
    }

    // TakeUnits stands left of the && so that it runs even for a bad frame: records left in the
    // reader would otherwise come out with the next frame.
    good = TakeUnits(packets, good) && good;
    if (!good) {
        QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: dropping TU:" << FrameText{packets});
        // This also removes units made before the broken record was met.
        m_units.clear();
    }
}

void CAV1Depacketizer::FlushVideoUnits()
{
    const COverlapGuard::Scope guard(m_guard);
    // The callback must not add or remove units through Units(), since the loop walks the same
    // vector. Without a callback the units are just destroyed.
    for (size_t i = 0; i < m_units.size(); ++i) {
        if (m_outputCallback)
            m_outputCallback(m_units[i], i + 1 == m_units.size());
    }
    m_units.clear();
}

bool CAV1Depacketizer::SetUpReader()
{
    // A block whose reader failed to start is kept, so a later call repeats only the
    // initialisation.
    if (!m_dataBlockForReader) {
        m_dataBlockForReader = TryCreateBlock(kAv1RtpBlockSize);
        QRTP_INFO_PLAIN("CAV1Depacketizer::HandleRecvFrame: CreateInstance CCmDataBlock" << QRTP_THIS);
    }
    if (m_dataBlockForReader)
        m_reader = av1_rtp_stream_reader_init(m_dataBlockForReader->GetBasePtr(), m_dataBlockForReader->GetLength());
    if (m_reader == nullptr) {
        QRTP_ERROR_PLAIN("CAV1Depacketizer::HandleRecvFrame: m_dataBlockForReader is nullptr" << QRTP_THIS);
        return false;
    }
    return true;
}

int32_t CAV1Depacketizer::AddPacket(const CRTPPacket& packet, uint8_t extensionId)
{
    const uint8_t* descriptor = nullptr;
    uint8_t descriptorLength = 0;
    // A packet without the extension is still added, with a null descriptor and length 0.
    if (packet.GetExtensionElement(extensionId, descriptor, descriptorLength) != QRTP_ERR_NOERR)
        descriptor = nullptr;
    // The same packet is offered again after each growth. Doubling from 2 MiB to the 64 MiB bound
    // allows five growths over the reader's life, so the loop ends.
    for (;;) {
        const int32_t result = av1_rtp_stream_reader_add_pkt(
            m_reader, descriptor, descriptor != nullptr ? descriptorLength : 0, packet.GetPayloadData(),
            packet.GetPayloadLength(), packet.GetTimestamp(), packet.GetSequenceNumber(), packet.HasMarker());
        if (result != AV1_RTP_ERR_NO_ROOM || !GrowReader())
            return result;
    }
}

bool CAV1Depacketizer::GrowReader()
{
    // Widened before doubling, so the product cannot wrap in 32 bits.
    const uint64_t newSize = uint64_t{m_dataBlockForReader->GetLength()} * 2;
    if (newSize > kMaxReaderBlockSize)
        return false;
    QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: av1_rtp_stream_reader_fork, newSize:" << newSize);
    CCmDataBlockPtr block = TryCreateBlock(newSize);
    // The fork reads the old reader, so the old block must stay alive until it is done. On failure
    // neither member has changed, and the old reader can still be drained.
    Av1RtpStreamReader* moved =
        block ? av1_rtp_stream_reader_fork(m_reader, block->GetBasePtr(), block->GetLength()) : nullptr;
    if (moved == nullptr)
        return false;
    m_reader = moved;
    m_dataBlockForReader = std::move(block);
    return true;
}

bool CAV1Depacketizer::TakeUnits(const FramePacketList& packets, bool keep)
{
    // front() needs a non-empty list, which HandleRecvFrame has checked.
    const FramePacketPtr& first = packets.front();
    const uint32_t rtpTimestamp = first ? first->GetTimestamp() : 0;
    // The packet count saturates: 70000 packets are recorded as 65535.
    const VideoUnitOrigin base{first ? first->GetSequence() : uint16_t{0},
                               static_cast<uint16_t>(std::min<size_t>(packets.size(), UINT16_MAX)), false};
    SharedRTPPacketPtr shared;
    // The packet leaves its holder here, so this must come after all packets were fed to the
    // reader. A bad frame keeps its packet where it is.
    if (keep && first)
        shared = std::move(first->Packet());

    bool complete = true;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    Av1ObuInfo info{};
    while (av1_rtp_stream_reader_get_obu(m_reader, &data, &length, &info) == 1) {
        // A record of length 0 is broken or unfinished. The loop goes on to empty the reader but
        // makes no more units.
        if (length == 0) {
            complete = false;
            continue;
        }
        if (!keep || !complete)
            continue;
        // An OBU with another timestamp is left out without failing the frame.
        if (info.rtpTimestamp != rtpTimestamp) {
            QRTP_WARN_PLAIN("CAV1Depacketizer::HandleRecvFrame: got an OBU with timestamp not match, skip it");
            continue;
        }
        // Each unit owns its bytes, because the reader's memory is used again for later frames and
        // replaced when it grows.
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(length);
        std::copy_n(data, length, bytes.get());
        VideoUnitOrigin origin = base;
        origin.marker = info.endOfFrame != 0;
        m_units.emplace_back(origin, std::move(bytes), static_cast<uint32_t>(length), shared);
    }
    return complete;
}

} // namespace qrtp
