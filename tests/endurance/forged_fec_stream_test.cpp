// A stranger who re-addresses the call's FEC repair packets to SSRCs of its own making: each of them names the genuine
// media as what it protects, and so opens a FEC decoder at the receiver. The genuine media goes on, but only a FEC
// stream's own repair packets may keep its decoder: once the stranger stops, the heap comes back.

#include "call/call.h"
#include "endurance/wire_watch.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace call::endurance {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint8_t kFecPayloadType = 111; // what the example host registers
constexpr uint32_t kForgeFromMs = 10'000;
constexpr uint32_t kForgeUntilMs = 30'000;
/// Past the receiver's idle time of a FEC stream, and the sweep after it.
constexpr uint32_t kEndMs = kForgeUntilMs + 12'000;
constexpr uint32_t kForgeryPeriodMs = 200;
/// A decoder takes about 0.9 MB; the stranger opens as many as the receiver allows.
constexpr size_t kHeapLeftAllowed = size_t{8} << 20U;

/// Keeps the latest FEC repair packet of the video that it hears.
class CFecForger {
public:
    void Overhear(const WirePacket& packet)
    {
        if (packet.rtcp || packet.medium != MEDIUM_VIDEO || packet.bytes.size() <= kRtpHeaderBytes ||
            (ReadU8(packet.bytes, 1) & kRtpPayloadTypeMask) != kFecPayloadType)
            return;
        const std::scoped_lock lock(m_mutex);
        m_latest = packet;
    }

    /// The latest repair packet under a new SSRC.
    std::optional<WirePacket> Forge()
    {
        const std::scoped_lock lock(m_mutex);
        if (!m_latest)
            return std::nullopt;
        WirePacket packet = *m_latest;
        const uint32_t ssrc = kFirstForgedSsrc + m_forged++;
        for (size_t i = 0; i < 4; ++i)
            packet.bytes[kRtpSsrcOffset + i] = static_cast<uint8_t>(ssrc >> (24U - 8U * i));
        return packet;
    }

    uint32_t Forged() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_forged;
    }

private:
    static constexpr uint32_t kFirstForgedSsrc = 0x7E570000;
    mutable std::mutex m_mutex;
    std::optional<WirePacket> m_latest;
    uint32_t m_forged = 0;
};

/// Runs the call and returns how much more the heap holds at its end than when the stranger began.
size_t HeapLeftBehind(bool forged, uint32_t& forgedPackets)
{
    CallConfig config;
    config.seed = 43;
    config.link.delayMs = 40;
    config.link.lossRatio = 0.02;
    config.srtpFecOrder = qrtp::SRTP_FEC_ORDER_SRTP_FIRST;
    config.srtpRtxOrder = qrtp::SRTP_RTX_ORDER_SRTP_FIRST;
    CCall call(config);
    CFecForger forger;
    call.ToA().DropIf([&forger](const WirePacket& packet) {
        forger.Overhear(packet);
        return false;
    });
    std::string error;
    EXPECT_TRUE(call.Start(error)) << error;
    size_t heapBefore = 0;
    for (uint32_t elapsed = 0; elapsed < kEndMs; elapsed += kStepMs) {
        call.Tick(qrtp::NowMs(), true);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        if (elapsed == kForgeFromMs)
            heapBefore = HeapInUse();
        if (forged && elapsed >= kForgeFromMs && elapsed < kForgeUntilMs && elapsed % kForgeryPeriodMs == 0)
            if (std::optional<WirePacket> packet = forger.Forge())
                call.A().Receive(*packet);
    }
    const size_t heapAfter = HeapInUse();
    forgedPackets = forger.Forged();
    const MediumResult video = call.Result(MEDIUM_VIDEO);
    EXPECT_GT(video.counts.intact, 0U);
    EXPECT_EQ(video.counts.corrupt, 0U);
    call.Stop();
    return heapAfter > heapBefore ? heapAfter - heapBefore : 0;
}

class ForgedFecStreams : public qrtp::test::CVirtualClockTest {};

TEST_F(ForgedFecStreams, AreFreedOnceTheirRepairPacketsStop)
{
    uint32_t forgedPackets = 0;
    const size_t quiet = HeapLeftBehind(false, forgedPackets);
    const size_t forged = HeapLeftBehind(true, forgedPackets);
    std::printf("[figures] forged FEC streams: %u forged packets; the heap grew by %zu bytes, %zu without them\n",
                forgedPackets, forged, quiet);
    EXPECT_GT(forgedPackets, 64U);
    EXPECT_LE(forged, quiet + kHeapLeftAllowed);
}

} // namespace
} // namespace call::endurance
