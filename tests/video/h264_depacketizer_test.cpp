/*
 * Feeds hand-written H.264 RTP payloads to the depacketizer and checks the NAL units it delivers
 * and the packets it reports as dropped. A test adds payloads in hex to a pending frame, then runs
 * the whole frame through, while callbacks copy the results into vectors for comparison. The
 * payloads are single NAL units, STAP-A packets (type 24) holding several units, and FU-A
 * fragments (type 28) that must form an unbroken run. They can be decoded by hand: the low five
 * bits of the first byte are the type, and in the second byte of an FU-A 0x80 is start, 0x40 is
 * end and the low five bits are the type of the rebuilt unit.
 */
#include "support/trace_capture.h"
#include "video/h264_depacketizer.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// Copies what the callback saw, so that tests need not touch the unit after the callback has
// returned.
struct Delivered {
    std::string hex;
    uint16_t sequence = 0;
    uint16_t packetCount = 0;
    bool marker = false;
    bool last = false;
};

struct DepacketizerFixture : ::testing::Test {
    DepacketizerFixture()
    {
        // `units` and `causes` grow together, so equal indexes belong to the same unit. A test
        // that sets its own unit callback replaces this one and leaves `causes` empty.
        depacketizer.SetUnitCallback([this](CVideoUnit& unit, bool last) {
            units.push_back({ToHex(unit.Bytes()), unit.GetSequence(), unit.GetPacketCount(), unit.HasMarker(), last});
            causes.push_back(unit.GetPopCause());
        });
        depacketizer.SetDropCallback(
            [this](uint32_t count, PacketDropCause cause) { drops.emplace_back(count, cause); });
    }

    // The timestamp is fixed at 3000 because the packets added before a Run stand for one frame.
    void Add(uint16_t sequence, const std::string& payloadHex, bool marker = false)
    {
        FramePacketPtr holder(new CVideoRecvFramePacket);
        holder->Take(test::MakePacket(sequence, 3000, marker, FromHex(payloadHex)));
        frame.push_back(std::move(holder));
    }

    // Results are read after all three depacketizer calls, by which time a fragment run left open
    // at the end of the frame must have been reported as a drop. Clearing `frame` lets the next
    // Add begin a new one.
    void Run(FramePopCause cause = FRAME_POP_COMPLETE)
    {
        depacketizer.HandleRecvFrame(frame, cause);
        depacketizer.FlushVideoUnits();
        depacketizer.ClearFUPackets();
        frame.clear();
    }

    CH264Depacketizer depacketizer;
    FramePacketList frame;
    std::vector<Delivered> units;
    std::vector<FramePopCause> causes;
    std::vector<std::pair<uint32_t, PacketDropCause>> drops;
};

using Drops = std::vector<std::pair<uint32_t, PacketDropCause>>;

TEST_F(DepacketizerFixture, RebuildsAWholeFuARun)
{
    // 0x7c keeps the unit's top three bits (0x60) and 0x85 its type 5, which together rebuild the
    // header 0x65 ahead of the data. The unit takes its sequence from the first packet and its
    // marker from the last.
    Add(100, "7c85 0102");
    Add(101, "7c05 0304");
    Add(102, "7c45 05", true);
    Run(FRAME_POP_TIMEOUT);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].hex, "650102030405");
    EXPECT_EQ(units[0].sequence, 100);
    EXPECT_EQ(units[0].packetCount, 3);
    EXPECT_TRUE(units[0].marker);
    EXPECT_TRUE(units[0].last);
    EXPECT_EQ(causes[0], FRAME_POP_TIMEOUT);
    EXPECT_TRUE(drops.empty());
}

TEST_F(DepacketizerFixture, DropsARunWithAGapAndShowsItsMap)
{
    const test::CTraceCapture trace(kTraceVerbose);
    // Packet 101 is left out. The drop counts the 2 packets that arrived, not the missing one, and
    // the map shows start, gap and end as s0e with 2 of 3 present.
    Add(100, "7c85 0102");
    Add(102, "7c45 05", true);
    Run();
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(drops, (Drops{{2, PACKET_DROP_FU_INCOMPLETE}}));
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CH264Depacketizer::InterruptFUMode: [PacketDropping]: Fragment "
                                              "timeout, ssrc=287454020, rtpTS=3000, startFU=1, endFU=1, packets: "
                                              "[100, 102]:[s0e]:[2/3]"));
}

TEST_F(DepacketizerFixture, InterruptsRunsThatDoNotEnd)
{
    struct Case {
        const char* name;
        std::vector<std::string> payloads;
        std::vector<std::string> units;
        Drops drops;
    };
    // A run is all or nothing: once broken, its fragments are dropped in one report, and a valid
    // payload that broke it is still handled. With two starts, the first packet is 1 drop while 02
    // and 03 form a unit. The 2-byte fragment has no data behind its two header bytes, and all 3
    // packets go.
    const std::vector<Case> cases = {
        {"a single NAL unit after a start", {"7c85 01", "4101"}, {"4101"}, {{1, PACKET_DROP_FU_INCOMPLETE}}},
        {"a STAP-A after a start", {"7c85 01", "18 0001 41"}, {"41"}, {{1, PACKET_DROP_FU_INCOMPLETE}}},
        {"two starts", {"7c85 01", "7c85 02", "7c45 03"}, {"650203"}, {{1, PACKET_DROP_FU_INCOMPLETE}}},
        {"the frame ends", {"7c85 01", "7c05 02"}, {}, {{2, PACKET_DROP_FU_INCOMPLETE}}},
        {"no start", {"7c05 01", "7c45 02"}, {}, {{2, PACKET_DROP_FU_INCOMPLETE}}},
        {"a 2-byte FU-A", {"7c85 01", "7c05", "7c45 02"}, {}, {{3, PACKET_DROP_FU_INCOMPLETE}}},
        {"both S and E", {"7cc5 0102"}, {"650102"}, {}},
    };
    for (const Case& c : cases) {
        // The cases share one depacketizer and the same sequence numbers, so fragments left over
        // from one case could spoil the next.
        uint16_t sequence = 500;
        for (const std::string& payload : c.payloads)
            Add(sequence++, payload);
        units.clear();
        drops.clear();
        Run();
        std::vector<std::string> hex;
        for (const Delivered& unit : units)
            hex.push_back(unit.hex);
        EXPECT_EQ(hex, c.units) << c.name;
        EXPECT_EQ(drops, c.drops) << c.name;
    }
}

TEST_F(DepacketizerFixture, SplitsAStapAIntoUnitsThatShareThePacket)
{
    // Holding the shared pointers keeps the packet alive after Run has emptied the frame, so it
    // can still be inspected below.
    std::vector<SharedRTPPacketPtr> packets;
    depacketizer.SetUnitCallback([&](CVideoUnit& unit, bool last) {
        units.push_back({ToHex(unit.Bytes()), unit.GetSequence(), unit.GetPacketCount(), unit.HasMarker(), last});
        packets.push_back(unit.GetSharedPacket());
    });
    // 0x38 is type 24; then come the 2-byte sizes 2, 3 and 1, each ahead of its unit. The packet
    // has the marker, but it is passed on with the last unit alone.
    Add(7, "38 0002 6701 0003 6802 03 0001 65", true);
    Run();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].hex, "6701");
    EXPECT_EQ(units[1].hex, "680203");
    EXPECT_EQ(units[2].hex, "65");
    EXPECT_FALSE(units[0].marker);
    EXPECT_FALSE(units[1].marker);
    EXPECT_TRUE(units[2].marker);
    EXPECT_EQ((std::vector<bool>{units[0].last, units[1].last, units[2].last}),
              (std::vector<bool>{false, false, true}));
    ASSERT_NE(packets[0], nullptr);
    EXPECT_EQ(packets[0], packets[2]);
    EXPECT_EQ(packets[0]->GetSequenceNumber(), 7);
}

TEST_F(DepacketizerFixture, HandlesStapAEdges)
{
    struct Case {
        const char* name;
        const char* payload;
        std::vector<std::string> units;
        Drops drops;
    };
    // A faulty packet yields no units at all: with an empty unit last, the 65 ahead of it is not
    // delivered either. An empty unit ahead of another is merely skipped.
    const std::vector<Case> cases = {
        {"one unit", "18 0001 65", {"65"}, {}},
        {"an empty unit first", "18 0000 0001 65", {"65"}, {}},
        {"a size past the end", "18 0005 6501", {}, {{1, PACKET_DROP_STAP_ERROR}}},
        {"an empty unit last", "18 0001 65 0000", {}, {{1, PACKET_DROP_STAP_ERROR}}},
        {"only its header", "18", {}, {{1, PACKET_DROP_STAP_ERROR}}},
    };
    for (const Case& c : cases) {
        Add(1, c.payload);
        units.clear();
        drops.clear();
        Run();
        std::vector<std::string> hex;
        for (const Delivered& unit : units)
            hex.push_back(unit.hex);
        EXPECT_EQ(hex, c.units) << c.name;
        EXPECT_EQ(drops, c.drops) << c.name;
    }
}

TEST_F(DepacketizerFixture, SingleUnitsAreViewsIntoTheirPackets)
{
    std::vector<bool> views;
    depacketizer.SetUnitCallback([&](CVideoUnit& unit, bool) {
        // The packet count and the last flag are constants here, as this test does not read them.
        units.push_back({ToHex(unit.Bytes()), unit.GetSequence(), 1, unit.HasMarker(), false});
        // No owned buffer and a data pointer equal to the packet's payload mean that the unit was
        // not copied.
        views.push_back(unit.GetOwnedBuffer() == nullptr && unit.GetData() == unit.GetPacket()->GetPayloadData());
    });
    // Types 25 and 29 of interleaved mode are passed on whole.
    Add(1, "6501");
    Add(2, "79 0102");
    Add(3, "7d 0304");
    Add(4, "");
    Add(5, "41", true);
    Run();
    ASSERT_EQ(units.size(), 4u) << "an empty payload is ignored";
    EXPECT_EQ(units[1].hex, "790102");
    EXPECT_EQ(units[2].hex, "7d0304");
    EXPECT_TRUE(units[3].marker);
    EXPECT_EQ(views, (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(drops.empty());
}

} // namespace
} // namespace qrtp
