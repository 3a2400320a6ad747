#include "simulcast_link.h"
#include "support/trace_capture.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace qrtp {
namespace {

using test::Bytes;
using test::EncodeMessage;

class SimulcastSignalling : public test::CSimulcastPair {
protected:
    /// An SCA of the responser's making, with its own sequence and the request's.
    static Bytes Announce(uint16_t sequence, uint16_t requestSeq, bool ack, uint8_t version = 5)
    {
        CSubsessionChannelAnnounceMsg announce;
        announce.SetVersion(version);
        announce.SetSequence(sequence);
        announce.SetRequestSeq(requestSeq);
        announce.SetAck(ack);
        announce.SetAvailableSubsessions(2);
        return EncodeMessage(announce);
    }

    Result HandleSCA(const Bytes& bytes)
    {
        return requester.HandleSCA(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }

    /// An SCR of one selected source, as a peer's requester would number it.
    Bytes Request(uint16_t sequence, uint8_t version = 5)
    {
        CSubsessionChannelRequestMsg request(&m_peerPolicies);
        request.SetVersion(version);
        request.SetSequence(sequence);
        request.AddChannelRequest(SelectedSource(3, 9).selectedSourceTrait, SelectedSource(3, 9).codecCapability);
        return EncodeMessage(request);
    }

    Result HandleSCR(const Bytes& bytes)
    {
        return responser.HandleSCR(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }

    uint16_t SequenceOf(const Bytes& bytes) const { return static_cast<uint16_t>(bytes[6] << 8 | bytes[7]); }

    PolicyIdMap m_peerPolicies{{kSource, {{POLICY_RECEIVER_SELECTED_SOURCE, kSelectedPolicyId}}}};
};

TEST_F(SimulcastSignalling, RequestsAndAnswersGetThroughALossyLink)
{
    toResponser.SetProfile({.delayMs = 40, .jitterMs = 30, .lossRatio = 0.4});
    toRequester.SetProfile({.delayMs = 40, .jitterMs = 30, .lossRatio = 0.4, .duplicateRatio = 0.2});
    // Each round sends a new request over the same links, whose losses differ from round to round.
    for (int round = 0; round < 4; ++round) {
        const SubsessionChannelRequest requests[] = {SelectedSource(1, 5), SelectedSource(2, 6)};
        subscribes.calls.clear();
        announces.announces.clear();
        ASSERT_EQ(requester.Subscribe(requests, 2), QRTP_ERR_NOERR);
        Run(20000);
        // Each request reaches the engine once, and its answer the requester once, however often either was sent.
        ASSERT_EQ(subscribes.calls.size(), 1U) << round;
        EXPECT_EQ(subscribes.calls[0].size(), 2U);
        EXPECT_EQ(subscribes.calls[0][1].selectedSourceTrait.captureSourceId, 6U);
        ASSERT_EQ(announces.announces.size(), 1U) << round;
        EXPECT_EQ(announces.announces[0].availableSubsessions, 4);

        // Both sides have stopped resending.
        const size_t sent = requestTransport->SentMessages().size() + responseTransport->SentMessages().size();
        Run(3000);
        EXPECT_EQ(requestTransport->SentMessages().size() + responseTransport->SentMessages().size(), sent) << round;
    }
    EXPECT_GT(toResponser.Counters().lost, 0U);
    EXPECT_GT(requestTransport->Sent(FciMessageType::Request).size(), 4U);
}

TEST_F(SimulcastSignalling, RequestsAreResentUntilAnswered)
{
    toResponser.DropIf([](const Bytes&) { return true; });
    const uint32_t startMs = NowMs();
    requester.Subscribe(nullptr, 0);
    Run(1210);
    std::vector<uint32_t> times;
    for (const auto& sent : requestTransport->Sent(FciMessageType::Request))
        times.push_back(sent.atMs - startMs);
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 300, 600, 900, 1200}));
    EXPECT_EQ(requester.GetMessageCount(0), 1U);

    toResponser.DropIf(nullptr);
    Run(1000);
    EXPECT_EQ(subscribes.calls.size(), 1U);
    EXPECT_EQ(announces.announces.size(), 1U);
    EXPECT_EQ(requester.GetMessageCount(1), 1U);
    EXPECT_EQ(requester.GetMessageCount(2), 1U);
    EXPECT_EQ(responser.GetMessageCount(0), 1U);
    EXPECT_EQ(responser.GetMessageCount(2), 1U);
    EXPECT_EQ(responser.GetMessageCount(7), 0U);
}

/// Hands each message to the far side inside the send call, as a link on the same thread would.
class CDirectTransport : public ISimulcastRequestTransport {
public:
    explicit CDirectTransport(std::function<void(const Bytes&)> deliver) : m_deliver(std::move(deliver)) {}

    Result SendRTCP_PSFB_AFB(const uint8_t* buffer, uint16_t length) override
    {
        const Bytes bytes(buffer, buffer + length);
        if ((bytes[5] >> 4) == static_cast<uint8_t>(FciMessageType::Request))
            ++requests;
        m_deliver(bytes);
        return QRTP_ERR_NOERR;
    }

    std::atomic<uint32_t> requests{0};

private:
    const std::function<void(const Bytes&)> m_deliver;
};

TEST_F(SimulcastSignalling, AnAnswerInsideTheSendCallCostsOneResend)
{
    const auto toPeer = std::make_shared<CDirectTransport>([this](const Bytes& bytes) { ToResponser(bytes); });
    const auto back = std::make_shared<CDirectTransport>([this](const Bytes& bytes) { ToRequester(bytes); });
    requester.SetTransport(toPeer);
    responser.SetTransport(back);
    ASSERT_EQ(requester.Subscribe(nullptr, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(subscribes.calls.size(), 1U);
    EXPECT_EQ(announces.announces.size(), 1U);

    // The answer came before the resending was armed, so the request goes once more; its repeat brings the current
    // announcement, which ends the resending on both sides.
    Run(3000);
    EXPECT_EQ(toPeer->requests, 2U);
    EXPECT_EQ(subscribes.calls.size(), 1U);
    const uint32_t requestsSent = toPeer->requests;
    const uint32_t answersHandled = responser.GetMessageCount(2);
    Run(3000);
    EXPECT_EQ(toPeer->requests, requestsSent);
    EXPECT_EQ(responser.GetMessageCount(2), answersHandled);
}

TEST_F(SimulcastSignalling, TheLowerVersionWins)
{
    responser.SetSCRVersion(4);
    requester.Subscribe(nullptr, 0);
    Run(500);
    EXPECT_EQ(requester.GetSCRVersion(), 4);
    EXPECT_EQ(responser.GetSCRVersion(), 4);
    requester.SendRequests();
    Run(500);
    const auto requests = requestTransport->Sent(FciMessageType::Request);
    EXPECT_EQ(requests.front().bytes[5], 0x15);
    EXPECT_EQ(requests.back().bytes[5], 0x14);
    EXPECT_EQ(requestTransport->Sent(FciMessageType::AnnounceAck).back().bytes[5], 0x34);

    // A higher version never raises it again.
    EXPECT_EQ(HandleSCA(Announce(50, 0, false, 5)), QRTP_ERR_NOERR);
    EXPECT_EQ(requester.GetSCRVersion(), 4);
}

TEST_F(SimulcastSignalling, NothingIsTakenBeforeTheVersionIsKnown)
{
    requester.SetSCRVersion(0);
    responser.SetSCRVersion(0);
    EXPECT_EQ(HandleSCA(Announce(1, 0, true)), QRTP_ERR_SCR_NOT_NEGOTIATED);
    EXPECT_EQ(HandleSCR(Request(1)), QRTP_ERR_SCR_NOT_NEGOTIATED);
    EXPECT_TRUE(requestTransport->SentMessages().empty());
    EXPECT_TRUE(subscribes.calls.empty());
}

TEST_F(SimulcastSignalling, StaleAnnouncementsAreAcknowledgedButRefused)
{
    // Across the wrap: 65535 is followed by 1.
    EXPECT_EQ(HandleSCA(Announce(65535, 0, false)), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCA(Announce(1, 0, false)), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCA(Announce(65535, 0, false)), QRTP_ERR_OUT_OF_ORDER);

    EXPECT_EQ(HandleSCA(Announce(10, 0, true)), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCA(Announce(10, 0, true)), QRTP_ERR_OUT_OF_ORDER);
    EXPECT_EQ(HandleSCA(Announce(9, 0, true)), QRTP_ERR_OUT_OF_ORDER);
    EXPECT_EQ(announces.announces.size(), 3U);
    const auto acks = requestTransport->Sent(FciMessageType::AnnounceAck);
    ASSERT_EQ(acks.size(), 3U);
    EXPECT_EQ(SequenceOf(acks[2].bytes), 9);
}

TEST_F(SimulcastSignalling, RequestSequencesWrapToOne)
{
    subscribes.answer = false;
    EXPECT_EQ(HandleSCR(Request(65535)), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCR(Request(1)), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCR(Request(65535)), QRTP_ERR_OUT_OF_ORDER);
    EXPECT_EQ(subscribes.calls.size(), 2U);
    EXPECT_EQ(subscribes.calls[1][0].selectedSourceTrait.requestSeq, 1);
    EXPECT_EQ(responser.GetMessageCount(0), 2U);
}

TEST_F(SimulcastSignalling, AnAnnouncementMustAnswerTheCurrentRequest)
{
    toResponser.DropIf([](const Bytes&) { return true; });
    requester.Subscribe(nullptr, 0);
    requester.SendRequests(); // Sequence 2.
    EXPECT_EQ(HandleSCA(Announce(1, 1, false)), QRTP_ERR_OUT_OF_ORDER);
    Run(310);
    const size_t resent = requestTransport->Sent(FciMessageType::Request).size();
    EXPECT_EQ(resent, 3U);
    // An unsolicited one reaches the engine, and the request is still resent.
    EXPECT_EQ(HandleSCA(Announce(2, 0, false)), QRTP_ERR_NOERR);
    Run(300);
    EXPECT_EQ(requestTransport->Sent(FciMessageType::Request).size(), resent + 1);
    EXPECT_EQ(HandleSCA(Announce(3, 2, false)), QRTP_ERR_NOERR);
    Run(1000);
    EXPECT_EQ(requestTransport->Sent(FciMessageType::Request).size(), resent + 1);
    EXPECT_EQ(announces.announces.size(), 2U);
}

TEST_F(SimulcastSignalling, RepeatedRequestsBringTheAnnouncementAgain)
{
    subscribes.answer = false;
    responser.SetMaxChannels(300);
    EXPECT_EQ(HandleSCR(Request(5)), QRTP_ERR_NOERR);
    EXPECT_EQ(subscribes.calls.size(), 1U);
    EXPECT_TRUE(responseTransport->SentMessages().empty());

    // Before the engine announces, a repeat gets what the responser has: 300 announced as 44.
    EXPECT_EQ(HandleSCR(Request(5)), QRTP_ERR_NOERR);
    EXPECT_EQ(subscribes.calls.size(), 1U);
    ASSERT_EQ(responseTransport->SentMessages().size(), 1U);
    CSubsessionChannelAnnounceMsg first;
    ASSERT_EQ(test::DecodeMessage(first, responseTransport->SentMessages()[0].bytes), QRTP_ERR_NOERR);
    EXPECT_EQ(first.GetAvailableSubsessions(), 44);
    EXPECT_EQ(first.GetRequestSeq(), 5);
    EXPECT_EQ(HandleSCR(Request(4)), QRTP_ERR_OUT_OF_ORDER);

    responser.SetSCRVersion(4);
    EXPECT_EQ(HandleSCR(Request(5, 4)), QRTP_ERR_NOERR);
    CSubsessionChannelAnnounceMsg second;
    ASSERT_EQ(test::DecodeMessage(second, responseTransport->SentMessages()[1].bytes), QRTP_ERR_NOERR);
    EXPECT_EQ(second.GetAvailableSubsessions(), 44);
    EXPECT_EQ(second.GetSequence(), 2);

    // An announcement that refused requests makes a repeat ask the engine again.
    const SubsessionInvalidRequest refused{3, 1, false, 0};
    const SubsessionAnnounceInfo info{.availableSubsessions = 1, .invalidRequestCount = 1, .invalidRequests = &refused};
    EXPECT_EQ(responser.Announce(info, false), QRTP_ERR_NOERR);
    EXPECT_EQ(HandleSCR(Request(5, 4)), QRTP_ERR_NOERR);
    EXPECT_EQ(subscribes.calls.size(), 2U);
}

TEST_F(SimulcastSignalling, AnnouncementsAreResentUntilAcknowledged)
{
    subscribes.answer = false;
    toResponser.DropIf([](const Bytes&) { return true; });
    EXPECT_EQ(HandleSCR(Request(1)), QRTP_ERR_NOERR);
    EXPECT_EQ(responser.Announce(subscribes.info, true), QRTP_ERR_NOERR);
    Run(650);
    const auto announcements = responseTransport->Sent(FciMessageType::Announce);
    ASSERT_EQ(announcements.size(), 3U);
    EXPECT_EQ(announcements[2].bytes, announcements[0].bytes);

    CSubsessionChannelAnnounceAckMsg ack;
    ack.SetSequence(2);
    Bytes bytes = EncodeMessage(ack);
    EXPECT_EQ(responser.HandleSCAAck(bytes.data(), 8), QRTP_ERR_OUT_OF_ORDER);
    ack.SetSequence(1);
    bytes = EncodeMessage(ack);
    EXPECT_EQ(responser.HandleSCAAck(bytes.data(), 8), QRTP_ERR_NOERR);
    Run(1000);
    EXPECT_EQ(responseTransport->Sent(FciMessageType::Announce).size(), 3U);

    // One that needs no acknowledgement goes once, and stops the resending of an earlier one.
    EXPECT_EQ(responser.Announce(subscribes.info, true), QRTP_ERR_NOERR);
    EXPECT_EQ(responser.Announce(subscribes.info, false), QRTP_ERR_NOERR);
    Run(1000);
    EXPECT_EQ(responseTransport->Sent(FciMessageType::Announce).size(), 5U);
}

TEST_F(SimulcastSignalling, FailoverStartsBothSidesAgain)
{
    requester.Subscribe(nullptr, 0);
    Run(500);
    requester.SendRequests();
    Run(500);
    ASSERT_EQ(announces.announces.size(), 2U);
    requester.ResetSCA();
    responser.ResetSCR();
    // The old answer's sequence now lies behind 0.
    EXPECT_EQ(HandleSCA(Announce(40000, 0, false)), QRTP_ERR_OUT_OF_ORDER);
    requester.SendRequests();
    Run(500);
    const auto requests = requestTransport->Sent(FciMessageType::Request);
    EXPECT_EQ(SequenceOf(requests.back().bytes), 1);
    const auto answers = responseTransport->Sent(FciMessageType::Announce);
    EXPECT_EQ(SequenceOf(answers.back().bytes), 1);
    EXPECT_EQ(announces.announces.size(), 3U);
    EXPECT_EQ(subscribes.calls.size(), 3U);
}

TEST_F(SimulcastSignalling, RequestsNeedTheirPoliciesRegistered)
{
    auto trait = SelectedSource(2, 1).selectedSourceTrait;
    EXPECT_EQ(requester.AddChannelRequest(trait, {}), QRTP_ERR_NOERR);
    trait.sourceId = 9;
    EXPECT_EQ(requester.AddChannelRequest(trait, {}), QRTP_ERR_POLICY_NOT_REGISTERED);
    requester.SendRequests();
    EXPECT_EQ(requestTransport->SentMessages()[0].bytes.size(), 8U);

    // Merged policies are skipped; the others are sent in one request.
    SubsessionChannelRequest requests[3] = {SelectedSource(1, 1), SelectedSource(2, 2), SelectedSource(3, 3)};
    requests[1].policyType = POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE;
    requests[2].policyType = POLICY_TYPE_NONE_POLICY;
    requests[2].nonePolicyTrait.subsessionChannelId = 3;
    EXPECT_EQ(requester.Subscribe(requests, 3), QRTP_ERR_NOERR);
    Run(200);
    ASSERT_EQ(subscribes.calls.size(), 2U);
    EXPECT_EQ(subscribes.calls[0].size(), 0U);
    EXPECT_EQ(subscribes.calls[1].size(), 2U);
    EXPECT_EQ(requester.Subscribe(nullptr, 1), QRTP_ERR_INVALID_PARAM);
}

TEST_F(SimulcastSignalling, ARequestThatCannotBeSentIsRefusedAndTakesNoNumber)
{
    // Two codecs under one payload type could never be encoded.
    SubsessionChannelRequest twoCodecs = SelectedSource(4, 5);
    twoCodecs.codecCapability.type = REQUEST_CODEC_TYPE_H264_AV1;
    twoCodecs.codecCapability.h264CodecCap.payloadType = 100;
    twoCodecs.codecCapability.AV1CodecCap.payloadType = 100;
    EXPECT_EQ(requester.AddChannelRequest(twoCodecs.selectedSourceTrait, twoCodecs.codecCapability), QRTP_ERR_FAILED);

    toResponser.DropIf([](const Bytes&) { return true; });
    const SubsessionChannelRequest requests[] = {SelectedSource(1, 5)};
    ASSERT_EQ(requester.Subscribe(requests, 1), QRTP_ERR_NOERR);
    Run(310);
    // Merged requests need the policy ids of the merged forms, which were never registered.
    requester.EnableChannelRequestMerge(true);
    EXPECT_EQ(requester.SendRequests(), QRTP_ERR_FAILED);
    const size_t sent = requestTransport->Sent(FciMessageType::Request).size();
    EXPECT_EQ(sent, 2U);
    Run(2000);
    EXPECT_EQ(requestTransport->Sent(FciMessageType::Request).size(), sent);

    requester.EnableChannelRequestMerge(false);
    toResponser.DropIf(nullptr);
    EXPECT_EQ(requester.SendRequests(), QRTP_ERR_NOERR);
    EXPECT_EQ(SequenceOf(requestTransport->Sent(FciMessageType::Request).back().bytes), 2);
    Run(500);
    EXPECT_EQ(announces.announces.size(), 1U);
    EXPECT_EQ(requester.GetMessageCount(kRequestCount), 2U);
}

TEST_F(SimulcastSignalling, TheEngineIsHandedTheFirst255RequestsAndRefusals)
{
    subscribes.answer = false;
    CSubsessionChannelRequestMsg request(&m_peerPolicies);
    request.SetVersion(5);
    request.SetSequence(1);
    for (uint32_t channel = 0; channel <= 255; ++channel) {
        NonePolicyRequestTrait trait;
        trait.subsessionChannelId = static_cast<uint8_t>(channel);
        request.AddChannelRequest(trait, SelectedSource(0, 0).codecCapability);
    }
    EXPECT_EQ(HandleSCR(EncodeMessage(request)), QRTP_ERR_NOERR);
    ASSERT_EQ(subscribes.calls.size(), 1U);
    ASSERT_EQ(subscribes.calls[0].size(), 255U);
    EXPECT_EQ(subscribes.calls[0].back().nonePolicyTrait.subsessionChannelId, 254);
    const auto requested = responser.GetRequestedIds();
    ASSERT_EQ(requested.size(), 255U);
    EXPECT_EQ(requested.back(), 254);

    CSubsessionChannelAnnounceMsg announce;
    announce.SetVersion(5);
    announce.SetSequence(1);
    for (uint32_t vid = 0; vid <= 255; ++vid)
        announce.InvalidRequests().push_back({static_cast<uint8_t>(vid), 1, false, 0});
    EXPECT_EQ(HandleSCA(EncodeMessage(announce)), QRTP_ERR_NOERR);
    ASSERT_EQ(announces.announces.size(), 1U);
    EXPECT_EQ(announces.announces[0].invalidRequestCount, 255);
    ASSERT_EQ(announces.invalid[0].size(), 255U);
    EXPECT_EQ(announces.invalid[0].back().vid, 254);
}

TEST_F(SimulcastSignalling, EngineAndRtcpThreadsMayCallAtOnce)
{
    subscribes.answer = false;
    {
        const std::jthread engine([this] {
            for (uint16_t i = 0; i < 200; ++i) {
                requester.Subscribe(nullptr, 0);
                const auto policyId = static_cast<uint16_t>(1000 + i);
                requester.RegisterPolicyId(kSource, POLICY_TYPE_ACTIVE_SPEAKER, policyId);
                responser.RegisterPolicyId(kSource, POLICY_TYPE_ACTIVE_SPEAKER, policyId);
                responser.Announce(subscribes.info, i % 2 == 0);
                requester.EnableChannelRequestMerge(i % 3 == 0);
            }
        });
        const std::jthread rtcp([this] {
            for (uint16_t i = 1; i <= 200; ++i) {
                HandleSCA(Announce(i, 0, i % 2 == 0));
                HandleSCR(Request(i));
                requester.ResetSCA();
            }
        });
    }
    EXPECT_EQ(subscribes.calls.size(), 200U);
    EXPECT_EQ(requester.GetMessageCount(0), 200U);
    Run(1000);
}

TEST_F(SimulcastSignalling, CallbacksCanBeRemoved)
{
    test::CTraceCapture trace(kTraceError);
    responseWrapper->SetCallback(nullptr);
    EXPECT_EQ(HandleSCR(Request(1)), QRTP_ERR_NO_OBJECT);
    EXPECT_TRUE(trace.Contains("DoRequest: Failed to call OnSubscribe(), ret: 17170434"));

    requestWrapper->SetCallback(nullptr);
    EXPECT_EQ(HandleSCA(Announce(1, 0, false)), QRTP_ERR_NOERR);
    EXPECT_TRUE(announces.announces.empty());
    EXPECT_EQ(requester.GetMessageCount(1), 1U);
}

TEST_F(SimulcastSignalling, TheGrantedChannelsReachTheObserverFromAnnounce)
{
    std::vector<std::vector<uint8_t>> seen;
    responser.SetChangeObserver([&](const uint8_t* ids, uint8_t count) { seen.emplace_back(ids, ids + count); });
    subscribes.answer = false;
    EXPECT_EQ(HandleSCR(Request(1)), QRTP_ERR_NOERR);
    EXPECT_EQ(responser.GetRequestedIds(), std::vector<uint8_t>{3});
    EXPECT_TRUE(seen.empty());
    responser.Announce(subscribes.info, false);
    EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>{{3}});
    responser.Announce(subscribes.info, false);
    EXPECT_EQ(seen.size(), 1U);
    const SubsessionInvalidRequest refused{3, 1, false, 0};
    responser.Announce({.invalidRequestCount = 1, .invalidRequests = &refused}, false);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_TRUE(seen[1].empty());
}

} // namespace
} // namespace qrtp
