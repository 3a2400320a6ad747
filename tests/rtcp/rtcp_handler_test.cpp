/*
 * Tests the RTCP handler on a virtual clock: its CNAME, the QoS handlers it makes for each side,
 * the periodic resilience tick, statistics, simulcast counters, the variant with the newer
 * interface, and the timer that asks for lost packets. Most tests take handlers from a fixture
 * that shares one fake session between them and stops them at teardown. Handlers of the newer
 * interface are made directly, so their tests stop them. One test adds a real thread that calls a
 * handler while the main thread keeps replacing the controller below it.
 */
#include "qrtp/rtp_packet.h"
#include "recovery/fake_recovery_session.h"
#include "recovery/rtx_decoder_manager.h"
#include "rtcp/fake_rtcp_session.h"
#include "rtcp/feedback_fixture.h"
#include "send/qos_session_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace qrtp::test {
namespace {

using CNameBuffer = std::array<char, kCNameBufferBytes>;

class Handler : public CVirtualClockTest {
protected:
    // The fixture keeps a reference to what it makes, so the handler outlives the test body. A
    // test whose sink is a local variable must still call Stop itself, because that sink is gone
    // before the fixture's destructor runs; Stop is then called twice on the handler.
    std::shared_ptr<CTestRTCPHandler> Make()
    {
        auto handler = std::make_shared<CTestRTCPHandler>(session);
        m_made.push_back(handler);
        return handler;
    }
    // Runs before the destructor of CVirtualClockTest, so the handlers are stopped while the base
    // fixture is still intact.
    ~Handler() override
    {
        for (const auto& handler : m_made)
            handler->Stop();
    }

    // networkFeedback asks for the feedback generator; fields not set here keep the defaults of
    // QoSEnableParams.
    static QoSEnableParams Params(bool networkFeedback, bool twcc = false, bool receiveSide = false)
    {
        QoSEnableParams params;
        params.createFeedbackGenerator = networkFeedback;
        params.twcc = twcc;
        params.receiveSide = receiveSide;
        return params;
    }

    // Shared by all handlers of a test. Tests change its fields directly, for example the session
    // type, before they make a handler.
    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();

private:
    std::vector<std::shared_ptr<CTestRTCPHandler>> m_made;
};

TEST_F(Handler, AllHandlersOfTheProcessStartWithOneCName)
{
    auto first = Make();
    first->SetCName("changed");
    // Made after the first handler was renamed, so the "qrtp." prefix below also shows that the
    // rename stayed with the first.
    auto second = Make();
    CNameBuffer one{};
    CNameBuffer other{};
    ASSERT_EQ(first->GetCName(one), QRTP_ERR_NOERR);
    ASSERT_EQ(second->GetCName(other), QRTP_ERR_NOERR);
    EXPECT_STREQ(one.data(), "changed");
    EXPECT_EQ(std::string(other.data()).rfind("qrtp.", 0), 0U);

    // 255 characters is the longest name that fits, as the length field of an SDES item has 8
    // bits.
    second->SetCName(std::string(255, 'x').c_str());
    ASSERT_EQ(second->GetCName(other), QRTP_ERR_NOERR);
    EXPECT_EQ(std::string(other.data()), std::string(255, 'x'));
    CNameBuffer untouched{};
    untouched.fill('u');
    // The over-long name shows up when it is read: GetCName returns the error and leaves the
    // caller's buffer alone, which the first and last bytes confirm.
    second->SetCName(std::string(256, 'y').c_str());
    EXPECT_EQ(second->GetCName(untouched), QRTP_ERR_CNAME_TOO_LONG);
    EXPECT_EQ(untouched[0], 'u');
    EXPECT_EQ(untouched.back(), 'u');
}

TEST_F(Handler, MakesEachQoSHandlerOnceForItsSide)
{
    auto handler = Make();
    // The argument picks the side: true for the receiving one, false for the sending one.
    EXPECT_EQ(handler->GetQoSHandler(false), nullptr);
    ASSERT_EQ(handler->InitQoSHandler(Params(false, false, true), TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    EXPECT_EQ(handler->GetQoSHandler(false), nullptr);
    const auto receiveSide = handler->GetQoSHandler(true);
    ASSERT_NE(receiveSide, nullptr);
    // A second set-up for the same side keeps the existing handler, so pointers taken earlier
    // remain current.
    handler->InitQoSHandler(Params(false, false, true), TRANSPORT_TYPE_UDP);
    EXPECT_EQ(handler->GetQoSHandler(true), receiveSide);
    // The service id is that of the sending side, so it stays 0 while only the receiving side
    // exists.
    EXPECT_EQ(handler->GetQoSServiceID(), 0U);
    handler->EnableQoS(Params(false), TRANSPORT_TYPE_UDP);
    EXPECT_EQ(handler->GetQoSServiceID(), CFakeQoSHandler::kServiceId);

    handler->SetBandwidthControllerSwitch(true);
    EXPECT_TRUE(handler->FakeQoS(true)->controllerSwitch);
    EXPECT_TRUE(handler->FakeQoS(false)->controllerSwitch);
    // Reset and restart go to the side that the argument names, while the controller switch above
    // reaches both.
    EXPECT_EQ(handler->ResetQoS(true), QRTP_ERR_NOERR);
    EXPECT_EQ(handler->RestartQoS(false), QRTP_ERR_NOERR);
    EXPECT_EQ(handler->FakeQoS(true)->resets, 1);
    EXPECT_EQ(handler->FakeQoS(false)->restarts, 1);
    handler->ReleaseQoSHandlers();
    EXPECT_EQ(handler->GetQoSHandler(true), nullptr);
}

// One row of the tick test. The name becomes part of the test's name, so it has to be unique and
// free of spaces and punctuation; ticks tells whether any are expected.
struct TickCase {
    const char* name;
    QRTPSessionType sessionType;
    bool networkFeedback;
    bool ticks;
};

class ResilienceTick : public Handler, public ::testing::WithParamInterface<TickCase> {};

TEST_P(ResilienceTick, RunsOnlyInVideoSessionsWithNetworkFeedback)
{
    session->sessionType = GetParam().sessionType;
    auto handler = Make();
    ASSERT_EQ(handler->EnableQoS(Params(GetParam().networkFeedback), TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    // Ticks fall at 500, 1000, 1500 and 2000 ms, which makes 4. The extra 100 ms keep the end of
    // the run away from the edge of a period.
    AdvanceMs(2100);
    // Every 500 ms.
    EXPECT_EQ(handler->FakeQoS()->ticks, GetParam().ticks ? 4U : 0U);
}

// The first row meets both conditions; the others each break one, either the feedback or the
// session type.
INSTANTIATE_TEST_SUITE_P(Sessions, ResilienceTick,
                         ::testing::Values(TickCase{"Video", QRTP_SESSION_VIDEO, true, true},
                                           TickCase{"VideoWithoutFeedback", QRTP_SESSION_VIDEO, false, false},
                                           TickCase{"ScreenShare", QRTP_SESSION_SCREEN_SHARE, true, false},
                                           TickCase{"Audio", QRTP_SESSION_AUDIO, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Handler, SessionStatisticsTakeTheTransportWideSnapshotOnce)
{
    auto handler = Make();
    CRecordingSink sink;
    handler->SetSink(&sink);
    RTPSessionStats stats;
    // A marker value: without transport-wide feedback GetSessionStats must leave this part of the
    // caller's structure as it was.
    stats.send.transportWide.sent.rtpPacketsSent = 99;
    handler->GetSessionStats(stats);
    EXPECT_EQ(stats.send.transportWide.sent.rtpPacketsSent, 99U);
    EXPECT_EQ(stats.recv.receiveBandwidth, CRTCPHandler::kDefaultReceiveBandwidthBps);

    handler->EnableQoS(Params(false, true), TRANSPORT_TYPE_UDP);
    CRTPFBPacket twcc;
    twcc.SetMessageType(15);
    twcc.senderSsrc = 1;
    twcc.SetFCI(Bytes(8, 0));
    // Encoding and parsing the packet gives the handler the form that it would have after arriving
    // from the network.
    auto received = ParseCompound(EncodeAll(twcc));
    ASSERT_TRUE(received.has_value());
    handler->HandleRTCPPacket(*received->front(), NTPTimestamp::Now(), NowMs());
    RTPSessionStats first;
    // Reading takes the snapshot away, so the second call finds nothing valid until new feedback
    // comes. Two independent readers would therefore miss each other's snapshots.
    handler->GetSessionStats(first);
    EXPECT_TRUE(first.send.transportWide.valid);
    RTPSessionStats second;
    handler->GetSessionStats(second);
    EXPECT_FALSE(second.send.transportWide.valid);
    // The sink is a local variable and ends before the fixture does, so the handler must stop
    // here.
    handler->Stop();
}

/// Counts of subsession-channel messages, as the test sets them.
class CCountedParty final : public ISimulcastResponse {
public:
    Result SetMaxChannels(uint16_t /*count*/) override { return QRTP_ERR_NOERR; }
    Result RegisterPolicyId(uint8_t /*sourceId*/, int32_t /*policyType*/, uint16_t /*policyId*/) override
    {
        return QRTP_ERR_NOERR;
    }
    Result HandleSCR(const uint8_t* /*fci*/, uint16_t /*length*/) override { return QRTP_ERR_NOERR; }
    Result HandleSCAAck(const uint8_t* /*fci*/, uint16_t /*length*/) override { return QRTP_ERR_NOERR; }
    Result Announce(const SubsessionAnnounceInfo& /*info*/, bool /*ack*/) override { return QRTP_ERR_NOERR; }
    // at() throws for an index above 2, so a wrong index fails the test instead of reading past
    // the array.
    uint32_t GetMessageCount(uint32_t index) override { return counts.at(index); }
    Result EnableSorvikSCR(bool /*enable*/) override { return QRTP_ERR_NOERR; }

    // By index: SCR, SCA and SCA-Ack messages. A responser receives the first and third kind and
    // sends the second, so {5, 3, 1} shows up as 5 SCR received, 3 SCA sent and 1 SCA-Ack
    // received, with the other three counters at 0.
    std::array<uint32_t, 3> counts{};
};

TEST_F(Handler, SimulcastCountersKeepTheLastValuesOfAPartyThatIsGone)
{
    auto handler = Make();
    auto responser = std::make_shared<CCountedParty>();
    responser->counts = {5, 3, 1};
    handler->SetSimulcastResponser(responser);
    // SCR sent, SCA sent, SCA-Ack sent, SCR received, SCA received, SCA-Ack received.
    EXPECT_EQ(handler->GetSimulcastCounters(), (std::array<uint32_t, 6>{0, 3, 0, 5, 0, 1}));
    // Drops the test's reference. The read before this line matters, since the values seen then
    // are the ones that must be repeated.
    responser.reset();
    EXPECT_EQ(handler->GetSimulcastCounters(), (std::array<uint32_t, 6>{0, 3, 0, 5, 0, 1}));
}

TEST_F(Handler, TheNewerInterfaceRefusesAControllerOfTheOlderOne)
{
    auto handler = std::make_shared<CRTCPHandlerFreshAPI>(session);
    EXPECT_EQ(handler->GetObjectKey().rfind("CRTCPHandlerFreshAPI_test.", 0), 0U);
    // QoS was not enabled on this handler. In that state these two calls answer -1 but
    // UpdateResilienceMode answers 0, so its 0 does not prove that a controller took the call.
    EXPECT_EQ(handler->SetFreshControllerFactor(1.0F), -1);
    EXPECT_EQ(handler->ForwardToFreshBandwidthController(7), -1);
    EXPECT_EQ(handler->UpdateResilienceMode({}, 0), 0);
    handler->Stop();
}

/// A controller of the newer interface that registers under an id of its own and counts the calls that carry another.
class CIdCheckingFreshController final : public qqos::CQoSBandwidthControllerFreshAPI {
public:
    // Atomic because the calling thread writes while the test thread reads. The counts live
    // outside the controller, so they add up across all its replacements.
    struct Counts {
        std::atomic<uint32_t> calls{0};
        std::atomic<uint32_t> foreign{0};
    };
    // Keeps a reference to counts, whose owner must outlive the controller.
    CIdCheckingFreshController(uint32_t id, Counts& counts) : m_id(id), m_counts(counts) {}

    int32_t Init(const qqos::ControllerInitParams& /*params*/) override { return 0; }
    // Hands out the controller's own id, which later calls are expected to carry.
    int32_t RegisterService(const qqos::ServiceRegistration& /*registration*/, uint32_t& serviceId) override
    {
        serviceId = m_id;
        return 0;
    }
    void UnregisterService(uint32_t /*serviceId*/) override {}
    int32_t Reset(uint32_t /*serviceId*/) override { return 0; }
    int32_t Restart(uint32_t /*serviceId*/) override { return 0; }
    int32_t OnPeerFeedback(uint32_t, uint32_t, const qqos::NetworkMetricsRecord&, uint32_t) override { return 0; }
    void OnPacketSent(uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool) override {}
    void OnMaxDelayReached(uint32_t /*serviceId*/) override {}
    // Deletes the object itself, so it must have been made with new and may not be used after this
    // call.
    void Release() override { delete this; }
    void SetSwitch(bool /*on*/) override {}
    void SetDynamicAudioFec(bool /*on*/) override {}
    void OnTick(uint32_t /*nowMs*/) override {}
    bool IsTickRequired() override { return false; }
    void SetFeatureCallId(uint32_t /*callId*/) override {}
    void SetCallId(uint32_t /*callId*/) override {}
    void SetDredRecommendationConfig(uint32_t, const qqos::DredRecommendationConfig&) override {}
    void SetRobustRollbackConfig(const qqos::RobustRollbackConfig& /*config*/) override {}

    int32_t UpdateResilienceMode(uint32_t serviceId, const qqos::ResilienceModeRecord&, uint64_t) override
    {
        return Check(serviceId);
    }
    int32_t OnFecEncoderStats(uint32_t serviceId, const qqos::FreshFecEncoderStats&) override
    {
        return Check(serviceId);
    }
    int32_t OnFecFeedbackReport(uint32_t serviceId, const qqos::FreshFecFeedbackReport&) override
    {
        return Check(serviceId);
    }
    int32_t SetRtxSwitch(uint32_t serviceId, bool /*on*/) override { return Check(serviceId); }
    int32_t ForwardValue(uint32_t serviceId, uint32_t /*value*/) override { return Check(serviceId); }
    int32_t SetFreshControllerFactor(uint32_t serviceId, float /*factor*/) override { return Check(serviceId); }

private:
    // Returns 0 for a foreign id as well; the mismatch is visible in the foreign count and not to
    // the caller.
    int32_t Check(uint32_t serviceId)
    {
        ++m_counts.calls;
        if (serviceId != m_id)
            ++m_counts.foreign;
        return 0;
    }

    // Fixed for the controller's lifetime. As no two controllers of a handler share an id here, an
    // id left over from a replaced one can be recognised.
    const uint32_t m_id;
    Counts& m_counts;
};

/// Makes a new id-checking controller, under the next id, at every set-up.
class CIdCheckingFreshQoSHandler final : public CQoSHandlerFreshAPI {
public:
    CIdCheckingFreshQoSHandler() : CQoSHandlerFreshAPI(std::make_shared<FakeQoSSession>()) {}
    CIdCheckingFreshController::Counts counts;

protected:
    qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& /*key*/) override
    {
        // The increment comes first, so ids run 1, 2, 3 and so on. Ownership passes on with the
        // plain pointer and ends in Release.
        return new CIdCheckingFreshController(++m_nextId, counts);
    }

private:
    std::atomic<uint32_t> m_nextId{0};
};

class CIdCheckingFreshRTCPHandler final : public CRTCPHandlerFreshAPI {
public:
    using CRTCPHandlerFreshAPI::CRTCPHandlerFreshAPI;

    std::shared_ptr<CIdCheckingFreshQoSHandler> QoS()
    {
        // The static cast holds because CreateQoSHandler below makes this type for every side;
        // false picks the sending one.
        return std::static_pointer_cast<CIdCheckingFreshQoSHandler>(GetQoSHandler(false));
    }

protected:
    std::shared_ptr<IQoSHandler> CreateQoSHandler() override { return std::make_shared<CIdCheckingFreshQoSHandler>(); }
};

TEST_F(Handler, ACallOfTheNewerInterfaceReachesAControllerOnlyWithThatControllersServiceId)
{
    auto checking = std::make_shared<CIdCheckingFreshRTCPHandler>(session);
    // The parameters only point at the filter and the peer id, and they are used again in every
    // round below, so these locals have to last for the whole loop.
    FakeFilter filter;
    const uint8_t peer[] = {'r'};
    QoSEnableParams params;
    params.mediaSessionFilter = &filter;
    params.peerId = peer;
    params.peerIdLength = 1;
    params.sideFlags = QOS_SIDE_SENDING;
    ASSERT_EQ(checking->EnableQoS(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    const std::shared_ptr<CIdCheckingFreshQoSHandler> qos = checking->QoS();
    ASSERT_TRUE(qos);

    std::atomic<bool> stop{false};
    // Results are ignored, because a call may fall between a release and the next set-up, when
    // there is no controller to take it.
    std::thread calls([&] {
        while (!stop) {
            checking->UpdateResilienceMode({}, 0);
            checking->SetFreshControllerFactor(1.0F);
            checking->ForwardToFreshBandwidthController(7);
        }
    });
    // Waits until a call has reached a controller. Otherwise the rounds could be over before the
    // thread has started, and nothing would have overlapped.
    while (qos->counts.calls.load() == 0)
        std::this_thread::yield();
    // Each round replaces the controller and its id while the calls go on.
    constexpr int kRounds = 100000;
    // What must not happen: a call reads id 5, the controller is replaced by number 6, and the
    // call then reaches number 6 with id 5. That would add to the foreign count. The window is
    // narrow, hence the many rounds.
    for (int round = 0; round < kRounds; ++round) {
        qos->ReleaseQoS(QOS_SIDE_SENDING);
        ASSERT_EQ(qos->InitQoS(checking.get(), params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    }
    // Has to be set before the join, which would otherwise wait for a loop that does not end.
    stop = true;
    calls.join();
    EXPECT_GT(qos->counts.calls.load(), 0U);
    EXPECT_EQ(qos->counts.foreign.load(), 0U);
    checking->Stop();
}

/// Lost packets are asked for by NACK while the handler runs; an RTP packet that comes after Stop starts no timer.
class NackTimer : public Handler, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr uint32_t kMediaSsrc = 0x5555;

    // Gives one packet to both parties: the decoder gets the packed bytes, and the handler gets a
    // notice with the same SSRC and sequence number. A sequence number left out by the caller is a
    // lost packet. rovaTimestamp 0 stands for a packet without a timestamp.
    static void Receive(CTestRTCPHandler& handler, const std::shared_ptr<CRTXDecoderManager>& decoder,
                        uint16_t sequence, uint32_t rovaTimestamp = 0)
    {
        CRTPPacket packet;
        packet.SetSSRC(kMediaSsrc);
        packet.SetPayloadType(96);
        packet.SetSequenceNumber(sequence);
        const std::array<uint8_t, 64> payload{};
        packet.SetPayload(payload.data(), payload.size());
        CCmMessageBlock block;
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
        decoder->ReceivedRtpPacket(block, rtx::kRecvOrdinary);
        RTPPacketRecvInfo info;
        info.ssrc = kMediaSsrc;
        info.sequence = sequence;
        info.length = block.GetChainedLength();
        info.recvTickUs = NowUs();
        info.rovaTimestamp = rovaTimestamp;
        handler.NotifyRTPPacketRecv(info, NowMs(), 0);
    }

    // Call it before the first packet, since Receive is passed the decoder that is made here.
    void UseRetransmission()
    {
        m_recovery->transportWideForAll = true; // the packets carry no resilience timestamp
        const RTXInfo rtxInfo{.payloadType = 97, .maxBufTimeInMs = 2000};
        session->rtxDecoder =
            std::make_shared<CRTXDecoderManager>(m_recovery, rtxInfo, 90000, [](uint32_t, CCmMessageBlock&, bool) {});
        session->rtxEnabled = true;
    }

    /// The retransmission receiver holds its session weakly.
    std::shared_ptr<CFakeRecoverySession> m_recovery = std::make_shared<CFakeRecoverySession>();

    // Takes any transport feedback for a NACK. That is enough as long as the tests using it enable
    // neither transport-wide feedback nor TMMBR.
    static bool NackSent(CRecordingSink& sink)
    {
        const auto packets = sink.SentPackets();
        return std::any_of(packets.begin(), packets.end(),
                           [](const auto& packet) { return packet->GetPacketType() == RTCP_RTPFB; });
    }
};

TEST_P(NackTimer, RunsFromTheFirstReceivedPacketUnlessStopped)
{
    const bool stopFirst = GetParam();
    // Held in a local until the end of the test, because the decoder does not keep it alive.
    const auto recovery = std::make_shared<CFakeRecoverySession>();
    recovery->transportWideForAll = true; // the packets carry no resilience timestamp
    const RTXInfo rtxInfo{.payloadType = 97, .maxBufTimeInMs = 2000};
    session->rtxDecoder =
        std::make_shared<CRTXDecoderManager>(recovery, rtxInfo, 90000, [](uint32_t, CCmMessageBlock&, bool) {});
    session->rtxEnabled = true;
    auto handler = Make();
    CRecordingSink sink;
    handler->SetSink(&sink);
    // Stopped before any packet arrives, so a timer started by the packets below would be one
    // started after Stop.
    if (stopFirst)
        handler->Stop();

    // Leaves out 3 and 4, the packets to be asked for.
    for (const uint16_t sequence : {1, 2, 5, 6}) {
        Receive(*handler, session->rtxDecoder, sequence);
        AdvanceMs(20);
    }
    AdvanceMs(300);
    uint32_t collections = 0;
    uint32_t ignored = 0;
    // Two effects are checked: that lost packets were collected at all, which shows the timer
    // running, and further down that a NACK was sent.
    session->rtxDecoder->GetNackStats(collections, ignored);
    EXPECT_EQ(collections != 0, !stopFirst);
    const auto nacks = sink.SentPackets();
    const bool nackSent = std::any_of(nacks.begin(), nacks.end(),
                                      [](const auto& packet) { return packet->GetPacketType() == RTCP_RTPFB; });
    EXPECT_EQ(nackSent, !stopFirst);
    handler->Stop();
}

INSTANTIATE_TEST_SUITE_P(Stop, NackTimer, ::testing::Bool());

// Inherits the helpers for use with TEST_F. The base has a parameter, but GetParam() works only in
// TEST_P tests, so code shared with this class must not call it.
class AudioNackTimer : public NackTimer {};

TEST_F(AudioNackTimer, AsksForNothingUntilNetworkFeedbackHasShownLoss)
{
    session->sessionType = QRTP_SESSION_AUDIO;
    UseRetransmission();
    auto handler = Make();
    CRecordingSink sink;
    handler->SetSink(&sink);
    ASSERT_EQ(handler->EnableQoS(Params(false), TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    // The same gap as in the test above, but in an audio session it leads to no NACK while no loss
    // has been reported.
    for (const uint16_t sequence : {1, 2, 5, 6}) {
        Receive(*handler, session->rtxDecoder, sequence);
        AdvanceMs(20);
    }
    AdvanceMs(300);
    EXPECT_FALSE(NackSent(sink));

    const auto qos = handler->FakeQoS();
    // Reports 10 % loss as due; packet 7 then comes with a timestamp, which the packets before it
    // lacked.
    qos->networkMetrics.lossRatio = 0.1F;
    qos->metricsDue = true;
    Receive(*handler, session->rtxDecoder, 7, NowMs() * qqos::NetworkMetricsRecord::kUnitsPerMs);
    // Opens a new gap, 8 and 9, once the loss is known. The check accepts a NACK for any packet,
    // so it does not tell whether 3 and 4 are asked for too.
    for (const uint16_t sequence : {10, 11}) {
        AdvanceMs(20);
        Receive(*handler, session->rtxDecoder, sequence);
    }
    AdvanceMs(300);
    EXPECT_TRUE(NackSent(sink));
    handler->Stop();
}

} // namespace
} // namespace qrtp::test
