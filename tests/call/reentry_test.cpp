// A host that calls back into the library from inside its transport's send: the calls that end the sending streams
// refuse there, with a code where they have a result, and the call goes on.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace call::scenario {
namespace {

struct ReentryCase {
    const char* name;
    /// What the host calls on the video of the sending side; returns its result, 0 for a call without one.
    std::function<qrtp::Result(CEndpoint&)> call;
    qrtp::Result refusal;
};

const ReentryCase kReentryCases[] = {
    {"Failover", [](CEndpoint& end) { return end.Session(MEDIUM_VIDEO).Failover(); }, qrtp::QRTP_ERR_CALLED_FROM_SEND},
    {"TransportReconnected", [](CEndpoint& end) { return end.Session(MEDIUM_VIDEO).TransportReconnected(); },
     qrtp::QRTP_ERR_CALLED_FROM_SEND},
    {"Cleanup",
     [](CEndpoint& end) {
         end.Channel(MEDIUM_VIDEO).Cleanup();
         return qrtp::QRTP_ERR_NOERR;
     },
     qrtp::QRTP_ERR_NOERR},
};

class ReentryFromSend : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryFromSend, IsRefusedAndTheCallGoesOn)
{
    constexpr uint32_t kEveryPackets = 100;
    CallConfig config;
    config.seed = 41;
    config.link.delayMs = 40;
    CCall call(config);
    uint32_t videoPackets = 0;
    uint32_t calls = 0;
    qrtp::Result lastResult = qrtp::QRTP_ERR_NOERR;
    call.A().SetSendTap([&](const WirePacket& packet) {
        if (packet.rtcp || packet.medium != MEDIUM_VIDEO || ++videoPackets % kEveryPackets != 0)
            return;
        lastResult = GetParam().call(call.A());
        ++calls;
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    RunCall(call, CallMs(10'000, 6'000), 1000);

    EXPECT_GE(calls, 5U);
    EXPECT_EQ(lastResult, GetParam().refusal);
    const MediumResult video = call.Result(MEDIUM_VIDEO);
    ExpectNothingWrong(video.counts);
    EXPECT_GE(IntactShare(video.counts), 0.99);
    // Outside a send the same call does its work.
    EXPECT_EQ(GetParam().call(call.A()), qrtp::QRTP_ERR_NOERR);
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(Calls, ReentryFromSend, ::testing::ValuesIn(kReentryCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace call::scenario
