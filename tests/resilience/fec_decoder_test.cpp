/*
 * Feeds media and repair packets to CRovaRSRecoveryDecoder and checks exactly which packets it
 * delivers, then tests the trackers that turn block and sequence counts into loss reports. Repair
 * packets come from a real encoder through Protect() or are written byte by byte where a header
 * must lie. A block of k source symbols can be rebuilt once any k distinct symbols, media or
 * repair, are held, and most expectations follow from counting them. The fixture's clock, repair
 * sequence and block number advance with each call, so the order of calls within a test is part of
 * the test.
 */
#include "resilience/rsfec/rova_fec_trackers.h"
#include "resilience/rsfec/rs_recovery_decoder.h"
#include "resilience/rsfec/rs_recovery_encoder.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace rova {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMediaSsrc = 0x5A5A;
constexpr uint32_t kFecSsrc = 0xFEC;

// Bytes 2 and 3 hold the sequence number in network order, as in an RTP header, so length must be
// at least 4. The filler is seq * 7 modulo 256, which differs for any two numbers with different
// low bytes, so a wrongly rebuilt neighbour does not compare equal.
Bytes MediaPacket(uint16_t seq, size_t length = 200)
{
    Bytes packet(length, static_cast<uint8_t>(seq * 7));
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    return packet;
}

/// Blocks of four packets with one repair packet each, as a sender makes them.
class RecoveryDecoder : public testing::Test {
protected:
    // Off so that tests can jump through the number space freely; the test of the check itself
    // turns it on again.
    RecoveryDecoder() { m_decoder.SetCheckMediaSequence(false); }

    /// The repair packets of one block of the given media.
    std::vector<Bytes> Protect(const std::vector<uint16_t>& seqs, int32_t repairs = 1, uint8_t version = kFecHeaderV0)
    {
        std::vector<Bytes> out;
        // Each call makes a new encoder, so the running block number has to be handed in.
        // Otherwise every block would carry the same number and the decoder would take them for
        // one.
        CRovaRSRecoveryEncoder encoder(
            &out,
            [](void* owner, const uint8_t* packet, uint64_t length, uint16_t, uint32_t) {
                static_cast<std::vector<Bytes>*>(owner)->emplace_back(packet, packet + length);
            },
            nullptr, false, version, 1504, m_nextBlock++);
        FecConfig config;
        config.targetR = repairs;
        // max_K equals the number of packets, so the block closes with the last of them and its
        // repair packets are in out before the return.
        config.max_K = static_cast<uint32_t>(seqs.size());
        config.protectionMode = PROTECTION_MODE_FIXED;
        // Must come before the first media packet, since it tells the encoder the block size and
        // repair count.
        encoder.OnFecConfigChange(config, 1);
        for (const uint16_t seq : seqs) {
            const Bytes packet = MediaPacket(seq);
            encoder.addMediaPacket(kMediaSsrc, seq, packet.data(), packet.size(), false, 10, 0);
        }
        return out;
    }

    // For ordinary packets in these tests the result is true when the packet completes a rebuild
    // and false when it is only stored. A packet that came by retransmission can answer true
    // without a rebuild.
    bool Media(uint16_t seq, uint32_t recvType = RECV_ORDINARY)
    {
        const Bytes packet = MediaPacket(seq);
        return m_decoder.receiveInd(kMediaSsrc, seq, packet.data(), packet.size(), false, m_now += 5, recvType);
    }

    // Every call takes a new sequence number, so sending the same payload twice is not
    // recognisable by its number. Only the overload below lets a test choose it.
    bool Repair(const Bytes& payload) { return Repair(payload, m_fecSeq++); }
    bool Repair(const Bytes& payload, uint16_t seq)
    {
        return m_decoder.receiveInd(kFecSsrc, seq, payload.data(), payload.size(), true, m_now += 5, RECV_ORDINARY);
    }

    // Declared before the decoder, whose callback appends to it. The bytes are copied, so they can
    // be compared after receiveInd has returned.
    std::vector<Bytes> m_rebuilt;
    CRovaRSRecoveryDecoder m_decoder{
        0,
        [this](uint64_t, const uint8_t* packet, uint64_t length) { m_rebuilt.emplace_back(packet, packet + length); },
        kFecHeaderV1};
    uint32_t m_now = 1000;
    uint16_t m_fecSeq = 300;
    uint16_t m_nextBlock = 0;
};

TEST_F(RecoveryDecoder, RebuildsALostPacketOnce)
{
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4});
    ASSERT_EQ(repairs.size(), 1U);
    EXPECT_FALSE(Media(1));
    EXPECT_FALSE(Media(2));
    EXPECT_FALSE(Media(4));
    // Three media symbols and one repair symbol make the four that the block needs.
    EXPECT_TRUE(Repair(repairs[0]));
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0], MediaPacket(3));

    // A retransmitted copy only counts, and the same repair packet again rebuilds nothing.
    EXPECT_TRUE(Media(3, RECV_BY_RTX));
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_EQ(m_rebuilt.size(), 1U);
}

TEST_F(RecoveryDecoder, ACopyOfAHeldMediaPacketIsNoSecondSymbol)
{
    // Packets of another stream whose numbers fall with 2's among those the decoder holds, some pushed out again.
    constexpr uint32_t kNeighbourSsrc = 0x0C0C;
    // 64 steps of 1024 are 65536, so the numbers 2 + i * 1024 come round after 64 packets. At i =
    // 64 the other stream even uses the number 2 itself, which only the SSRC tells apart.
    constexpr uint16_t kSharedNumberStep = 1024;
    constexpr int kMorePacketsThanSlots = 300;
    for (int i = 1; i <= kMorePacketsThanSlots; ++i) {
        const auto seq = static_cast<uint16_t>(2 + i * kSharedNumberStep);
        const Bytes packet = MediaPacket(seq);
        m_decoder.receiveInd(kNeighbourSsrc, seq, packet.data(), packet.size(), false, m_now += 5, RECV_ORDINARY);
    }
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4});
    EXPECT_FALSE(Media(1));
    EXPECT_FALSE(Media(2));
    EXPECT_FALSE(Media(2));
    // With the copy counted, the repair would make four symbols of three packets.
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_TRUE(m_rebuilt.empty());
    // The third distinct media packet, with the stored repair, makes four real symbols, and now
    // packet 3 comes back.
    EXPECT_TRUE(Media(4));
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0], MediaPacket(3));
}

TEST_F(RecoveryDecoder, RandomBlocksAmongCopiesAndNeighboursRebuildEachLostPacket)
{
    // Blocks anywhere in the number space, wraps included, whose packets come more than once, among packets of
    // another stream whose numbers share their buckets, enough at times to push every older packet out of the ring.
    constexpr uint32_t kNeighbourSsrc = 0x0C0C;
    constexpr uint16_t kBucketStep = 1024;
    constexpr int kRounds = 300;
    constexpr int kMostNeighboursBefore = 300;
    constexpr int kMostNeighboursAmong = 40;
    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 random(17);
    const auto below = [&random](int bound) { return static_cast<int>(random() % static_cast<uint32_t>(bound)); };
    const auto neighbour = [&](uint16_t near) {
        // The multiple may be 0, so a neighbour can have exactly the number of a packet of the
        // block. The sum wraps at 65536 by the cast.
        const auto seq = static_cast<uint16_t>(near + below(64) * kBucketStep);
        const Bytes packet = MediaPacket(seq);
        m_decoder.receiveInd(kNeighbourSsrc, seq, packet.data(), packet.size(), false, m_now += 5, RECV_ORDINARY);
    };
    for (int round = 0; round < kRounds; ++round) {
        // Every third round starts between 65531 and 65534, at or just before the wrap: 65534
        // gives 65534, 65535, 0, 1.
        const auto first = static_cast<uint16_t>(round % 3 == 0 ? 65534 - below(4) : random());
        const std::vector<uint16_t> seqs{first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2),
                                         static_cast<uint16_t>(first + 3)};
        const std::vector<Bytes> repairs = Protect(seqs);
        ASSERT_EQ(repairs.size(), 1U);
        const size_t lost = static_cast<size_t>(below(4));
        // Up to 299 neighbours come before the block, so pushing out older packets does no harm to
        // this round.
        for (int i = below(kMostNeighboursBefore); i > 0; --i)
            neighbour(seqs[static_cast<size_t>(below(4))]);
        for (size_t i = 0; i < seqs.size(); ++i) {
            if (i == lost)
                continue;
            // Runs one to three times, since 0 is included. Three packets with three copies each
            // and at most four neighbours after each copy give 36 neighbours, below
            // kMostNeighboursAmong, so the block's own packets are not pushed out before the
            // repair arrives.
            for (int copy = below(3); copy >= 0; --copy) {
                EXPECT_FALSE(Media(seqs[i])) << "round " << round;
                for (int n = below(kMostNeighboursAmong / 8); n > 0; --n)
                    neighbour(seqs[static_cast<size_t>(below(4))]);
            }
        }
        m_rebuilt.clear();
        // Three distinct media packets are held, however many copies came, so the single repair
        // packet must complete the block at once.
        EXPECT_TRUE(Repair(repairs[0])) << "round " << round;
        ASSERT_EQ(m_rebuilt.size(), 1U) << "round " << round;
        EXPECT_EQ(m_rebuilt[0], MediaPacket(seqs[lost])) << "round " << round;
    }
}

TEST_F(RecoveryDecoder, RebuildsWhenTheLastNeededMediaArrivesAfterTheRepair)
{
    // Two repair packets for four media packets, with the wrap in the middle of the block. Any two
    // media packets are then enough.
    const std::vector<Bytes> repairs = Protect({65534, 65535, 0, 1}, 2);
    EXPECT_FALSE(Repair(repairs[1]));
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_FALSE(Media(0));
    // This is the fourth symbol after two repairs and packet 0. The lost packets are the first and
    // last of the block and are delivered in block order, not by numeric value.
    EXPECT_TRUE(Media(65535));
    ASSERT_EQ(m_rebuilt.size(), 2U);
    EXPECT_EQ(m_rebuilt[0], MediaPacket(65534));
    EXPECT_EQ(m_rebuilt[1], MediaPacket(1));
}

TEST_F(RecoveryDecoder, ACopyOfARepairPacketUnderANewSequenceNumberDoesNotSpoilTheBlock)
{
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4}, 2);
    EXPECT_FALSE(Media(1));
    EXPECT_FALSE(Media(4));
    EXPECT_FALSE(Repair(repairs[0]));
    // The same payload arrives under the next sequence number. Counted twice, it would make four
    // symbols with packets 1 and 4 while only three are distinct, and the decoding would have
    // nothing sound to solve.
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_FALSE(Media(1));
    // The other repair packet is the real fourth symbol.
    EXPECT_TRUE(Repair(repairs[1]));
    ASSERT_EQ(m_rebuilt.size(), 2U);
    EXPECT_EQ(m_rebuilt[0], MediaPacket(2));
    EXPECT_EQ(m_rebuilt[1], MediaPacket(3));
}

TEST_F(RecoveryDecoder, RefusesAHeaderVersionAboveItsOwn)
{
    // This decoder knows only version 0, while the fixture's accepts version 1 and is given
    // version 0 by Protect(), so a lower version is fine and a higher one is not.
    CRovaRSRecoveryDecoder decoder(0, nullptr, kFecHeaderV0);
    const std::vector<Bytes> repairs = Protect({1, 2}, 2, kFecHeaderV1);
    const qrtp::test::CResilienceLogCapture log;
    EXPECT_FALSE(decoder.receiveInd(kFecSsrc, 1, repairs[0].data(), repairs[0].size(), true, 10, RECV_ORDINARY));
    EXPECT_TRUE(log.Contains("The received header version is not supported"));
    EXPECT_FALSE(decoder.receiveInd(kFecSsrc, 2, repairs[1].data(), repairs[1].size(), true, 10, RECV_ORDINARY));
}

TEST_F(RecoveryDecoder, WithTheSequenceCheckRefusesRepairsFarFromTheMedia)
{
    m_decoder.SetCheckMediaSequence(true);
    EXPECT_FALSE(Media(100));
    // The block starts 1100 numbers after the media seen so far.
    const std::vector<Bytes> far = Protect({1200, 1201});
    EXPECT_FALSE(Repair(far[0]));
    // With the repair kept, this packet would complete the block of two and rebuild 1200. Sending
    // 1201 first is what shows that the repair was dropped.
    EXPECT_FALSE(Media(1201));
    EXPECT_FALSE(Media(1200));
    EXPECT_TRUE(m_rebuilt.empty());

    const std::vector<Bytes> near = Protect({101, 102});
    // Moves the latest media number next to the block before the repair for 101 and 102 arrives.
    EXPECT_FALSE(Media(101));
    EXPECT_TRUE(Repair(near[0]));
    EXPECT_EQ(m_rebuilt.size(), 1U);
}

TEST_F(RecoveryDecoder, ACompleteBlockIsDoneWithoutDecoding)
{
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4}, 2);
    for (const uint16_t seq : {1, 2, 3, 4})
        EXPECT_FALSE(Media(seq));
    // With all four media packets held nothing is missing, so neither repair may report or deliver
    // anything.
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_FALSE(Repair(repairs[1]));
    EXPECT_TRUE(m_rebuilt.empty());
}

TEST_F(RecoveryDecoder, AnExpiredRepairMeetsNoMediaOneWrapLater)
{
    // A complete block, whose repair packet stays, then one that cannot be rebuilt.
    const std::vector<Bytes> complete = Protect({10, 11, 12, 13}, 1);
    for (const uint16_t seq : {10, 11, 12, 13})
        EXPECT_FALSE(Media(seq));
    EXPECT_FALSE(Repair(complete[0]));
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4}, 1);
    EXPECT_FALSE(Media(1));
    EXPECT_FALSE(Repair(repairs[0]));
    // FEC pauses while the media's sequence numbers go once round, and other media fill the ring.
    m_now += 600000;
    // Enough packets of another stream to replace the earlier media in the ring, so what remains
    // to be tested is the old repair packet.
    for (uint16_t seq = 0; seq < 300; ++seq) {
        const Bytes packet = MediaPacket(seq);
        m_decoder.receiveInd(0x7777, seq, packet.data(), packet.size(), false, m_now += 5, RECV_ORDINARY);
    }
    // Same stream and numbers as before but with the last byte changed, as new media would be one
    // wrap later. Together with the old repair, packets 1 to 3 would make four symbols and deliver
    // a packet 4 built from two different times.
    for (uint16_t seq = 1; seq < 4; ++seq) {
        Bytes later = MediaPacket(seq);
        later.back() ^= 0xFF;
        EXPECT_FALSE(
            m_decoder.receiveInd(kMediaSsrc, seq, later.data(), later.size(), false, m_now += 5, RECV_ORDINARY));
    }
    EXPECT_TRUE(m_rebuilt.empty());
}

/// A version-0 header of one entry, with free counts.
Bytes ForgedRepair(uint16_t block, uint8_t k, uint8_t n, uint8_t seqCount, size_t symbolLength, uint32_t ssrc)
{
    // The block number goes into bytes 2 and 3, followed by k, n, k once more and the number of
    // entries.
    Bytes raw{0, 0, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), k, n, k, 1};
    // The entry lists the SSRC and the first number, 1. seqCount is the count of numbers after the
    // first, kept in the upper six bits: 3 lists packets 1 to 4.
    raw.insert(raw.end(),
               {static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                static_cast<uint8_t>(ssrc), 0, 1, static_cast<uint8_t>(seqCount << 2), 0});
    raw.resize(raw.size() + symbolLength, 0x5C);
    return raw;
}

TEST_F(RecoveryDecoder, HostileRepairPacketsDeliverNothing)
{
    // With three of the four listed packets held, one accepted repair symbol is enough to start
    // decoding in the cases with k = 4. They reach the length handling and do not just wait for
    // more symbols.
    for (uint16_t seq = 1; seq < 4; ++seq)
        EXPECT_FALSE(Media(seq));
    const struct {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"no symbol", ForgedRepair(1, 4, 5, 3, 0, kMediaSsrc)},
        {"a 1-byte symbol", ForgedRepair(2, 4, 5, 3, 1, kMediaSsrc)},
        {"a 2-byte symbol", ForgedRepair(3, 4, 5, 3, 2, kMediaSsrc)},
        {"a symbol shorter than the media", ForgedRepair(4, 4, 5, 3, 50, kMediaSsrc)},
        {"a forged length", ForgedRepair(5, 4, 5, 3, 300, kMediaSsrc)},
        {"too long a symbol", ForgedRepair(6, 4, 5, 3, 1508, kMediaSsrc)},
        {"k of 222",
         [] {
             Bytes raw = ForgedRepair(7, 222, 223, 63, 300, kMediaSsrc);
             return raw;
         }()},
    };
    for (const auto& c : cases) {
        // The result is left open; what counts is that nothing is delivered. Each case has its own
        // block number, so a header kept from one does not serve the next.
        Repair(c.payload);
        EXPECT_TRUE(m_rebuilt.empty()) << c.what;
    }
    // k = 222 in many entries of one SSRC.
    Bytes big{0, 0, 0, 9, 222, 223, 222, 4};
    // Counts of 63, 63, 63 and 29 leave out the first number of each entry, so they list 3 * 64 +
    // 30 = 222 packets, matching k. 63 is the most that six bits can hold.
    for (uint16_t i = 0; i < 4; ++i) {
        const auto first = static_cast<uint16_t>(1 + 64 * i);
        big.insert(big.end(), {0, 0, 0x5A, 0x5A, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                               static_cast<uint8_t>((i == 3 ? 29 : 63) << 2), 0});
    }
    big.resize(big.size() + 300, 1);
    Repair(big);
    EXPECT_TRUE(m_rebuilt.empty());
}

TEST_F(RecoveryDecoder, AHalfWhoseOtherHalfWasReceivedIsDeliveredAlone)
{
    // Rebuilding packets 2 and 3 leaves the output of symbol 2 behind.
    const std::vector<Bytes> repairs = Protect({1, 2, 3, 4}, 2);
    Media(1);
    Media(4);
    Repair(repairs[0]);
    ASSERT_TRUE(Repair(repairs[1]));
    ASSERT_EQ(m_rebuilt.size(), 2U);

    // A forged header whose first entry claims a split packet that it does not list: symbol 1 then reads as the first
    // half of the packet whose halves are symbols 2 and 3.
    constexpr uint32_t kOtherSsrc = 0x0B0B;
    const Bytes listed = MediaPacket(10);
    const Bytes split = MediaPacket(20);
    const Bytes phantom(100, 0x33);
    // A split packet takes two symbols of the block, and the cut must be the decoder's own, or the
    // halves would not match the received packet.
    const size_t half = FirstFragmentSize(split.size());
    std::array<FecSymbolDesc, 4> sources{
        {{const_cast<uint8_t*>(listed.data()), 200, 0},
         {const_cast<uint8_t*>(phantom.data()), 100, 1},
         {const_cast<uint8_t*>(split.data()), static_cast<uint16_t>(half), 2},
         {const_cast<uint8_t*>(split.data()) + half, static_cast<uint16_t>(split.size() - half), 3}}};
    std::array<uint8_t, MAX_PACKET_SIZE> repairData{};
    FecSymbolDesc repair{repairData.data(), 0, 0};
    // Encodes over the phantom as symbol 1, so decoding from symbols 0, 2 and 3 and the repair
    // gives back exactly the phantom, a packet that was never sent.
    ASSERT_EQ(MakeWireFecScheme()->Encode({4, 5}, sources.data(), &repair), kFecOk);
    // Uses block number 1, which is still free, because Protect() took 0 above.
    Bytes forged{0, 0, 0, 1, 4, 5, 4, 2, 0, 0, 0x5A, 0x5A, 0, 10, 0, 0x04, 0, 0, 0x0B, 0x0B, 0, 20, 0, 0x80};
    forged.insert(forged.end(), repair.data, repair.data + repair.length);

    EXPECT_FALSE(Media(10));
    EXPECT_FALSE(m_decoder.receiveInd(kOtherSsrc, 20, split.data(), split.size(), false, m_now += 5, RECV_ORDINARY));
    // Packet 10 is one symbol, packet 20 gives two, and the repair is the fourth. Only symbol 1 is
    // missing, and it must come out as its 100 bytes alone, not joined with the output of symbol 2
    // left from the block before.
    EXPECT_TRUE(Repair(forged));
    ASSERT_EQ(m_rebuilt.size(), 3U);
    EXPECT_EQ(m_rebuilt.back(), phantom);
}

TEST_F(RecoveryDecoder, RefusesEmptyOversizedAndSelfRebuiltInputAtItsLimits)
{
    // As long as the longest length passed below, so every length is backed by real memory.
    const Bytes buffer(1601, 1);
    const auto refuses = [&](size_t length, bool isFec, uint32_t recvType, const char* line) {
        // The capture lives for one call, so a line from an earlier case cannot satisfy a later
        // one.
        const qrtp::test::CResilienceLogCapture log;
        EXPECT_FALSE(m_decoder.receiveInd(kMediaSsrc, 9, buffer.data(), length, isFec, m_now += 5, recvType)) << line;
        EXPECT_TRUE(log.Contains(line)) << line;
    };
    refuses(0, false, RECV_ORDINARY, "receiveInd, bufLen = 0");
    refuses(1601, true, RECV_ORDINARY, "receiveInd, bufLen > MAX_ROVA_DATA_BUFFER_SIZE");
    refuses(1505, false, RECV_ORDINARY, "receiveInd, media packet too big");
    refuses(100, false, RECOVERBYFEC, "receiveInd, recvType = RECOVERBYFEC");
    {
        const qrtp::test::CResilienceLogCapture log;
        // The length is valid, so it is the null pointer that gets refused and not an empty
        // packet.
        EXPECT_FALSE(m_decoder.receiveInd(kMediaSsrc, 9, nullptr, 100, false, m_now, RECV_ORDINARY));
        EXPECT_TRUE(log.Contains("receiveInd, buf nullptr"));
    }

    // The longest media packet is kept: split in two, with the repair packet added for each split, it rebuilds its lost
    // neighbour.
    const std::vector<Bytes> repairs = [&] {
        std::vector<Bytes> out;
        CRovaRSRecoveryEncoder encoder(
            &out,
            [](void* owner, const uint8_t* packet, uint64_t length, uint16_t, uint32_t) {
                static_cast<std::vector<Bytes>*>(owner)->emplace_back(packet, packet + length);
            },
            nullptr, false, kFecHeaderV0, 1504, m_nextBlock++);
        FecConfig config;
        config.targetR = 1;
        // Two packets of 1504 bytes, each split in two, make a block of four symbols. With targetR
        // 1 and one repair packet more for the splits, two come out.
        config.max_K = 2;
        config.protectionMode = PROTECTION_MODE_FIXED;
        encoder.OnFecConfigChange(config, 1);
        for (const uint16_t seq : {20, 21}) {
            const Bytes packet = MediaPacket(seq, 1504);
            encoder.addMediaPacket(kMediaSsrc, seq, packet.data(), packet.size(), false, 10, 0);
        }
        return out;
    }();
    ASSERT_EQ(repairs.size(), 2U);
    const Bytes longest = MediaPacket(20, 1504);
    EXPECT_FALSE(
        m_decoder.receiveInd(kMediaSsrc, 20, longest.data(), longest.size(), false, m_now += 5, RECV_ORDINARY));
    // Both halves of packet 20 and this repair are three symbols; the second repair is the fourth
    // and brings back both halves of packet 21, joined into one packet.
    EXPECT_FALSE(Repair(repairs[0]));
    EXPECT_TRUE(Repair(repairs[1]));
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0], MediaPacket(21, 1504));

    // A later repair packet of a block, with the cached header but a symbol too long for a packet.
    const Bytes first = ForgedRepair(2, 4, 5, 3, 300, 0x6666);
    // Same block, counts and SSRC as the packet before, so it passes on everything except its
    // length. The limit has to hold for later repair packets of a block too.
    const Bytes tooLong = ForgedRepair(2, 4, 5, 3, 1507, 0x6666);
    Repair(first);
    const qrtp::test::CResilienceLogCapture log;
    EXPECT_FALSE(Repair(tooLong));
    EXPECT_TRUE(log.Contains("receiveInd, FEC payload too big"));
}

TEST_F(RecoveryDecoder, AFloodOfForgedSsrcsLeavesARealStreamRecoverable)
{
    std::mt19937 random(99);
    for (int i = 0; i < 20000; ++i) {
        // Symbols are 1 to 1400 bytes long. Block number, SSRC and sequence number are random as
        // well, so hardly any two packets belong together.
        Bytes forged = ForgedRepair(static_cast<uint16_t>(random()), 4, 6, 3, 1 + random() % 1400,
                                    static_cast<uint32_t>(random()));
        // Makes k 4 or 5 while the entry still lists four packets, so about half of the headers
        // contradict themselves.
        forged[4] = static_cast<uint8_t>(4 + random() % 2);
        m_decoder.receiveInd(static_cast<uint32_t>(random()), static_cast<uint16_t>(random()), forged.data(),
                             forged.size(), true, m_now += 1, RECV_ORDINARY);
        const Bytes media = MediaPacket(static_cast<uint16_t>(random()));
        m_decoder.receiveInd(static_cast<uint32_t>(random()), static_cast<uint16_t>(random()), media.data(),
                             media.size(), false, m_now, RECV_ORDINARY);
    }
    EXPECT_TRUE(m_rebuilt.empty());

    // The flood moved the block numbers on; a real stream takes over once its numbers run in a row.
    m_now += 10000;
    m_nextBlock = 40000;
    // Each block of four lacks its third packet and gets one repair, so it can be rebuilt as soon
    // as the decoder follows the new block numbers.
    for (int block = 0; block < 5; ++block) {
        const auto base = static_cast<uint16_t>(5000 + 4 * block);
        const std::vector<Bytes> repairs = Protect(
            {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
        Media(base);
        Media(static_cast<uint16_t>(base + 1));
        Media(static_cast<uint16_t>(base + 3));
        Repair(repairs[0]);
    }
    // Three of five are asked for, because the first blocks may go by before the numbers count as
    // a row. The last one must work: its base is 5016 and its lost packet 5018.
    ASSERT_GE(m_rebuilt.size(), 3U);
    EXPECT_EQ(m_rebuilt.back(), MediaPacket(5000 + 4 * 4 + 2));
}

TEST(SourceBlockTracker, TagsTheLineOfARepairForMorePacketsThanSymbols)
{
    SourceBlockTracker tracker;
    tracker.SetLogPrefix("call");
    // Six packets for four source symbols. This first call comes before the capture, so the lines
    // checked below are from the repeated call for the same block.
    tracker.addRepair(1, 4, 2, 6, 1000);
    const qrtp::test::CResilienceLogCapture log;
    tracker.addRepair(1, 4, 2, 6, 1000);
    EXPECT_TRUE(log.Contains("call [rsfec] rsfec/RovaFecTrackers:SourceBlockTracker::addRepair:"));
    EXPECT_TRUE(
        log.Contains(" ERROR: The number of packets can be larger than the number or source symbols  fec_ssrc="));
}

TEST(SourceBlockTracker, ProtectsNineTenthsWithTheBurstThatBringsTheReceivedPacketsThere)
{
    // Blocks 0 to 3 lose four of ten packets, block 4 also a repair packet: bursts of 4 (four times) and 5. Of 100
    // expected packets 80 came; 90 needs the bursts up to 4, which bring 16 more.
    SourceBlockTracker tracker;
    // An SSRC must be added before its media are counted; countMedia() returns false for one that
    // is not held.
    ASSERT_TRUE(tracker.addSsrc(kMediaSsrc));
    uint32_t now = 1000;
    for (uint16_t block = 0; block < 10; ++block) {
        tracker.addRepair(block, 10, 2, 10, now += 100);
        const uint16_t received = block < 5 ? 6 : 10;
        for (uint16_t i = 0; i < received; ++i) {
            tracker.countMedia(kMediaSsrc, static_cast<uint16_t>(block * 10 + i));
            tracker.addSource(block, 1);
        }
        // Block 4 gets one of its two repair packets. Its burst is the four lost media packets
        // plus that repair, hence 5.
        if (block != 4)
            tracker.addRepair(block, 10, 2, 10, now);
        tracker.checkBlock(block, now);
    }
    // Without enough repair packets counted, report() returns false and fills in nothing to
    // compare.
    for (uint16_t seq = 0; seq < 60; ++seq)
        tracker.countFec(seq);
    FecFeedbackReport report;
    ASSERT_TRUE(tracker.report(report));
    EXPECT_EQ(report.maxBurst, 5);
    // 80 received packets plus 4 * 4 = 16 from the bursts of 4 are 96 of 100, which reaches 90, so
    // the burst of 5 is not needed.
    EXPECT_EQ(report.protect90, 4);
    EXPECT_EQ(report.rtpPkt, 80U);
}

TEST(SeqRangeStats, FollowsLatePacketsWrapsAndJumpsOnlyOnceConfirmed)
{
    SeqRangeStats stats;
    for (const uint16_t seq : {100, 101, 102})
        stats.Update(seq);
    EXPECT_EQ(stats.ExpectedInPeriod(), 3U);
    stats.Update(90); // late, within 128
    EXPECT_EQ(stats.base, 90);
    // The range now runs from 90 to 102, which is 13 numbers, although only four of them arrived.
    EXPECT_EQ(stats.ExpectedInPeriod(), 13U);
    stats.Update(5000); // a jump waits for the next number to confirm it
    EXPECT_EQ(stats.highest, 102);
    EXPECT_EQ(stats.ExpectedInPeriod(), 13U);
    // Replaces 5000 as the number waiting for confirmation. 7001 follows directly on it, so the
    // range restarts at 7000 and holds two numbers.
    stats.Update(7000); // another lone one
    stats.Update(7001);
    EXPECT_EQ(stats.highest, 7001);
    EXPECT_EQ(stats.base, 7000);
    EXPECT_EQ(stats.ExpectedInPeriod(), 2U);
    // Counts every update, the unconfirmed 5000 included.
    EXPECT_EQ(stats.totalReceived, 7U);

    // A jump confirmed at 0 counts the number before it, 65535, as a completed cycle.
    SeqRangeStats wrapping;
    wrapping.Update(30000);
    // A jump from 30000 that 0 confirms by following it directly. The range is 65535 and 0, so 2
    // expected, and going on to 5 makes it 7.
    wrapping.Update(65535);
    wrapping.Update(0);
    EXPECT_EQ(wrapping.base, 0);
    EXPECT_EQ(wrapping.highest, 0);
    EXPECT_EQ(wrapping.ExpectedInPeriod(), 2U);
    wrapping.Update(5);
    EXPECT_EQ(wrapping.ExpectedInPeriod(), 7U);
}

TEST(SourceBlockTracker, ReportsLossBeforeAndAfterRecovery)
{
    SourceBlockTracker tracker;
    uint32_t now = 1000;
    for (uint16_t block = 0; block < 10; ++block) {
        tracker.addRepair(block, 10, 2, 10, now += 100);
        // Blocks 0 to 4 lose two packets; block 4 also loses a repair packet and cannot be rebuilt.
        const int received = block < 5 ? 8 : 10;
        for (int i = 0; i < received; ++i)
            tracker.addSource(block, 1);
        if (block != 4)
            tracker.addRepair(block, 10, 2, 10, now);
        tracker.checkBlock(block, now);
    }
    FecFeedbackReport report;
    // The blocks alone are too little for a report, since no repair packets have been counted yet.
    EXPECT_FALSE(tracker.report(report));
    // The numbers run from 65530 over the wrap to 53. Read without the wrap they would look like a
    // huge gap, so a fecLoss of 0 shows that it is followed.
    for (uint16_t seq = 0; seq < 60; ++seq)
        tracker.countFec(static_cast<uint16_t>(65530 + seq));
    ASSERT_TRUE(tracker.report(report));
    // Loss is given in 256ths: 10 of 100 packets are lost, 25.6, rounded to 26. After recovery
    // only the two of block 4 are missing, 5.12, rounded to 5.
    EXPECT_EQ(report.beforeLoss, 26);
    EXPECT_EQ(report.afterLoss, 5);
    // Two lost media packets and one lost repair packet in block 4.
    EXPECT_EQ(report.maxBurst, 3);
    EXPECT_EQ(report.fecLoss, 0);
    EXPECT_EQ(report.fecPkt, 60U);
    // A new period has too little again.
    EXPECT_FALSE(tracker.report(report));
}

TEST(SourceBlockTracker, ForgetsTheSsrcUsedLongestAgo)
{
    SourceBlockTracker tracker;
    // Fills every place, so one SSRC more must push another out.
    for (uint32_t ssrc = 1; ssrc <= 128; ++ssrc)
        ASSERT_TRUE(tracker.addSsrc(ssrc));
    // False because it is already held, not because there is no room.
    EXPECT_FALSE(tracker.addSsrc(5));
    // Counting a packet makes SSRC 1 the latest used, which leaves 2 as the oldest. So 129 takes
    // the place of 2, and 1 keeps its count.
    EXPECT_TRUE(tracker.countMedia(1, 10));
    EXPECT_TRUE(tracker.addSsrc(129));
    EXPECT_EQ(tracker.getReceived(1), 1U);
    EXPECT_FALSE(tracker.countMedia(2, 10));
}

} // namespace
} // namespace rova
