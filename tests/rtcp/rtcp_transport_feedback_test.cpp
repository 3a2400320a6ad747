/*
 * Drives the transport-layer feedback of an RTCP handler: NACKs decoded into lost sequence numbers
 * and sent with redundant copies, transport-wide feedback handed to a bandwidth estimator, the
 * trace file this can leave, and bandwidth figures passed to the sink. The tests feed packets or
 * figures into a handler and then read what the sink recorded, under `sink.mutex`. Transport-wide
 * feedback needs EnableQoS with `twcc` set beforehand, so those tests make and enable handlers of
 * their own. The tracer test also redirects TMPDIR, which is state of the whole process.
 */
#include "feedback_fixture.h"

#include "support/bytes.h"
#include "support/call_config.h"
#include "util/byte_io.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace qrtp::test {
namespace {

class TransportFeedbackTest : public FeedbackTest {
protected:
    void EnableNetworkFeedback()
    {
        QoSEnableParams params;
        params.createFeedbackGenerator = true;
        handler->EnableQoS(params, TRANSPORT_TYPE_UDP);
    }

    /// The peer's network-metric feedback with `lossByte` / 256 of loss.
    void ReceiveLoss(uint8_t lossByte)
    {
        // The four name bytes, the kind and the loss byte fill 6 of the 16 bytes, and the other 10
        // stay zero. A failing ASSERT leaves this helper but not the test that called it.
        Bytes fci(16);
        CCmByteWriter writer(fci);
        writer.WriteBytes(TextBytes("ROVA"));
        writer.WriteU8(ROVA_NETWORK_METRICS);
        writer.WriteU8(lossByte);
        ASSERT_EQ(ReceivePSFB(AppFeedback(fci)), QRTP_ERR_NOERR);
    }

    // Returns a copy made under the lock, so callers can compare it without holding the mutex.
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> Nacks()
    {
        const std::scoped_lock lock(sink.mutex);
        return sink.nacks;
    }

    // Passes one figure for both rates, so these tests do not show which of the two the handler
    // reads.
    static void ReceiveBandwidth(CRTCPHandler& handler, uint32_t bytesPerSecond, bool receiveSide = true)
    {
        handler.OnNetworkControlledInformation(0, {}, bytesPerSecond, bytesPerSecond, receiveSide, 0, false);
    }
};

TEST_F(TransportFeedbackTest, ANackBecomesTheListOfLostSequenceNumbers)
{
    CRTPFBPacket nack;
    nack.SetMessageType(RTPFB_GENERIC_NACK);
    nack.mediaSsrc = kLocalSsrc;
    // Each item is a first lost number and a 16-bit mask, where bit n stands for the number n + 1
    // further on. 0xFFFF with mask 0x0001 gives 65535 and, wrapped, 0. 0x000A with mask 0x8000
    // gives 10 and 10 + 16 = 26.
    nack.SetFCI(Bytes{0xFF, 0xFF, 0x00, 0x01, 0x00, 0x0A, 0x80, 0x00});
    EXPECT_EQ(ReceiveRTPFB(nack), QRTP_ERR_NOERR);
    CRTPFBPacket empty;
    empty.SetMessageType(RTPFB_GENERIC_NACK);
    EXPECT_EQ(ReceiveRTPFB(empty), QRTP_ERR_NOERR);

    const auto nacks = Nacks();
    ASSERT_EQ(nacks.size(), 1U) << "an empty list calls nothing";
    EXPECT_EQ(nacks[0].first, kLocalSsrc);
    EXPECT_EQ(nacks[0].second, (std::vector<uint16_t>{65535, 0, 10, 26}));

    handler->SetSink(nullptr);
    EXPECT_EQ(ReceiveRTPFB(nack), QRTP_ERR_NO_OBJECT);
}

TEST_F(TransportFeedbackTest, NacksLeaveAgainUnlessThePeerShowsLittleLoss)
{
    // 101 fits the mask of 100, but 117 is 17 further on, one more than a mask can reach, so it
    // has to start a second item that then covers 118.
    const std::vector<uint16_t> lost = {100, 101, 117, 118};
    struct Case {
        const char* name;
        std::optional<uint8_t> lossByte;
        size_t copies;
    };
    // The handler is shared by the cases, so the one without feedback must come first, before any
    // loss has been received. As fractions of 256, the byte 26 is about 0.102 and 65 is about
    // 0.254, just above the quarter at which the full three copies are expected again.
    const std::vector<Case> cases = {
        {"no network feedback", std::nullopt, 3},
        {"loss 0.1", 26, 2},
        {"no loss", 0, 1},
        {"loss above 0.25", 65, 3},
    };
    EnableNetworkFeedback();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lossByte)
            ReceiveLoss(*c.lossByte);
        {
            // Clears what the previous case left, so that the counts below belong to this case
            // alone.
            const std::scoped_lock lock(sink.mutex);
            sink.sent.clear();
            sink.nacks.clear();
        }
        handler->SendGenericNACKs({{kPeerSsrc, lost}});

        std::vector<Bytes> sent;
        {
            const std::scoped_lock lock(sink.mutex);
            sent = sink.sent;
        }
        ASSERT_EQ(sent.size(), c.copies);
        const auto packets = ParseCompound(sent.front());
        ASSERT_TRUE(packets && packets->size() == 1);
        const auto fci = As<CRTPFBPacket>(packets->front()).GetFCI();
        EXPECT_EQ(ToHex(fci), "0064000100750001") << "(100, 0x0001) and (117, 0x0001)";
        // The copies are identical, and each one is fed back into the handler to check that the
        // encoded items decode to the original list. The handler does not filter repeats, so the
        // sink hears one NACK for each copy.
        for (const Bytes& copy : sent) {
            EXPECT_EQ(copy, sent.front());
            const auto received = ParseCompound(copy);
            ASSERT_TRUE(received.has_value());
            for (const auto& packet : *received)
                handler->HandleRTCPPacket(*packet, NTPTimestamp::Now(), NowMs());
        }
        const auto nacks = Nacks();
        ASSERT_EQ(nacks.size(), c.copies);
        EXPECT_EQ(nacks.front().first, kPeerSsrc);
        EXPECT_EQ(nacks.front().second, lost);
    }
}

TEST_F(TransportFeedbackTest, TransportWideFeedbackNeedsItsSwitch)
{
    CRTPFBPacket feedback;
    feedback.SetMessageType(15);
    feedback.SetFCI(Bytes(8, 0));
    EXPECT_EQ(ReceiveRTPFB(feedback), QRTP_ERR_NOT_SUPPORTED);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_TRUE(sink.sendMetrics.empty());
}

TEST_F(TransportFeedbackTest, TransportWideFeedbackPassesTheEstimatorsFiguresOn)
{
    const auto twccHandler = std::make_shared<CTestRTCPHandler>(session);
    twccHandler->SetSink(&sink);
    QoSEnableParams params;
    params.twcc = true;
    twccHandler->EnableQoS(params, TRANSPORT_TYPE_UDP);
    // Without a measured round trip the estimator falls back on the 25 ms (250 tenths) that the reports gave it.
    rovav2::GetBandwidthEstimatorEx()->OnRtt(CFakeQoSHandler::kServiceId, 250);

    CRTPFBPacket feedback;
    feedback.SetMessageType(15);
    // In transport-wide feedback these eight zero bytes announce a packet count of 0, so they hold
    // no arrival from which a round trip could be measured.
    feedback.SetFCI(Bytes(8, 0));
    EXPECT_EQ(twccHandler->HandleRTPFBPacket(Received(feedback)), QRTP_ERR_NOERR);
    EXPECT_EQ(twccHandler->FakeQoS()->feedbacksReceived.load(), 1U);
    {
        const std::scoped_lock lock(sink.mutex);
        ASSERT_EQ(sink.sendMetrics.size(), 1U);
        EXPECT_EQ(sink.sendMetrics[0].rtt, 250U) << "the fallback goes on as it is";
    }
    twccHandler->Stop();
}

/// Points the temporary folder of the process at a fresh folder of its own while it lives.
class CTemporaryFolder {
public:
    CTemporaryFolder()
    {
        // The former value is copied at once, because a later setenv may invalidate the pointer
        // that getenv returned.
        if (const char* former = std::getenv("TMPDIR"))
            m_former = former;
        std::string pattern = (std::filesystem::temp_directory_path() / "twcc_handler_XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given and returns a pointer
        // into it, so the pattern must be a writable string that outlives the call.
        path = mkdtemp(pattern.data());
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~CTemporaryFolder()
    {
        // A variable that was not set before is removed again, since setting it to an empty string
        // would not be the same state.
        if (m_former)
            setenv("TMPDIR", m_former->c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::filesystem::remove_all(path);
    }
    // A copy would restore the variable and delete the folder a second time.
    CTemporaryFolder(const CTemporaryFolder&) = delete;
    CTemporaryFolder& operator=(const CTemporaryFolder&) = delete;

    std::vector<std::filesystem::path> Files() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            files.push_back(entry.path());
        return files;
    }

    std::filesystem::path path;

private:
    std::optional<std::string> m_former;
};

TEST_F(TransportFeedbackTest, TheTwccTracerFollowsTheToggleOfTheHandlersConfigurationAndWritesTheEstimatorsReports)
{
    // Declared first and so destroyed last, after the handlers. It must also exist before
    // EnableQoS, which creates the trace file in the temporary folder.
    const CTemporaryFolder folder;
    constexpr uint32_t kTracedConfig = 0x277;
    const CCallConfig config(kTracedConfig);
    config.Set(qmeStore::QmeFeatureToggleID::TwccPacketTracer, true);
    auto enabled = [](uint32_t configId, uint32_t callId) {
        auto view = std::make_shared<CFakeSessionView>();
        view->configId = configId;
        auto made = std::make_shared<CTestRTCPHandler>(view);
        QoSEnableParams params;
        params.twcc = true;
        params.callId = callId;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return the handler.
        EXPECT_EQ(made->EnableQoS(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
        return made;
    };

    const auto untraced = enabled(kTracedConfig + 1, 1);
    EXPECT_TRUE(folder.Files().empty()) << "the toggle is another configuration's";
    const auto traced = enabled(kTracedConfig, 2);
    const std::vector<std::filesystem::path> files = folder.Files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].filename().string().rfind("twcc_trace_2_", 0), 0U);

    // Transport-wide feedback that the handler hands to the estimator, which reports it to the tracer.
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    generator->OnPacketReceived(100000, 1, 1000);
    generator->OnPacketReceived(101000, 2, 1000);
    Bytes feedback(1200);
    // BuildFeedback returns the length it wrote, and the buffer is cut down to it. A length of 0
    // would mean that no feedback was built, which the next check catches.
    feedback.resize(
        generator->BuildFeedback(feedback.data(), static_cast<uint32_t>(feedback.size()), 1, kLocalSsrc, 0, 0, 200000));
    ASSERT_FALSE(feedback.empty());
    CCmMessageBlockPtr compound = CCmMessageBlock::CopyOf(feedback);
    traced->HandleRecvedRTCPPacket(*compound, NTPTimestamp::Now(), NowMs());

    // The tracer's own thread writes what it was given within a quarter of a second.
    constexpr uint32_t kRecordHeadBytes = 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the whole record is there. If it does not arrive, the deadline ends the loop and
    // the size check below fails instead of the test hanging.
    while (std::filesystem::file_size(files[0]) < feedback.size() + kRecordHeadBytes &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(files[0], std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(written.size(), feedback.size() + kRecordHeadBytes);
    // The first two bytes, high byte first, hold the kind above bit 11 and the length below it: 24
    // bytes of feedback would give 0x1800 | 24 = 0x1818. The 1200-byte buffer keeps the length
    // under 2048, so the two cannot overlap.
    constexpr size_t kReportKindBits = size_t{3} << 11;
    EXPECT_EQ(size_t{written[0]} << 8 | written[1], kReportKindBits | feedback.size());
    EXPECT_EQ(Bytes(written.begin() + kRecordHeadBytes, written.end()), feedback);

    untraced->Stop();
    traced->Stop();
}

TEST_F(TransportFeedbackTest, TheReceiveSidesDecisionIsReportedOnceInBitsPerSecond)
{
    ReceiveBandwidth(*handler, 125000);
    ReceiveBandwidth(*handler, 125000);
    // Beyond 32 bits once in bits per second.
    ReceiveBandwidth(*handler, 0x40000000);
    ReceiveBandwidth(*handler, 50000, false);

    const std::scoped_lock lock(sink.mutex);
    // 125000 bytes/s become 1000000 bit/s, and the repeated figure is not reported again.
    // 0x40000000 * 8 is 2^33, so it is held at the 32-bit maximum. The send side's 50000 below
    // goes on without the factor of 8.
    EXPECT_EQ(sink.receiveBandwidths, (std::vector<uint32_t>{1000000, std::numeric_limits<uint32_t>::max()}));
    EXPECT_EQ(sink.sendBandwidths, std::vector<uint32_t>{50000});
}

} // namespace
} // namespace qrtp::test
