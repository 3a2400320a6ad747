/*
 * Packs temporal units with the stream writer, hands the payloads straight to the stream reader
 * and expects the same OBUs back. RoundTrip owns both ends: Send drains the writer into the
 * reader, and Take later empties the reader. Since the units of a test pile up in the reader until
 * Take is called, its block may have to grow on the way. No packet is lost or reordered here, so a
 * broken OBU is a failure.
 */
#include "video/av1_rtp_stream_reader.h"
#include "video/av1_rtp_stream_writer.h"

#include "support/bytes.h"
#include "video/av1_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;

// `flags` runs parallel to `obus`: entry i holds the writer flags of OBU i, so both must have the
// same length.
struct TemporalUnit {
    uint32_t rtpTimestamp = 0;
    std::vector<Bytes> obus;
    std::vector<uint8_t> flags;
};

/// Carries temporal units from a writer to a reader, forking the reader as the depacketizer does.
class RoundTrip {
public:
    explicit RoundTrip(uint32_t budget) : m_budget(budget) {}

    void Send(const TemporalUnit& unit)
    {
        ASSERT_EQ(av1_rtp_stream_writer_start_frame(m_writer, 0, 0, unit.rtpTimestamp, 0), 0);
        for (size_t i = 0; i < unit.obus.size(); ++i)
            ASSERT_EQ(av1_rtp_stream_writer_add_obu(m_writer, unit.obus[i].data(), unit.obus[i].size(), unit.flags[i]),
                      0);
        Bytes payload(m_budget);
        for (;;) {
            // Goes in as the room available and comes back as the bytes written, so it has to be
            // set again for each payload. A size of 0 means the writer is drained.
            uint64_t size = m_budget;
            uint8_t marker = 0;
            ASSERT_EQ(av1_rtp_stream_writer_get_pkt_payload(m_writer, payload.data(), &size, &marker), 0);
            if (size == 0)
                break;
            ASSERT_LE(size, m_budget);
            // A marker is allowed just on the payload that empties the writer's buffer, or the
            // reader would end the unit too early.
            ASSERT_TRUE(marker == 0 || m_writer->buffer.readOffset == m_writer->buffer.writeOffset);
            Receive(payload.data(), static_cast<uint32_t>(size), unit.rtpTimestamp, marker != 0);
            ++m_packets;
        }
    }

    /// Every OBU taken out, in order; broken ones count as failures.
    std::vector<Bytes> Take(std::vector<uint8_t>* endsOfUnit = nullptr)
    {
        std::vector<Bytes> obus;
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        Av1ObuInfo info{};
        while (av1_rtp_stream_reader_get_obu(m_reader, &data, &length, &info) == 1) {
            EXPECT_EQ(info.broken, 0);
            obus.emplace_back(data, data + length);
            if (endsOfUnit != nullptr)
                endsOfUnit->push_back(info.endOfTemporalUnit);
        }
        return obus;
    }

    uint32_t Packets() const { return m_packets; }
    uint32_t Forks() const { return m_forks; }

private:
    void Receive(const uint8_t* payload, uint32_t size, uint32_t rtpTimestamp, bool marker)
    {
        for (;;) {
            const int32_t result =
                av1_rtp_stream_reader_add_pkt(m_reader, nullptr, 0, payload, size, rtpTimestamp, m_sequence, marker);
            // A refusal for lack of room leaves the reader as it was, so the same packet can be
            // offered again with the same sequence number.
            if (result != AV1_RTP_ERR_NO_ROOM) {
                ASSERT_EQ(result, 0);
                break;
            }
            auto larger = std::make_unique<test::Av1Block>(m_readerBlock->Size() * 2);
            m_reader = av1_rtp_stream_reader_fork(m_reader, larger->Get(), larger->Size());
            ASSERT_NE(m_reader, nullptr);
            // The old block may be released only now, after the fork has read the reader's state
            // from it.
            m_readerBlock = std::move(larger);
            ++m_forks;
        }
        ++m_sequence;
    }

    uint32_t m_budget;
    // The writer is not forked here, so a whole temporal unit has to fit in these 16 MiB. The
    // blocks stand before the pointers that are initialised from them.
    test::Av1Block m_writerBlock{uint64_t{16} << 20};
    Av1RtpStreamWriter* m_writer = av1_rtp_stream_writer_init(m_writerBlock.Get(), m_writerBlock.Size());
    std::unique_ptr<test::Av1Block> m_readerBlock = std::make_unique<test::Av1Block>();
    Av1RtpStreamReader* m_reader = av1_rtp_stream_reader_init(m_readerBlock->Get());
    // Starts 16 packets before the wrap, so that the 17th packet has sequence number 0.
    uint16_t m_sequence = 0xFFF0;
    uint32_t m_packets = 0;
    uint32_t m_forks = 0;
};

TemporalUnit RandomUnit(std::mt19937& random, uint32_t rtpTimestamp, size_t largest)
{
    // Sizes round the LEB128 steps, and some large ones.
    const size_t sizes[] = {1, 2, 126, 127, 128, 129, 1139, 1140, 1141, 16383, 16384, largest};
    TemporalUnit unit;
    unit.rtpTimestamp = rtpTimestamp;
    const size_t count = std::uniform_int_distribution<size_t>(1, 6)(random);
    for (size_t i = 0; i < count; ++i) {
        const size_t size = sizes[std::uniform_int_distribution<size_t>(0, std::size(sizes) - 1)(random)];
        Bytes obu(size);
        for (uint8_t& byte : obu)
            byte = static_cast<uint8_t>(random());
        unit.obus.push_back(std::move(obu));
        // The mask leaves the end-of-packet flag to chance for the inner OBUs. The last one gets
        // both flags below, so the unit ends with a marker.
        unit.flags.push_back(static_cast<uint8_t>(random() & kAv1ObuEndOfPacket));
    }
    unit.flags.back() = kAv1ObuEndOfPacket | kAv1ObuMarker;
    return unit;
}

TEST(Av1RoundTrip, ObusOfAnySizeArriveUnchangedWithinTheBudget)
{
    std::mt19937 random(20240601);
    // With a budget of 2, a payload has the header and a single byte behind it, the tightest case
    // for size fields and splitting.
    for (const uint32_t budget : {2u, 3u, 100u, 1140u, 1200u, 60000u}) {
        RoundTrip trip(budget);
        std::vector<Bytes> sent;
        std::vector<uint8_t> expectedEnds;
        for (uint32_t frame = 0; frame < 12; ++frame) {
            // Tiny budgets get a smaller `largest`, as they need about a packet for every byte or
            // two.
            const TemporalUnit unit = RandomUnit(random, frame * 3000, budget < 10 ? 3000 : 200000);
            trip.Send(unit);
            sent.insert(sent.end(), unit.obus.begin(), unit.obus.end());
            // The resize fills in 0 for the new OBUs, and the unit's last one is then set to 1.
            expectedEnds.resize(sent.size());
            expectedEnds.back() = 1;
        }
        std::vector<uint8_t> ends;
        const auto received = trip.Take(&ends);
        ASSERT_EQ(received.size(), sent.size()) << budget;
        for (size_t i = 0; i < sent.size(); ++i)
            ASSERT_EQ(received[i], sent[i]) << budget << " " << i;
        EXPECT_EQ(ends, expectedEnds) << budget;
        EXPECT_GT(trip.Packets(), 0u);
    }
}

TEST(Av1RoundTrip, ATemporalUnitOfThreeMebibytesForksTheReader)
{
    RoundTrip trip(1200);
    TemporalUnit unit;
    unit.rtpTimestamp = 90000;
    unit.obus.push_back(test::CountingBytes(3 << 20, 7));
    unit.flags.push_back(kAv1ObuEndOfPacket | kAv1ObuMarker);
    trip.Send(unit);
    const auto received = trip.Take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], unit.obus[0]);
    EXPECT_EQ(trip.Forks(), 1u);
    // A payload carries 1199 OBU bytes after its header, so 3145728 bytes need 2624 packets,
    // rounded up.
    EXPECT_EQ(trip.Packets(), ((3u << 20) + 1198) / 1199);
}

} // namespace
} // namespace qrtp
