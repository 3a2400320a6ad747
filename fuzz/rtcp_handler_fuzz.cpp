// Hands a stranger's bytes to the receive entry of an RTCP handler, as a session does with a received compound: the
// caller's buffer is freed as soon as the entry returns, and the compound is then dispatched on the "rtcp" thread.
// The handler has every feature on that received RTCP can reach: reports, XR, transport-wide and network feedback,
// bitrate limits and key-frame requests.

#include "rtcp/fake_rtcp_session.h"
#include "util/thread.h"

#include <memory>
#include <span>

namespace {

using namespace qrtp;

constexpr uint32_t kLocalSsrc = 0x10CA1001;
constexpr uint32_t kRemoteSsrc = 0x5EE50001;

struct Target {
    Target()
    {
        session->streams.AddLocal(kLocalSsrc);
        session->streams.AddRemote(kRemoteSsrc);
        session->AddRemote(kRemoteSsrc, 0);
        handler->SetSink(&sink);
        QoSEnableParams params;
        params.twcc = true;
        params.createFeedbackGenerator = true;
        handler->EnableQoS(params, TRANSPORT_TYPE_UDP);
        handler->EnableRTCPXR(true, true);
        handler->EnableTMMBR(true);
        handler->SetMSyncEnabled(true);
    }

    std::shared_ptr<test::CFakeSessionView> session = std::make_shared<test::CFakeSessionView>();
    test::CCountingSink sink;
    std::shared_ptr<test::CTestRTCPHandler> handler = std::make_shared<test::CTestRTCPHandler>(session);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target target;
    {
        CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(std::span(data, size));
        target.handler->ReceiveRTCPPacket(*block);
    }
    // Waits until the "rtcp" thread has handled the compound.
    RunInCmThread(
        GetRTCPThread(), [] {}, Dispatch::Send);
    return 0;
}
