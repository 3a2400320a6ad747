// Simulcast signalling through the session, and the recovery calls: failover, reconnection and the paced pass that
// the engine may ask for.

#include "base/thread_singleton.h"
#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "send/smooth_send_scheduler.h"
#include "session/rtp_session_client.h"
#include "session/session_pair.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

class SessionSimulcast : public test::CVirtualClockTest {
protected:
    static IRTPSessionClient* Create(QRTPSessionType type)
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = type;
        IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, false);
        session->IncreaseReference();
        return session;
    }
};

TEST_F(SessionSimulcast, AnUnknownScrVersionIsReportedAndStillUsedByBothSides)
{
    IRTPSessionClient* session = Create(QRTP_SESSION_VIDEO);
    const auto context = dynamic_cast<CRTPSessionClient*>(session)->Context();
    const auto requester = context->GetSimulcastRequester().lock();
    const auto responser = context->GetSimulcastResponser().lock();
    ASSERT_NE(requester, nullptr);
    ASSERT_NE(responser, nullptr);
    for (const uint8_t version : {1, 2, 3, 4, 5, 6}) {
        const test::CTraceCapture trace;
        EXPECT_EQ(session->SetSorvikSCRVersion(version), QRTP_ERR_NOERR);
        const bool known = version != 2 && version != 6;
        EXPECT_EQ(trace.Count("QRTP_ASSERT failed: QRTP_ERR_NOERR == res"), known ? 0U : 1U) << int{version};
        EXPECT_EQ(requester->GetSCRVersion(), version);
        EXPECT_EQ(responser->GetSCRVersion(), version);
    }
    session->DecreaseReference();
}

TEST_F(SessionSimulcast, OnlyPacedSessionsRunAPassOnTheirSendingThread)
{
    for (const QRTPSessionType type : {QRTP_SESSION_AUDIO, QRTP_SESSION_GAMESTATE}) {
        IRTPSessionClient* session = Create(type);
        EXPECT_EQ(session->RunModeOnSendThread(), QRTP_ERR_INVALID_PARAM) << type;
        session->DecreaseReference();
    }
    // The paced sessions' ticks are stopped: only the asked-for pass calls the registered stream, on the scheduler's
    // thread, and the call does not wait for it.
    for (const QRTPSessionType type : {QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE}) {
        IRTPSessionClient* session = Create(type);
        const auto scheduler = dynamic_cast<CRTPSessionClient*>(session)->Context()->GetOutboundConfig().GetScheduler();
        ASSERT_NE(scheduler, nullptr);
        const auto owner = std::make_shared<int>(0);
        std::promise<std::thread::id> pass;
        std::atomic<int> passes{0};
        scheduler->RegisterStream(0x5CED, owner, [&pass, &passes] {
            if (passes.fetch_add(1) == 0)
                pass.set_value(std::this_thread::get_id());
        });
        auto ran = pass.get_future();
        EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << type;
        EXPECT_EQ(session->RunModeOnSendThread(), QRTP_ERR_NOERR) << type;
        ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << type;
        EXPECT_NE(ran.get(), std::this_thread::get_id());
        RunInCmThread(
            scheduler->Thread(), [] {}, Dispatch::Send);
        EXPECT_EQ(passes.load(), 1) << type;
        scheduler->UnregisterStream(0x5CED);
        session->DecreaseReference();
    }
}

/// The engine's simulcast callbacks of one session: what reached it, on the "rtcp" thread.
class CSimulcastEngine final : public IRTPSimulcastRequestCallback, public IRTPSimulcastResponseCallback {
public:
    void OnAnnounce(const SubsessionAnnounceInfo* info) override
    {
        const std::scoped_lock lock(m_mutex);
        m_announced.push_back(info != nullptr ? info->availableSubsessions : 0);
    }
    Result OnSubscribe(const SubsessionChannelRequest* requests, uint8_t count) override
    {
        const std::scoped_lock lock(m_mutex);
        m_subscribed.push_back(requests != nullptr && count > 0 ? requests[0].activeSpeakerTrait.subsessionChannelId
                                                                : 0);
        return QRTP_ERR_NOERR;
    }
    std::vector<uint16_t> Announced() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_announced;
    }
    std::vector<uint8_t> Subscribed() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_subscribed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_announced;
    std::vector<uint8_t> m_subscribed;
};

class SessionSimulcastPair : public test::CVirtualClockTest {
protected:
    static constexpr uint8_t kSource = 1;
    static constexpr uint16_t kPolicyId = 7;
    static constexpr uint8_t kVersion = 5;

    SessionSimulcastPair()
    {
        for (IRTPSessionClient* session : {A(), B()})
            EXPECT_EQ(session->SetSorvikSCRVersion(kVersion), QRTP_ERR_NOERR);
        A()->SetRequestCallback(&m_requesting);
        B()->SetResponseCallback(&m_answering);
    }
    ~SessionSimulcastPair() override
    {
        A()->SetRequestCallback(nullptr);
        B()->SetResponseCallback(nullptr);
    }

    IRTPSessionClient* A() { return m_pair.A().session; }
    IRTPSessionClient* B() { return m_pair.B().session; }

    /// Lets the link carry what was sent, and the "rtcp" thread handle what arrived.
    void Exchange()
    {
        for (int round = 0; round < 3; ++round) {
            m_pair.Run(20);
            RunInCmThread(
                GetRTCPThread(), [] {}, Dispatch::Send);
        }
    }

    /// Asks the peer for the active speaker in channel `vid`, in place of any earlier request.
    Result Request(uint8_t vid)
    {
        A()->RemoveAllChannelRequests();
        ActiveSpeakerRequestTrait trait;
        trait.subsessionChannelId = vid;
        trait.sourceId = kSource;
        trait.bitrate = 500000;
        const RequestCodecCapability capability;
        if (const Result result = A()->AddActiveSpeakerRequest(&trait, &capability); result != QRTP_ERR_NOERR)
            return result;
        return A()->SendRequests();
    }

    Result Answer(uint16_t available)
    {
        SubsessionAnnounceInfo info;
        info.availableSubsessions = available;
        return B()->Announce(&info, false);
    }

    test::CSessionPair m_pair;
    CSimulcastEngine m_requesting;
    CSimulcastEngine m_answering;
};

TEST_F(SessionSimulcastPair, PolicyAndChannelTargetsReachTheirSidesOnly)
{
    auto* client = dynamic_cast<CRTPSessionClient*>(A());
    const auto requester = client->Context()->GetSimulcastRequester().lock();
    ASSERT_NE(requester, nullptr);
    // The responser's policy: B's registration for its responser alone leaves its requester without it.
    ASSERT_EQ(B()->RegisterPolicyId(kSource, POLICY_TYPE_ACTIVE_SPEAKER, kPolicyId,
                                    IRTPSimulcastRequest::kPolicyForResponser),
              QRTP_ERR_NOERR);
    ActiveSpeakerRequestTrait trait;
    trait.sourceId = kSource;
    const RequestCodecCapability capability;
    EXPECT_EQ(B()->AddActiveSpeakerRequest(&trait, &capability), QRTP_ERR_POLICY_NOT_REGISTERED);
    EXPECT_EQ(Request(1), QRTP_ERR_POLICY_NOT_REGISTERED);
    ASSERT_EQ(
        A()->RegisterPolicyId(kSource, POLICY_TYPE_ACTIVE_SPEAKER, kPolicyId,
                              IRTPSimulcastRequest::kPolicyForRequester | IRTPSimulcastRequest::kPolicyForResponser),
        QRTP_ERR_NOERR);
    EXPECT_EQ(Request(1), QRTP_ERR_NOERR);

    // The channel count's bits run the other way.
    const uint16_t before = requester->GetMaxChannels();
    EXPECT_EQ(A()->SetMaxChannels(9, IRTPSimulcastRequest::kMaxChannelsForResponser), QRTP_ERR_NOERR);
    EXPECT_EQ(requester->GetMaxChannels(), before);
    EXPECT_EQ(A()->SetMaxChannels(9, IRTPSimulcastRequest::kMaxChannelsForRequester), QRTP_ERR_NOERR);
    EXPECT_EQ(requester->GetMaxChannels(), 9U);
}

TEST_F(SessionSimulcastPair, AFailoverOnBothSidesStartsTheExchangeAgain)
{
    for (IRTPSessionClient* session : {A(), B()})
        ASSERT_EQ(session->RegisterPolicyId(kSource, POLICY_TYPE_ACTIVE_SPEAKER, kPolicyId, 3), QRTP_ERR_NOERR);
    ASSERT_EQ(Request(1), QRTP_ERR_NOERR);
    Exchange();
    ASSERT_EQ(m_answering.Subscribed(), std::vector<uint8_t>{1});
    ASSERT_EQ(Answer(3), QRTP_ERR_NOERR);
    Exchange();
    ASSERT_EQ(m_requesting.Announced(), std::vector<uint16_t>{3});

    // The requester alone starts its numbering again: the peer takes its next request for the one it answered.
    ASSERT_EQ(A()->Failover(), QRTP_ERR_NOERR);
    ASSERT_EQ(Request(2), QRTP_ERR_NOERR);
    Exchange();
    EXPECT_EQ(m_answering.Subscribed(), std::vector<uint8_t>{1});

    // With both sides started again the request is new, and so is its answer.
    ASSERT_EQ(A()->Failover(), QRTP_ERR_NOERR);
    ASSERT_EQ(B()->Failover(), QRTP_ERR_NOERR);
    ASSERT_EQ(Request(4), QRTP_ERR_NOERR);
    Exchange();
    EXPECT_EQ(m_answering.Subscribed(), (std::vector<uint8_t>{1, 4}));
    const size_t announced = m_requesting.Announced().size();
    ASSERT_EQ(Answer(5), QRTP_ERR_NOERR);
    Exchange();
    const auto answers = m_requesting.Announced();
    ASSERT_EQ(answers.size(), announced + 1);
    EXPECT_EQ(answers.back(), 5U);
}

/// The SSRC of an RTP packet on the wire.
uint32_t SsrcOf(const test::WirePacket& packet)
{
    constexpr size_t kSsrcOffset = 8;
    uint32_t ssrc = 0;
    for (size_t i = 0; i < 4; ++i)
        ssrc = ssrc << 8 | packet.bytes[kSsrcOffset + i];
    return ssrc;
}

class SessionRecovery : public test::CVirtualClockTest {};

TEST_F(SessionRecovery, FailoverAndReconnectionSendUnderNewStreamsAndTheCallGoesOn)
{
    test::CSessionPair pair;
    std::mutex mutex;
    std::vector<uint32_t> ssrcsToB;
    pair.ToB().DropIf([&](const test::WirePacket& packet) {
        const std::scoped_lock lock(mutex);
        if (!packet.rtcp && packet.bytes.size() >= 12 && (ssrcsToB.empty() || ssrcsToB.back() != SsrcOf(packet)))
            ssrcsToB.push_back(SsrcOf(packet));
        return false;
    });
    auto* receiver = dynamic_cast<CRTPSessionClient*>(pair.B().session);
    auto* sender = dynamic_cast<CRTPSessionClient*>(pair.A().session);
    uint32_t timestamp = 0;
    const auto exchange = [&](uint8_t fill) {
        const std::vector<uint8_t> payload(40, fill);
        EXPECT_EQ(test::SendAudio(pair.A(), payload, timestamp), QRTP_ERR_NOERR);
        EXPECT_EQ(test::SendAudio(pair.B(), payload, timestamp), QRTP_ERR_NOERR);
        timestamp += 960;
        pair.Run(40);
        RunInCmThread(
            GetRTCPThread(), [] {}, Dispatch::Send);
        EXPECT_EQ(pair.B().engine->Received().back(), payload);
        EXPECT_EQ(pair.A().engine->Received().back(), payload);
    };

    exchange(1);
    const std::function<Result()> recoveries[] = {[&] { return pair.A().session->Failover(); },
                                                  [&] { return pair.A().session->TransportReconnected(); }};
    for (const auto& recover : recoveries) {
        uint32_t old = 0;
        {
            const std::scoped_lock lock(mutex);
            ASSERT_FALSE(ssrcsToB.empty());
            old = ssrcsToB.back();
        }
        ASSERT_NE(receiver->GetRemoteStream(old), nullptr);
        ASSERT_NE(sender->GetLocalStream(old), nullptr);
        ASSERT_EQ(recover(), QRTP_ERR_NOERR);
        // The sending stream is gone with its SSRC; its BYE takes the peer's receiving stream away.
        EXPECT_EQ(sender->GetLocalStream(old), nullptr);
        exchange(static_cast<uint8_t>(old));
        EXPECT_EQ(receiver->GetRemoteStream(old), nullptr);
        const std::scoped_lock lock(mutex);
        EXPECT_NE(ssrcsToB.back(), old);
        EXPECT_NE(receiver->GetRemoteStream(ssrcsToB.back()), nullptr);
    }
    const std::scoped_lock lock(mutex);
    EXPECT_EQ(ssrcsToB.size(), 3U);
}

} // namespace
} // namespace qrtp
