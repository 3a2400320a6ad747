#include "channel/dtmf_handle.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qrtp {
namespace {

struct SentPacket {
    uint32_t rtpTimestamp = 0;
    bool marker = false;
    std::array<uint8_t, 4> payload{};

    bool operator==(const SentPacket&) const = default;
};

class RecordingStream final : public IDtmfStream {
public:
    void CountTelephoneEventPacket() override { ++counted; }
    Result SendMediaDataByPacket(const MediaDataRecord& record) override
    {
        EXPECT_EQ(record.codecType, CODEC_TYPE_TELEPHONE_EVENT);
        EXPECT_EQ(record.size, 4U);
        EXPECT_EQ(record.csrcCount, 0);
        SentPacket packet{record.rtpTimestamp, record.marker, {}};
        std::copy_n(record.data, 4, packet.payload.begin());
        sent.push_back(packet);
        return QRTP_ERR_FAILED; // not looked at
    }

    int counted = 0;
    std::vector<SentPacket> sent;
};

/// The wire bytes of RFC 4733: event, E|R|volume, duration in network order.
std::array<uint8_t, 4> Payload(uint8_t event, bool end, uint8_t volume, uint16_t duration)
{
    return {event, static_cast<uint8_t>((end ? 0x80 : 0) | volume), static_cast<uint8_t>(duration >> 8),
            static_cast<uint8_t>(duration)};
}

constexpr uint32_t kClockRate = 8000;
constexpr uint32_t kFrameUnits = 160;   // 20 ms at 8 kHz
constexpr uint32_t kStart = 0xFFFFFE00; // the timestamps wrap during the event

class DtmfHandleTest : public test::CVirtualClockTest {
protected:
    /// Offers the handler the frames at `first` + k × kFrameUnits; gives which of them it kept from the wire.
    std::vector<bool> Frames(uint32_t first, int count)
    {
        std::vector<bool> taken;
        for (int frame = 0; frame < count; ++frame) {
            taken.push_back(m_handle.Process(first + static_cast<uint32_t>(frame) * kFrameUnits));
            AdvanceMs(20);
        }
        return taken;
    }

    RecordingStream m_stream;
    CDtmfHandle m_handle{&m_stream, kClockRate};
};

TEST_F(DtmfHandleTest, AHundredMillisecondEventLeavesAsRfc4733PacketsInPlaceOfTheAudio)
{
    ASSERT_EQ(m_handle.QueueEvent(5, 100, 10), 0);
    EXPECT_EQ(Frames(kStart, 7), (std::vector<bool>{true, true, true, true, true, true, false}));

    const std::vector<SentPacket> expected{
        {kStart, true, Payload(5, false, 10, 160)},  {kStart, false, Payload(5, false, 10, 320)},
        {kStart, false, Payload(5, false, 10, 480)}, {kStart, false, Payload(5, false, 10, 640)},
        {kStart, false, Payload(5, true, 10, 800)},  {kStart, false, Payload(5, true, 10, 800)},
        {kStart, false, Payload(5, true, 10, 800)},
    };
    EXPECT_EQ(m_stream.sent, expected);
    EXPECT_EQ(m_stream.counted, 7);
}

TEST_F(DtmfHandleTest, AZeroLengthEventSendsOnlyItsThreeMarkedEndPackets)
{
    m_handle.QueueEvent(11, 0, 63);
    EXPECT_TRUE(m_handle.Process(1000));
    ASSERT_EQ(m_stream.sent.size(), 3U);
    for (const SentPacket& packet : m_stream.sent)
        EXPECT_EQ(packet, (SentPacket{1000, true, Payload(11, true, 63, 0)}));
    EXPECT_FALSE(m_handle.Process(1160));
}

TEST_F(DtmfHandleTest, QueuedEventsFollowEachOtherMoreThan50MillisecondsApart)
{
    m_handle.QueueEvent(1, 40, 0);
    m_handle.QueueEvent(2, 40, 0);
    // Event 1: starts at frame 0, ends at frame 2. Frames 3 and 4 come 20 and 40 ms after its end and are audio;
    // frame 5 comes 60 ms after it and starts event 2.
    EXPECT_EQ(Frames(0, 8), (std::vector<bool>{true, true, true, false, false, true, true, true}));
    ASSERT_EQ(m_stream.sent.size(), 8U);
    EXPECT_EQ(m_stream.sent[4], (SentPacket{5 * kFrameUnits, true, Payload(2, false, 0, 160)}));
    EXPECT_EQ(m_stream.sent[7].payload, Payload(2, true, 0, 320));
}

// Before any event has ended there is no gap to keep, whatever the millisecond tick reads: just after it started, or
// so far on that the tick read as a signed number is negative. The gap after an event is measured across the wrap.
TEST(DtmfHandleClockTest, TheFirstEventStartsAtOnceAndLaterGapsHoldAcrossTheTickWrap)
{
    for (const uint64_t startUs : {uint64_t{10} * kUsPerMs, test::BeforeTickWrapUs(30)}) {
        SCOPED_TRACE(startUs);
        const test::CVirtualTime time(startUs);
        RecordingStream stream;
        CDtmfHandle handle(&stream, kClockRate);
        handle.QueueEvent(1, 40, 0);
        handle.QueueEvent(2, 20, 0);
        std::vector<bool> taken;
        for (uint32_t frame = 0; frame < 7; ++frame) {
            taken.push_back(handle.Process(frame * kFrameUnits));
            time.AdvanceMs(20);
        }
        // Event 1 in frames 0 to 2; frames 3 and 4 are audio, 20 and 40 ms after its end; event 2 from frame 5.
        EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false, true, true}));
        ASSERT_EQ(stream.sent.size(), 7U);
        EXPECT_EQ(stream.sent.front(), (SentPacket{0, true, Payload(1, false, 0, 160)}));
        // Event 2 ends with its first packet, which carries the marker.
        EXPECT_EQ(stream.sent.back(), (SentPacket{5 * kFrameUnits, true, Payload(2, true, 0, 160)}));
    }
}

TEST_F(DtmfHandleTest, ALongEventGoesOnInASecondSegmentWhenTheDurationFieldIsFull)
{
    m_handle.QueueEvent(9, 10000, 0); // 80000 units
    EXPECT_TRUE(m_handle.Process(0));
    EXPECT_TRUE(m_handle.Process(65536));
    const std::vector<SentPacket> expected{{0, false, Payload(9, false, 0, 0xFFFF)},
                                           {65536, false, Payload(9, false, 0, 1)}};
    EXPECT_EQ(m_stream.sent, expected);
    // The rest is measured from the new segment: 80000 - 65535 units.
    m_stream.sent.clear();
    EXPECT_TRUE(m_handle.Process(65536 + 14465));
    ASSERT_EQ(m_stream.sent.size(), 3U);
    EXPECT_EQ(m_stream.sent[0].payload, Payload(9, true, 0, 14465));
}

TEST_F(DtmfHandleTest, TheTwentyFirstQueuedEventIsRefused)
{
    const test::CTraceCapture traces;
    for (size_t event = 0; event < CDtmfQueue::kMaxQueued; ++event)
        EXPECT_EQ(m_handle.QueueEvent(static_cast<uint8_t>(event), 100, 0), 0);
    EXPECT_EQ(m_handle.QueueEvent(0, 100, 0), -1);
    EXPECT_TRUE(traces.Contains(kTraceWarning, "CDtmfQueue::AddDtmf exceed max outBand=20"));
}

TEST_F(DtmfHandleTest, AReceivedPayloadParsesOnlyAtFourBytes)
{
    const std::array<uint8_t, 5> bytes{0x05, 0x8A, 0x03, 0x20, 0x00};
    EXPECT_FALSE(m_handle.ReceivePacket(bytes.data(), 5, 0, false));
    ASSERT_TRUE(m_handle.ReceivePacket(bytes.data(), 4, 0, false));
    const DtmfEvent& event = m_handle.LastReceivedEvent();
    EXPECT_EQ(event.code, 5);
    EXPECT_EQ(event.volume, 10);
    EXPECT_EQ(event.duration, 800);
    EXPECT_TRUE(m_stream.sent.empty());
}

} // namespace
} // namespace qrtp
