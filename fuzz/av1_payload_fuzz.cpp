// Hands a stranger's packets to the AV1 stream reader, each with an optional dependency descriptor, forking the
// reader into larger blocks up to a bound as the depacketizer does, and takes the records out. The reader's offsets
// must stay inside its block and every record must come out whole or marked broken.
//
// Input: packets of [payload length u16][descriptor length u8][bits: 0 marker, 1 sequence gap, 2 new timestamp,
// 3 take records now][descriptor][payload].

#include "video/av1_rtp_stream_reader.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace qrtp;

// Six doublings lead from this 64 KiB to the 4 MiB limit.
constexpr uint64_t kFirstBlock = uint64_t{64} << 10;
constexpr uint64_t kLargestBlock = uint64_t{4} << 20;
constexpr uint8_t kMarkerBit = 0x01;
constexpr uint8_t kGapBit = 0x02;
constexpr uint8_t kNewTimestampBit = 0x04;
constexpr uint8_t kTakeBit = 0x08;
constexpr size_t kPacketHeadBytes = 4;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The open record's offset counts from the read offset, so their sum must not pass what has been
// written.
void RequireConsistent(const Av1RtpStreamReader& reader)
{
    const Av1RtpBuffer& buffer = reader.buffer;
    Require(buffer.readOffset <= buffer.writeOffset && buffer.writeOffset <= buffer.capacity);
    Require(buffer.readOffset + reader.openRecordOffset <= buffer.writeOffset);
    Require(reader.templateCount <= static_cast<int32_t>(kAv1MaxTemplates));
    Require(reader.referenceCount <= static_cast<int32_t>(kAv1MaxReferences));
}

// Owns the memory that the reader works in, and replaces both together when the reader needs more
// room.
class Receiver {
public:
    Receiver()
        : m_block(kFirstBlock / sizeof(uint64_t)), m_reader(av1_rtp_stream_reader_init(m_block.data(), kFirstBlock))
    {}

    void Add(const uint8_t* descriptor, uint32_t descriptorLength, const uint8_t* payload, uint32_t length,
             uint32_t timestamp, uint16_t sequence, bool marker)
    {
        // Offers the same packet again after each growth. The loop ends because Grow fails beyond
        // the largest block; the records are then taken out and this packet is given up.
        for (;;) {
            const int32_t result = av1_rtp_stream_reader_add_pkt(m_reader, descriptor, descriptorLength, payload,
                                                                 length, timestamp, sequence, marker);
            RequireConsistent(*m_reader);
            if (result != AV1_RTP_ERR_NO_ROOM)
                return;
            if (!Grow()) {
                TakeAll();
                return;
            }
        }
    }

    void TakeAll()
    {
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        Av1ObuInfo info{};
        while (av1_rtp_stream_reader_get_obu(m_reader, &data, &length, &info) == 1) {
            // A record has one of two forms: bytes that lie wholly before the read offset and are
            // not broken, or no bytes and the broken mark.
            Require(length == 0 || (info.broken == 0 && data >= m_reader->buffer.data &&
                                    data + length <= m_reader->buffer.data + m_reader->buffer.readOffset));
            Require(length != 0 || info.broken == 1);
            RequireConsistent(*m_reader);
        }
    }

private:
    bool Grow()
    {
        const uint64_t size = m_block.size() * sizeof(uint64_t) * 2;
        if (size > kLargestBlock)
            return false;
        std::vector<uint64_t> larger(size / sizeof(uint64_t));
        // The fork reads the old block, so that must live until the call returns. The swap keeps
        // the new storage at its address, so the moved pointer stays valid, and the old storage is
        // freed on return.
        Av1RtpStreamReader* moved = av1_rtp_stream_reader_fork(m_reader, larger.data(), size);
        Require(moved != nullptr);
        m_block.swap(larger);
        m_reader = moved;
        return true;
    }

    // Declared before the reader, whose initializer uses this storage; 64-bit elements keep the
    // block aligned.
    std::vector<uint64_t> m_block;
    Av1RtpStreamReader* m_reader;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Receiver receiver;
    uint32_t timestamp = 3000;
    uint16_t sequence = 1;
    size_t at = 0;
    // Every advance is clipped to what is left, so the subtraction cannot wrap. A tail shorter
    // than a packet head is ignored.
    while (size - at >= kPacketHeadBytes) {
        // High byte first: 0x01 0x2C means 300 bytes.
        const uint32_t payloadLength = (uint32_t{data[at]} << 8) | data[at + 1];
        const uint32_t descriptorLength = data[at + 2];
        const uint8_t bits = data[at + 3];
        at += kPacketHeadBytes;
        const size_t available = size - at;
        // With 50 bytes left, a stated length of 200 yields a 50-byte descriptor and an empty
        // payload.
        const uint32_t takenDescriptor = std::min<uint32_t>(descriptorLength, static_cast<uint32_t>(available));
        // Null stands for no descriptor; one that is stated but cut to nothing still gets a
        // pointer, with length 0.
        const uint8_t* descriptor = descriptorLength != 0 ? data + at : nullptr;
        at += takenDescriptor;
        const uint32_t takenPayload = std::min<uint32_t>(payloadLength, static_cast<uint32_t>(size - at));
        // Copied, so that a read past the payload is caught.
        const std::vector<uint8_t> payload(data + at, data + at + takenPayload);
        at += takenPayload;

        if (bits & kNewTimestampBit)
            timestamp += 3000;
        // A step of 2 looks like one lost packet; the cast wraps 65535 to 0.
        sequence = static_cast<uint16_t>(sequence + ((bits & kGapBit) ? 2 : 1));
        receiver.Add(descriptor, takenDescriptor, payload.empty() ? nullptr : payload.data(), takenPayload, timestamp,
                     sequence, (bits & kMarkerBit) != 0);
        // Without this bit records pile up in the block, which is what drives Add into Grow.
        if (bits & kTakeBit)
            receiver.TakeAll();
    }
    // Checks the records that no packet asked to take.
    receiver.TakeAll();
    return 0;
}
