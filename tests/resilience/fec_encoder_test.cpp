/*
 * Checks when a block of media packets closes and how many repair packets it then gets, first on
 * the agent alone and then through the whole encoder. The agent tests feed GetR one packet at a
 * time, with a tick, the packet's number in the block, its size, a marker flag and an SSRC. Here 0
 * keeps the block open, a positive result closes it with that many repairs, and -1 closes it with
 * none. The encoder tests push packets through addMediaPacket, catch the repairs in a callback and
 * parse their headers; one also feeds them to a decoder to rebuild a lost packet. Ticks are passed
 * in as plain numbers, so no test waits for real time.
 */
#include "resilience/rsfec/fec_protection_agent.h"
#include "resilience/rsfec/rs_recovery_decoder.h"
#include "resilience/rsfec/rs_recovery_encoder.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rova {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields not named here, such as the probe rate, the loss values and useResidualModel, keep their
// FecConfig defaults, and tests that need them set them afterwards. With fecBudgetBps left at 0 a
// config carries no repair budget.
FecConfig Config(int32_t targetR, uint32_t maxK, ProtectionMode mode, uint32_t fecBudgetBps = 0)
{
    FecConfig config;
    config.targetR = targetR;
    config.max_K = maxK;
    config.protectionMode = mode;
    config.fecBudgetBps = fecBudgetBps;
    config.bandwidthBps = 2000000;
    return config;
}

TEST(FecProtectionAgent, WithoutFecClosesEveryBlockUnprotected)
{
    // No configuration is given, so this pins the default: -1 for each packet, whether or not it
    // carries the marker.
    CFecProtectionAgent agent;
    for (uint32_t k = 1; k < 5; ++k)
        EXPECT_EQ(agent.GetR(100 + k, k, 1000, k == 4, 1), -1);
}

TEST(FecProtectionAgent, FixedModeProtectsFullBlocks)
{
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(Config(2, 10, PROTECTION_MODE_FIXED), 1);
    // The marker is set on each of these packets to show that in fixed mode it does not close a
    // block early; only reaching max_K does.
    for (uint32_t k = 1; k < 10; ++k)
        EXPECT_EQ(agent.GetR(100, k, 1000, true, 1), 0) << k;
    EXPECT_EQ(agent.GetR(100, 10, 1000, false, 1), 2);
    EXPECT_EQ(agent.GetStats().max_K, 10U);
}

TEST(FecProtectionAgent, DynamicModeWaitsForTheDelayBudget)
{
    // A budget for one 1000-byte repair packet in 100 ms.
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(Config(3, 64, PROTECTION_MODE_DYNAMIC, 80000), 1);
    EXPECT_EQ(agent.GetR(1000, 1, 1000, false, 1), 0);
    EXPECT_EQ(agent.GetR(1030, 2, 1000, false, 1), 0);
    // At 69 ms after the first packet the block is still just inside the 70 ms delay limit, so it
    // must stay open.
    EXPECT_EQ(agent.GetR(1069, 3, 1000, false, 1), 0);
    const qrtp::test::CResilienceLogCapture log;
    // 100 ms at 80000 bps earns 8000 bits, which is one 1000-byte repair. The budget therefore
    // wins over the target of 3.
    EXPECT_EQ(agent.GetR(1100, 4, 1000, false, 1), 1);
    EXPECT_TRUE(log.Contains("reason:MaxDelay > 70"));
}

TEST(FecProtectionAgent, DynamicModeClosesAtAMarkerWithTheFullCount)
{
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(Config(2, 64, PROTECTION_MODE_DYNAMIC, 8000000), 1);
    EXPECT_EQ(agent.GetR(1000, 1, 1000, false, 1), 0);
    // A marker alone is not enough. After 1 ms at 8 Mbps the budget is 8000 bits, one repair of
    // the two wanted, so the block stays open.
    EXPECT_EQ(agent.GetR(1001, 2, 1000, true, 1), 0);
    EXPECT_EQ(agent.GetR(1002, 3, 1000, false, 1), 0);
    const qrtp::test::CResilienceLogCapture log;
    // Now 3 ms have earned 24000 bits, room for three repairs, so the marker closes the block with
    // the configured 2 and not with 3.
    EXPECT_EQ(agent.GetR(1003, 4, 1000, true, 1), 2);
    EXPECT_TRUE(log.Contains("reason:mBit and Room in interval"));
}

TEST(FecProtectionAgent, BlockClosesAtTheThirtySecondSsrc)
{
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(Config(2, 64, PROTECTION_MODE_DYNAMIC, 8000000), 1);
    agent.OnFecConfigChange(
        [] {
            // Config() has no parameter for the ratio, so the lambda sets it on a copy, and the
            // agent gets it as a second configuration change.
            FecConfig config = Config(2, 64, PROTECTION_MODE_DYNAMIC, 8000000);
            config.fecToRtpRatio = 0.5;
            return config;
        }(),
        2);
    // Each packet brings a new SSRC. There is no marker, the block lasts only 31 ms and max_K is
    // 64, so the number of SSRCs is what is left to close it at 32.
    for (uint32_t k = 1; k < 32; ++k)
        ASSERT_EQ(agent.GetR(1000 + k, k, 500, false, k), 0) << k;
    EXPECT_EQ(agent.GetR(1032, 32, 500, false, 32), 2);
}

TEST(FecProtectionAgent, SavesNoMoreBudgetThanItsCap)
{
    // 64000 bps saved for at most 250 ms is 16000 bits: 20 repair packets of 100 bytes.
    CFecProtectionAgent agent;
    agent.SetMaxAccumulativeBudgetInMs(250);
    agent.OnFecConfigChange(Config(64, 64, PROTECTION_MODE_DYNAMIC, 64000), 1);
    uint32_t now = 1000;
    EXPECT_EQ(agent.GetR(now, 1, 100, false, 1), 0);
    // One minute earns 3840000 bits, enough for 4800 repairs, but the count stops at the
    // configured 64. The unspent rest is what the cap then cuts to 16000 bits.
    EXPECT_EQ(agent.GetR(now += 60000, 2, 100, false, 1), 64);
    // The next block earns 4544 bits in 71 ms and may spend the 16000 saved.
    EXPECT_EQ(agent.GetR(now, 1, 100, false, 1), 0);
    // 4544 + 16000 = 20544 bits, and at 800 bits a repair that gives 25, rounded down. 544 bits
    // remain saved.
    EXPECT_EQ(agent.GetR(now += 71, 2, 100, false, 1), 25);
    EXPECT_EQ(agent.GetR(now, 1, 100, false, 1), 0);
    // Only the remainder carries over: 4544 + 544 = 5088 bits make 6 repairs. A result of 25 here
    // would mean the saved budget had been spent twice.
    EXPECT_EQ(agent.GetR(now += 71, 2, 100, false, 1), 6);
}

TEST(FecProtectionAgent, ProbingFillsTheRateWithRepairPackets)
{
    FecConfig config = Config(1, 64, PROTECTION_MODE_DYNAMIC);
    config.probeRateBps = 800000;
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(config, 1);
    // 100 ms at 800 kbps is 80000 bits; the media took 8000, which leaves 18 packets of 500 bytes.
    EXPECT_EQ(agent.GetR(1000, 1, 500, false, 1), 0);
    const qrtp::test::CResilienceLogCapture log;
    // The 18 repairs exceed targetR, which is 1, and fecBudgetBps is 0, so the count comes from
    // the probe rate alone.
    EXPECT_EQ(agent.GetR(1100, 2, 500, true, 1), 18);
    EXPECT_TRUE(log.Contains("reason:FecFill -> 800000"));

    // The paced sender's budget replaces the agent's own: 40000 bits make 10 packets.
    agent.SetExternalBudgetCallback([] { return 40000U; });
    EXPECT_EQ(agent.GetR(1200, 1, 500, true, 1), 10);
    agent.SetExternalBudgetCallback([] { return 0U; });
    // An external budget of 0 must still close the block, without repairs, rather than hold it
    // open until budget turns up.
    EXPECT_EQ(agent.GetR(1300, 1, 500, true, 1), -1);
}

TEST(FecProtectionAgent, ResidualModelInFixedModeClosesFullBlocks)
{
    FecConfig config = Config(2, 5, PROTECTION_MODE_FIXED, 100000);
    config.useResidualModel = true;
    config.smoothedLoss = 0.1f;
    CFecProtectionAgent agent;
    agent.OnFecConfigChange(config, 1);
    for (uint32_t k = 1; k < 5; ++k)
        EXPECT_EQ(agent.GetR(1000 + k, k, 800, false, 1), 0) << k;
    // In fixed mode the loss model changes neither the block length nor the count: the result is
    // targetR, even though a loss of 10 % is configured.
    EXPECT_EQ(agent.GetR(1005, 5, 800, false, 1), 2);
}

TEST(FecProtectionAgent, ResidualModelClosesAtTheDelayBudgetWithTheRepairsOfTheLossModel)
{
    // Five 1000-byte packets 20 ms apart: the fifth is past the 70 ms budget. The repairs for five sources are 3.62 at
    // 5 % loss and 8.34 at 20 % (worked from the loss model), with the share of the FEC budget in 64 packets as a cap:
    // 16 for 200 kbit/s of 1 Mbit/s, 1.31 for 20 kbit/s. The saved budget adds 0.02 or less.
    const struct {
        float loss;
        uint32_t fecBudgetBps;
        int32_t repairs;
    } cases[] = {{0.05f, 200000, 3}, {0.2f, 200000, 8}, {0.2f, 20000, 1}};
    // The caps come from the FEC budget over the rest of the bandwidth, times 64: 200 / 800 * 64 =
    // 16 and 20 / 980 * 64 = 1.31. The smaller of model and cap is rounded down, so the cases give
    // 3, 8 and 1. The first two exceed targetR, which does not limit the model.
    for (const auto& c : cases) {
        FecConfig config = Config(2, 64, PROTECTION_MODE_DYNAMIC, c.fecBudgetBps);
        config.bandwidthBps = 1000000;
        config.useResidualModel = true;
        config.smoothedLoss = c.loss;
        config.targetResidualLoss = 0.0001f;
        CFecProtectionAgent agent;
        agent.OnFecConfigChange(config, 1);
        for (uint32_t k = 1; k < 5; ++k)
            EXPECT_EQ(agent.GetR(1000 + (k - 1) * 20, k, 1000, false, 1), 0) << k;
        // The fourth packet came at 60 ms, inside the budget; this one comes at 80 ms and closes
        // the block.
        EXPECT_EQ(agent.GetR(1080, 5, 1000, false, 1), c.repairs) << c.loss << " " << c.fecBudgetBps;
    }
}

TEST(FecProtectionAgent, IgnoresAChangeOfTheSmoothedLossAlone)
{
    CFecProtectionAgent agent;
    FecConfig config = Config(2, 10, PROTECTION_MODE_FIXED);
    agent.OnFecConfigChange(config, 1);
    config.smoothedLoss = 0.3f;
    agent.OnFecConfigChange(config, 2);
    // The stored configuration keeps the old loss, so the second call was dropped as a whole and
    // not merged.
    EXPECT_EQ(agent.GetConfig().smoothedLoss, 0.0f);
}

/// Collects the repair packets that an encoder hands out.
struct RepairSink {
    // Both vectors grow together, so one index names the same repair in each.
    std::vector<Bytes> packets;
    std::vector<uint32_t> timestamps;

    // Static, because the encoder calls it with the owner pointer it was constructed with. The
    // bytes are copied, so the tests can read them after the call without relying on the encoder's
    // buffer.
    static void OnRepair(void* owner, const uint8_t* packet, uint64_t length, uint16_t, uint32_t timestamp)
    {
        auto* self = static_cast<RepairSink*>(owner);
        self->packets.emplace_back(packet, packet + length);
        self->timestamps.push_back(timestamp);
    }
};

TEST(RecoveryEncoder, RefusesEmptyAndOversizedPackets)
{
    RepairSink sink;
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, false, kFecHeaderV0);
    encoder.OnFecConfigChange(Config(1, 2, PROTECTION_MODE_FIXED), 1);
    const Bytes big(1505, 1);
    const qrtp::test::CResilienceLogCapture log;
    EXPECT_FALSE(encoder.addMediaPacket(1, 1, big.data(), big.size(), false, 10, 0));
    EXPECT_TRUE(log.Contains("too big or 0. data_size=1505, max_size=1504"));
    EXPECT_FALSE(encoder.addMediaPacket(1, 1, big.data(), 0, false, 10, 0));
    // 1504 bytes is the largest size accepted. The refused packets must not count towards max_K:
    // it takes two accepted ones to close this block of 2.
    EXPECT_TRUE(encoder.addMediaPacket(1, 1, big.data(), 1504, false, 10, 0));
    EXPECT_TRUE(encoder.addMediaPacket(1, 2, big.data(), 100, false, 10, 0));
    ASSERT_EQ(sink.packets.size(), 2U);
    CRsFecHeader header;
    ASSERT_NE(header.Read(sink.packets[0]), 0);
    EXPECT_TRUE(header.IsPacketFragmented(1, 1));
    // The 1504-byte packet is split into two symbols and the 100-byte one stays whole, hence 3
    // symbols from 2 packets.
    EXPECT_EQ(header.GetSrcSymCount(), 3);
}

TEST(RecoveryEncoder, SplitsLongPacketsAndAddsARepairPerSplit)
{
    RepairSink sink;
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, false, kFecHeaderV0);
    encoder.OnFecConfigChange(Config(1, 3, PROTECTION_MODE_FIXED), 1);
    uint16_t seq = 100;
    // 1490 and 1200 bytes are split into halves of 745 and 600, while 300 stays whole: 2 + 1 + 2 =
    // 5 source symbols.
    for (const size_t length : {1490, 300, 1200}) {
        const Bytes packet(length, static_cast<uint8_t>(length));
        ASSERT_TRUE(encoder.addMediaPacket(7, seq++, packet.data(), packet.size(), false, 10, 0));
    }
    // targetR is 1, yet two repairs come out, because losing one split packet costs two symbols.
    // Two packets are split here, and the count is still 2, not 3.
    ASSERT_EQ(sink.packets.size(), 2U);
    CRsFecHeader header;
    ASSERT_NE(header.Read(sink.packets[0]), 0);
    EXPECT_EQ(header.GetSrcSymCount(), 5);
    EXPECT_EQ(header.GetEncSymCount(), 7);
    EXPECT_TRUE(header.IsPacketFragmented(7, 100));
    EXPECT_FALSE(header.IsPacketFragmented(7, 101));
    EXPECT_TRUE(header.IsPacketFragmented(7, 102));
    // Repairs are numbered after the sources, which take 0 to 4.
    EXPECT_EQ(CRsFecHeader::GetEncSymIdxFromHeader(sink.packets[0]), 5);
    EXPECT_EQ(CRsFecHeader::GetEncSymIdxFromHeader(sink.packets[1]), 6);
    // The repair symbol is the longest half plus its length field.
    EXPECT_EQ(sink.packets[0].size(), header.GetHeaderLength() + 745U + 2U);
}

TEST(RecoveryEncoder, NumbersBlocksAndStepsTheTimestamp)
{
    RepairSink sink;
    // The last argument is the number of the first block. Starting at 65535 makes the second block
    // show the wrap to 0.
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, false, kFecHeaderV1, 1504, 65535);
    encoder.OnFecConfigChange(Config(1, 2, PROTECTION_MODE_FIXED), 1);
    const Bytes packet(200, 3);
    for (uint16_t seq = 0; seq < 4; ++seq)
        ASSERT_TRUE(encoder.addMediaPacket(7, seq, packet.data(), packet.size(), false, 10, 0));
    ASSERT_EQ(sink.packets.size(), 2U);
    EXPECT_EQ(CRsFecHeader::GetSourceBlockNumberFromHeader(sink.packets[0]), 65535);
    EXPECT_EQ(CRsFecHeader::GetSourceBlockNumberFromHeader(sink.packets[1]), 0);
    EXPECT_EQ(sink.timestamps[1] - sink.timestamps[0], CRovaRSRecoveryEncoder::kTimestampStep);
    EXPECT_EQ(sink.packets[0][0], 0x40);
}

TEST(RecoveryEncoder, LimitsTheConfigurationToTheCode)
{
    // Null callbacks will do here because no media is added and so no repair is handed out.
    CRovaRSRecoveryEncoder encoder(nullptr, nullptr, nullptr, false, kFecHeaderV0);
    encoder.OnFecConfigChange(Config(70, 64, PROTECTION_MODE_FIXED), 1);
    EXPECT_EQ(encoder.GetFecConfig().targetR, 64);
    EXPECT_EQ(encoder.GetFecConfig().max_K, 64U);
    // Values that are too large are lowered to the limit and not rejected, so the encoder's
    // configuration can differ from the one passed in.
    encoder.OnFecConfigChange(Config(30, 200, PROTECTION_MODE_FIXED), 1);
    EXPECT_EQ(encoder.GetFecConfig().max_K, 64U);
}

TEST(RecoveryEncoder, DropsCachedPacketsAfterAGap)
{
    RepairSink sink;
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, false, kFecHeaderV0);
    encoder.OnFecConfigChange(Config(1, 3, PROTECTION_MODE_FIXED), 1);
    encoder.SetMaxCachedSrcInMs(60);
    const Bytes packet(200, 3);
    encoder.addMediaPacket(7, 1, packet.data(), packet.size(), false, 1000, 0);
    encoder.addMediaPacket(7, 2, packet.data(), packet.size(), false, 1010, 0);
    // This would be the third packet and close the block, but it comes 70 ms after the first
    // cached packet and 60 ms after the second. Both are dropped and it starts a new block.
    encoder.addMediaPacket(7, 3, packet.data(), packet.size(), false, 1070, 0);
    EXPECT_TRUE(sink.packets.empty());
    encoder.addMediaPacket(7, 4, packet.data(), packet.size(), false, 1080, 0);
    encoder.addMediaPacket(7, 5, packet.data(), packet.size(), false, 1090, 0);
    ASSERT_EQ(sink.packets.size(), 1U);
    CRsFecHeader header;
    ASSERT_NE(header.Read(sink.packets[0]), 0);
    EXPECT_EQ(header.GetStrSeqStart(0), 3);
}

TEST(RecoveryEncoder, TakesATickOlderThanTheLastAsTheLast)
{
    // Two senders read their ticks 1 ms apart and reach the lock in the other order: the block keeps its start.
    RepairSink sink;
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, false, kFecHeaderV0);
    encoder.OnFecConfigChange(Config(3, 64, PROTECTION_MODE_DYNAMIC, 80000), 1);
    const Bytes packet(1000, 3);
    uint16_t seq = 0;
    // A plain unsigned difference 999 - 1000 would wrap to about 4.29 billion ms and look far past
    // the delay limit. Taken as 1000, the tick leaves the block open up to 1069.
    for (const uint32_t nowMs : {1000U, 999U, 1030U, 1069U})
        ASSERT_TRUE(encoder.addMediaPacket(7, seq++, packet.data(), packet.size(), false, nowMs, 0));
    EXPECT_TRUE(sink.packets.empty());
    ASSERT_TRUE(encoder.addMediaPacket(7, seq++, packet.data(), packet.size(), false, 1100, 0));
    EXPECT_EQ(sink.packets.size(), 1U);
}

TEST(RecoveryEncoder, OneBlockOfInterleavedSsrcsIsCutAt64Symbols)
{
    RepairSink sink;
    CRovaRSRecoveryEncoder encoder(&sink, RepairSink::OnRepair, nullptr, true, kFecHeaderV1);
    encoder.OnFecConfigChange(Config(2, 64, PROTECTION_MODE_FIXED), 1);
    // Every third packet is long enough to be split, so the 64 packets make more than 64 symbols.
    std::vector<Bytes> media;
    // Each three packets make 2 + 1 + 1 = 4 symbols, so 48 packets fill the 64. The 64 packets
    // together would need 86.
    for (uint16_t i = 0; i < 64; ++i) {
        Bytes packet(i % 3 == 0 ? 1500 : 400, static_cast<uint8_t>(i));
        packet[0] = static_cast<uint8_t>(i);
        // Four SSRCs take turns, 16 packets each. Their sequence numbers pass 65535 after six
        // packets, so the block also covers the wrap.
        ASSERT_TRUE(encoder.addMediaPacket(100 + i % 4, static_cast<uint16_t>(65530 + i / 4), packet.data(),
                                           packet.size(), false, 10, 0));
        media.push_back(std::move(packet));
    }
    ASSERT_FALSE(sink.packets.empty());
    CRsFecHeader header;
    ASSERT_NE(header.Read(sink.packets[0]), 0);
    EXPECT_EQ(header.GetSrcSymCount(), 64);
    EXPECT_LT(header.GetPacketCount(), 64);
    // The sink holds the repairs of this one block only; the packets left over after the cut have
    // not closed another.
    ASSERT_EQ(header.GetEncSymCount() - header.GetSrcSymCount(), static_cast<int>(sink.packets.size()));

    // Losing a split packet, two symbols, leaves exactly enough to rebuild it.
    std::vector<Bytes> rebuilt;
    CRovaRSRecoveryDecoder decoder(
        0, [&](uint64_t, const uint8_t* packet, uint64_t length) { rebuilt.emplace_back(packet, packet + length); },
        kFecHeaderV1);
    decoder.SetCheckMediaSequence(false);
    // Starts at 1, so packet 0, which is 1500 bytes and split, is the one lost.
    for (uint16_t i = 1; i < 64; ++i)
        decoder.receiveInd(100 + i % 4, static_cast<uint16_t>(65530 + i / 4), media[i].data(), media[i].size(), false,
                           20, RECV_ORDINARY);
    for (size_t r = 0; r < sink.packets.size(); ++r)
        decoder.receiveInd(0xFEC, static_cast<uint16_t>(r), sink.packets[r].data(), sink.packets[r].size(), true, 30,
                           RECV_ORDINARY);
    // Exactly one callback shows that packets which did arrive are not reported as rebuilt.
    ASSERT_EQ(rebuilt.size(), 1U);
    EXPECT_EQ(rebuilt[0], media[0]);
}

TEST(RecoveryEncoder, TakesConfigurationFromOtherThreadsWhileMediaFlows)
{
    // Atomic, so the count holds whichever thread a callback runs on.
    std::atomic<int> repairs{0};
    std::atomic<int> stats{0};
    CRovaRSRecoveryEncoder encoder(
        nullptr, [&](void*, const uint8_t*, uint64_t, uint16_t, uint32_t) { ++repairs; },
        [&](void*, const FecEncoderStats&, uint32_t) { ++stats; }, true, kFecHeaderV1);
    encoder.OnFecConfigChange(Config(2, 8, PROTECTION_MODE_DYNAMIC, 400000), 1);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (uint32_t i = 0; !done; ++i) {
            // The remainders by 3, 5 and 7 change the count, the block length and the budget on
            // each pass, so the encoder keeps getting a configuration that really differs, often
            // in the middle of a block.
            encoder.OnFecConfigChange(
                Config(1 + static_cast<int32_t>(i % 3), 8 + i % 5, PROTECTION_MODE_DYNAMIC, 300000 + i % 7 * 10000), 1);
            encoder.ConsumeProbingBudget(100);
            encoder.SetMaxProbeFecRate(1000000 + i);
            // SSRC 1 is one of the two being sent, so this competes with media that is being
            // added.
            encoder.RemoveSourcePackets(1, 1);
        }
    });
    const Bytes packet(900, 5);
    for (uint32_t i = 0; i < 3000; ++i)
        encoder.addMediaPacket(1 + i % 2, static_cast<uint16_t>(i / 2), packet.data(), packet.size(), i % 3 == 0,
                               1000 + i, 0);
    // The thread uses the encoder and the flag by reference, so it must be joined before they go
    // out of scope. No ASSERT stands between its start and the join: returning early would destroy
    // a joinable thread and end the process.
    done = true;
    control.join();
    // How the calls interleave varies from run to run, so no exact count can be expected, only
    // that repairs still flow.
    EXPECT_GT(repairs.load(), 0);
}

} // namespace
} // namespace rova
