/*
 * Runs a retransmission sender and receiver against each other over simulated links that lose and
 * delay packets. Media goes over the forward link and into the sender's cache; the receiver
 * notices gaps, its NACKs travel over the backward link, and the sender's copies return over the
 * forward link as RTX packets. The maps record what was sent, requested, copied and delivered
 * under each media sequence number, and the tests compare them after the run. A simulated clock
 * drives it all in fixed steps. Each test runs once with either kind of NACK generator.
 */
#include "fake_rtp.h"
#include "resilience/rtx_receiver.h"
#include "resilience/rtx_sender.h"
#include "support/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace rtx {
namespace {

using test::FakeRtp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMediaSsrc = 0x1111;
constexpr uint32_t kRtxSsrc = 0x2222;
constexpr uint32_t kMediaIntervalMs = 20;
constexpr uint32_t kNackTickMs = 20;
constexpr uint32_t kStepMs = 5;
constexpr uint32_t kCacheTimeMs = 1000;
constexpr uint16_t kMaxRetries = 10;
constexpr uint32_t kExpirationMs = 1000;
constexpr uint32_t kFbIntervalMs = 50;
/// The tick and the sequence numbers both wrap during a run.
constexpr uint32_t kStartMs = 0xFFFFFFFF - 4000;
// The numbers wrap after 236 packets, since 65'300 + 236 = 65'536, which the run of 1000 packets
// passes.
constexpr uint16_t kFirstSeq = 65'300;

struct NackMessage {
    uint32_t ssrc;
    std::vector<uint16_t> seqs;
};

/// A sender and a receiver of retransmissions, joined by a lossy, delayed link each way.
class RtxLoop : public testing::TestWithParam<uint32_t> {
protected:
    RtxLoop()
        : m_forward({.delayMs = 40, .jitterMs = 10, .lossRatio = 0.1}, 11),
          m_backward({.delayMs = 40, .jitterMs = 5, .lossRatio = 0.05}, 12)
    {}

    /// The sequence number that a packet on the forward link carries for the media stream.
    static uint16_t MediaSeqOf(const Bytes& packet)
    {
        RtpPacketInfo info;
        FakeRtp::Parse(packet, info);
        // An RTX packet carries the original packet as its payload, so a second parse yields the
        // media number instead of the RTX stream's own.
        if (info.isRtx)
            FakeRtp::Parse(info.payload, info);
        return info.seq;
    }

    void SetRtt(uint32_t rttMs)
    {
        m_sender.UpdateRTT(rttMs, m_nowMs);
        m_receiver.UpdateRTT(rttMs, m_nowMs);
    }

    void Run(uint32_t packets)
    {
        // The time after the last media packet lets open requests be answered or expire before the
        // maps are checked.
        const uint32_t endMs = kStartMs + packets * kMediaIntervalMs + 2 * kExpirationMs;
        // The end is tested with != because the tick can wrap, which leaves endMs smaller than the
        // start. This needs a span that is a multiple of kStepMs, or the loop would step over the
        // end.
        for (uint32_t elapsed = 0; m_nowMs != endMs; elapsed += kStepMs, m_nowMs += kStepMs) {
            // m_sent.size() doubles as the count of packets sent and gives the next number, so a
            // run must stay within 65'536 different numbers.
            if (elapsed % kMediaIntervalMs == 0 && m_sent.size() < packets)
                SendMedia();
            m_forward.Deliver(m_nowMs, [&](const Bytes& packet) { Receive(packet); });
            if (elapsed % kNackTickMs == 0)
                CollectNacks();
            m_backward.Deliver(m_nowMs, [&](const NackMessage& nack) { Answer(nack); });
        }
    }

    void SendMedia()
    {
        const auto seq = static_cast<uint16_t>(kFirstSeq + m_sent.size());
        // Random content makes the later comparison meaningful: a packet restored from the wrong
        // original would differ.
        Bytes payload(200);
        for (uint8_t& byte : payload)
            byte = static_cast<uint8_t>(m_random());
        auto packet = std::make_shared<Bytes>(FakeRtp::Make(kMediaSsrc, seq, m_nowMs, payload));
        m_sent[seq] = *packet;
        m_forward.Send(*packet, m_nowMs);
        // The size is read from the stored copy, because the pointer is moved in the same call and
        // the arguments have no fixed order of evaluation.
        m_sender.CacheOrigPacket(kMediaSsrc, seq, std::move(packet), static_cast<uint32_t>(m_sent[seq].size()), m_nowMs,
                                 0, kMediaPacket);
    }

    void Receive(const Bytes& packet)
    {
        RtpPacketInfo info;
        ASSERT_TRUE(FakeRtp::Parse(packet, info));
        // Only media that arrived by itself is counted here. An RTX packet counts when the
        // receiver hands its content to OnRecovered, so a number restored after it had arrived
        // would reach 2.
        if (!info.isRtx)
            ++m_delivered[info.seq];
        m_receiver.ReceivedRtpPacket(packet, m_nowMs, kRecvOrdinary);
    }

    void OnRecovered(std::span<const uint8_t> packet)
    {
        const Bytes original(packet.begin(), packet.end());
        const uint16_t seq = MediaSeqOf(original);
        EXPECT_EQ(original, m_sent[seq]) << seq;
        ++m_delivered[seq];
        ++m_recoveredCount;
    }

    void CollectNacks()
    {
        NackLists lists;
        m_receiver.GetRtxNackSeqs(lists, m_nowMs);
        for (auto& [ssrc, seqs] : lists) {
            EXPECT_EQ(ssrc, kMediaSsrc);
            // Requests are recorded before the link can lose them, since the limits bind the
            // receiver and not what gets through. The list is moved away right after.
            for (const uint16_t seq : seqs)
                m_requests[seq].push_back(m_nowMs);
            m_backward.Send({ssrc, std::move(seqs)}, m_nowMs);
        }
    }

    void Answer(const NackMessage& nack)
    {
        // Every NACK gets a new budget, far above the cost of the small packets it names, so the
        // budget plays no part in these runs.
        uint32_t budget = 1'000'000;
        std::vector<uint32_t> results;
        m_sender.FeedbackReceived(nack.ssrc, nack.seqs, m_nowMs, budget, results);
    }

    void SendRtx(Bytes& original)
    {
        ++m_copies[MediaSeqOf(original)];
        m_forward.Send(FakeRtp::Rtx(kRtxSsrc, m_rtxSeq++, m_nowMs, original), m_nowMs);
    }

    /// Every request of one number is spaced by `minSpacingMs`, at most kMaxRetries are made, and all within the
    /// expiration.
    void ExpectRequestsWithinLimits(uint32_t minSpacingMs)
    {
        for (const auto& [seq, times] : m_requests) {
            SCOPED_TRACE(testing::Message() << "seq " << seq);
            EXPECT_LE(times.size(), kMaxRetries);
            // The unsigned difference stays right when the tick wraps between the two requests.
            EXPECT_LT(times.back() - times.front(), kExpirationMs);
            for (size_t i = 1; i < times.size(); ++i)
                EXPECT_GE(times[i] - times[i - 1], minSpacingMs);
        }
        // A request leads to at most one copy here, and to none if its NACK was lost. This loop
        // comes second because its lookup can insert an empty list, on which the first loop's
        // back() would be undefined.
        for (const auto& [seq, copies] : m_copies)
            EXPECT_LE(copies, m_requests[seq].size());
    }

    uint32_t m_nowMs = kStartMs;
    std::mt19937 m_random{5};
    qrtp::test::CLink<Bytes> m_forward;
    qrtp::test::CLink<NackMessage> m_backward;
    std::map<uint16_t, Bytes> m_sent;
    std::map<uint16_t, uint32_t> m_delivered;
    std::map<uint16_t, std::vector<uint32_t>> m_requests;
    std::map<uint16_t, uint32_t> m_copies;
    size_t m_recoveredCount = 0;
    uint16_t m_rtxSeq = 0;
    // The callbacks are lambdas without captures; they get the fixture back through the instance
    // pointer that is passed beside them.
    RovaRtxSender<Bytes> m_sender{
        this, [](void* instance, Bytes& original) { static_cast<RtxLoop*>(instance)->SendRtx(original); }, kCacheTimeMs,
        0};
    CRovaRtxReceiver m_receiver{
        this,
        [](void* instance, std::span<const uint8_t> packet, uint32_t, bool) {
            static_cast<RtxLoop*>(instance)->OnRecovered(packet);
        },
        [](void*, std::span<const uint8_t> packet, RtpPacketInfo& info) { return FakeRtp::Parse(packet, info); },
        kFbIntervalMs,
        kMaxRetries,
        1000,
        3000,
        180'000,
        GetParam()};
};

INSTANTIATE_TEST_SUITE_P(, RtxLoop, testing::Values(kRingNackGenerator, kMapNackGenerator),
                         [](const auto& kind) { return kind.param == kMapNackGenerator ? "Map" : "Ring"; });

TEST_P(RtxLoop, RestoresLostPacketsByteForByteAndDeliversEachOnce)
{
    SetRtt(100);
    Run(1000);

    const auto counters = m_forward.Counters();
    EXPECT_GT(counters.lost, 50u);
    size_t missing = 0;
    for (const auto& [seq, bytes] : m_sent) {
        // The lookup inserts 0 for a number that never arrived, which is then counted as missing.
        const uint32_t delivered = m_delivered[seq];
        EXPECT_LE(delivered, 1u) << seq;
        missing += delivered == 0 ? 1 : 0;
    }
    // With a tenth lost each way and ten tries, hardly any packet stays lost.
    EXPECT_GT(m_recoveredCount, 80u);
    EXPECT_LE(missing, 2u);
    ExpectRequestsWithinLimits(100);
}

TEST_P(RtxLoop, GivesUpAtTheRetryLimit)
{
    m_forward.SetProfile({.delayMs = 40});
    m_backward.SetProfile({.delayMs = 40});
    // The filter looks inside RTX packets too, so the copies of this number are dropped along with
    // the original.
    m_forward.DropIf([](const Bytes& packet) { return MediaSeqOf(packet) == kFirstSeq + 10; });
    SetRtt(20);
    Run(100);
    // A request every 60 ms or so: the retries run out well before the expiration.
    EXPECT_EQ(m_requests[kFirstSeq + 10].size(), kMaxRetries);
    EXPECT_EQ(m_copies[kFirstSeq + 10], kMaxRetries);
    EXPECT_EQ(m_requests.size(), 1u);
    ExpectRequestsWithinLimits(kFbIntervalMs);
}

TEST_P(RtxLoop, GivesUpAtTheAgeLimit)
{
    m_forward.SetProfile({.delayMs = 40});
    m_backward.SetProfile({.delayMs = 40});
    m_forward.DropIf([](const Bytes& packet) { return MediaSeqOf(packet) == kFirstSeq + 10; });
    SetRtt(300);
    Run(100);
    const auto& times = m_requests[kFirstSeq + 10];
    // The lookup above creates an empty list if nothing was requested, and the limit check below
    // reads the first and last entries.
    ASSERT_FALSE(times.empty());
    // 1000 / 300 + 1 = 4, for requests at about 0, 300, 600 and 900 ms. Age ends them long before
    // the ten retries do.
    EXPECT_LE(times.size(), kExpirationMs / 300 + 1);
    ExpectRequestsWithinLimits(300);
}

} // namespace
} // namespace rtx
