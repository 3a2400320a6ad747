// The session client's transport, allocator and teardown, and what the audio client adds.

#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "qrtp/rtp_packet.h"
#include "recovery/fec_test_stream.h"
#include "recovery/rtx_encoder_manager.h"
#include "send/network_indicator.h"
#include "send/token_bucket.h"
#include "session/rtp_session_client_audio.h"
#include "support/media_transport.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace qrtp {
namespace {

/// Counts its references; an engine's allocator would be destroyed each time the count came down to 0.
class CCountingAllocator final : public IQmeMediaPackageAllocator {
public:
    // The count starts at 0, so it shows just the references that callers took. The tests keep
    // these allocators on the stack, and no call here ever deletes one.
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override
    {
        // The check comes before the decrement, so a count of 1 marks the release that brings it
        // to 0. With one reference, `ends` goes from 0 to 1 and the call returns 0; with two,
        // `ends` stays as it is and the call returns 1.
        ends += references == 1 ? 1 : 0;
        return --references;
    }
    uint32_t references = 0;
    uint32_t ends = 0;
};

// One object stands in for both sink interfaces, so a test can hand it over as the indication sink
// or as the send event sink. It keeps nothing but the speakers; the other callbacks are there
// because the interfaces require them.
class CRecordingSink final : public IRTPPayloadSpecificIndicationSink, public IRTPSendEventSink {
public:
    Result OnPictureLossIndication(uint32_t, uint32_t, const PictureLossIndicationRecord&) override
    {
        return QRTP_ERR_NOERR;
    }
    Result OnActiveSpeakerIndication(std::span<const uint32_t> csis) override
    {
        // The span only points at the caller's values, so they are copied. A later indication
        // replaces the list instead of adding to it.
        speakers.assign(csis.begin(), csis.end());
        return QRTP_ERR_NOERR;
    }
    void OnFrameSendEvent(const StreamIdentityRecord&, FrameSendDecision, uint32_t, const FrameSendInfo*,
                          uint32_t) override
    {}
    void OnSendBufferStatus(const StreamIdentityRecord&, uint32_t, uint32_t, uint32_t) override {}
    std::vector<uint32_t> speakers;
};

// Each test gets its own audio session, held by one reference from construction to destruction.
// The session is reachable through the public interface and through the audio class, which are two
// views of one object.
class SessionClient : public test::CVirtualClockTest {
protected:
    SessionClient()
    {
        // The library is initialised before the first session is created.
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = QRTP_SESSION_AUDIO;
        m_interface = QRTPCreateRTPSessionClient(params, false);
        m_interface->IncreaseReference();
        // The factory returns the interface, so the cast reaches the calls that only the audio
        // class has. It takes no second reference: this pointer is good just as long as the one
        // taken above is held.
        m_audio = dynamic_cast<CRTPSessionClientAudio*>(m_interface);
    }
    // A destructor's body runs before the members are destroyed, which is why the transport member
    // is still there while the session is released.
    ~SessionClient() override { m_interface->DecreaseReference(); }

    CRTPSessionContext& Context() { return *m_audio->Context(); }

    /// Outlives the session, whose reports may reach it until the release.
    test::CFakeMediaTransport m_transport;
    IRTPSessionClient* m_interface = nullptr;
    CRTPSessionClientAudio* m_audio = nullptr;
};

// The transport type is worked out when a transport is set and again on request through an option,
// not each time it is read. The trace lines give the numbers behind the names: 2 is unknown, 1 is
// TCP and 0 is UDP.
TEST_F(SessionClient, TheTransportKindGivesTheTransportTypeAndOnlyAChangeIsTraced)
{
    const test::CTraceCapture trace(kTraceInfo);
    test::CFakeMediaTransport& tcp = m_transport;
    // The kind is chosen before the session sees the transport, since setting it is what makes the
    // session read the kind.
    tcp.SetKind(TRANSPORT_KIND_STREAM);
    EXPECT_EQ(m_audio->GetTransportType(), TRANSPORT_TYPE_UNKNOWN);
    ASSERT_EQ(m_interface->SetMediaTransport(&tcp), QRTP_ERR_NOERR);
    EXPECT_EQ(m_audio->GetTransportType(), TRANSPORT_TYPE_TCP);
    EXPECT_EQ(Context().GetTransportType(), TRANSPORT_TYPE_TCP);
    EXPECT_EQ(trace.Count("UpdateTransportType, oldType=2, newType=1"), 1U);

    // Setting the same transport again leaves the type at TCP, so the count over all such lines
    // stays at 1.
    m_interface->SetMediaTransport(&tcp);
    EXPECT_EQ(trace.Count("UpdateTransportType"), 1U);

    // The engine asks again after its transport changed kind.
    tcp.SetKind(TRANSPORT_KIND_DATAGRAM);
    // This option carries no value, so a null pointer with size 0 is accepted. The session reads
    // the kind from the transport it already holds.
    EXPECT_EQ(m_interface->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(m_audio->GetTransportType(), TRANSPORT_TYPE_UDP);

    // Without a transport the type falls back to unknown. The traced change is from 0 to 2, which
    // also shows that the switch to UDP had been stored.
    m_interface->SetMediaTransport(nullptr);
    EXPECT_EQ(m_audio->GetTransportType(), TRANSPORT_TYPE_UNKNOWN);
    EXPECT_EQ(trace.Count("UpdateTransportType, oldType=0, newType=2"), 1U);
}

// The session's reference is the only one on either allocator, so the counters show directly when
// it takes one and when it gives one up.
TEST_F(SessionClient, AReplacedAllocatorIsReleasedOnceAndTheLastOneAtTheEnd)
{
    CCountingAllocator first;
    CCountingAllocator second;
    m_interface->SetMediaPackageAllocator(&first);
    EXPECT_EQ(first.references, 1U);
    m_interface->SetMediaPackageAllocator(&second);
    EXPECT_EQ(first.references, 0U);
    EXPECT_EQ(second.references, 1U);
    m_interface->SetMediaPackageAllocator(nullptr);
    EXPECT_EQ(second.references, 0U);
    m_interface->SetMediaPackageAllocator(&second);
    // Uninit has to drop the allocator itself. Both allocators are locals and are gone before the
    // fixture's destructor releases the session, so the session may not still hold a pointer to
    // one by then.
    m_audio->Uninit();
    EXPECT_EQ(second.references, 0U);
}

// The session has to take the new reference before it drops the old one. In the other order the
// count would go 1, 0, 1, and a real allocator would be destroyed at the 0 while the session goes
// on using it.
TEST_F(SessionClient, SettingTheAllocatorItHoldsAgainKeepsItAlive)
{
    CCountingAllocator allocator;
    allocator.AddRef(); // The engine's own.
    m_interface->SetMediaPackageAllocator(&allocator);
    allocator.Release();
    ASSERT_EQ(allocator.references, 1U);
    m_interface->SetMediaPackageAllocator(&allocator);
    // The reference count is 1 after either order, so `ends` is the value that tells them apart.
    EXPECT_EQ(allocator.ends, 0U);
    EXPECT_EQ(allocator.references, 1U);
    m_interface->SetMediaPackageAllocator(nullptr);
    EXPECT_EQ(allocator.ends, 1U);
}

TEST_F(SessionClient, UninitLeavesTheIndicatorAndClearsTheSendEventSink)
{
    CRecordingSink sink;
    m_interface->SetSendEventSink(&sink);
    EXPECT_EQ(Context().GetOutboundConfig().GetSendEventSink(), &sink);
    m_audio->Uninit();
    EXPECT_EQ(Context().GetOutboundConfig().GetSendEventSink(), nullptr);
    EXPECT_FALSE(m_audio->IsRunning());
    // Registered no more: a new registration is taken.
    EXPECT_TRUE(CNetworkIndicatorImp::Instance().RegisterSessionClient(m_interface));
    EXPECT_TRUE(CNetworkIndicatorImp::Instance().UnRegisterSessionClient(m_interface));
}

// The same low-bandwidth indication is given with the switch off and then on, so the switch is all
// that differs. The last step gives the opposite indication with the switch off again and finds
// the flag unchanged.
TEST_F(SessionClient, TheLowBandwidthIndicationCountsOnlyWhileDynamicFecForAudioIsOn)
{
    const qqos::QoSInformationRecord info;
    constexpr uint8_t kLow = 1;
    constexpr uint32_t kBandwidth = 20000;
    m_audio->OnNetworkControlledInformation(0, info, kBandwidth, kBandwidth, false, kLow, false);
    EXPECT_FALSE(m_audio->IsLowBandwidth());

    m_interface->EnableDynamicFecForAudio(true);
    m_audio->OnNetworkControlledInformation(0, info, kBandwidth, kBandwidth, false, kLow, false);
    EXPECT_TRUE(m_audio->IsLowBandwidth());
    // Switched off, the decisions leave the flag as the last one taken while on set it.
    m_interface->EnableDynamicFecForAudio(false);
    // The indication is now 0 instead of kLow. If it were taken, the flag would turn false; it
    // stays true from the call made while the switch was on.
    m_audio->OnNetworkControlledInformation(0, info, kBandwidth, kBandwidth, false, 0, false);
    EXPECT_TRUE(m_audio->IsLowBandwidth());
}

TEST_F(SessionClient, ActiveSpeakersReachTheEngineOnlyThroughItsSink)
{
    const test::CTraceCapture trace(kTraceError);
    const std::vector<uint32_t> speakers{7, 9};
    EXPECT_EQ(m_audio->OnRecvASNO(speakers), QRTP_ERR_WRONG_STATE);
    // The second call shows that the error is traced for every refused indication and not just for
    // the first.
    EXPECT_EQ(m_audio->OnRecvASNO(speakers), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(trace.Count("OnActiveSpeakerIndication: PS message sink is NULL"), 2U);

    CRecordingSink sink;
    m_interface->SetPayloadSpecificIndicationSink(&sink);
    EXPECT_EQ(m_audio->OnRecvASNO(speakers), QRTP_ERR_NOERR);
    EXPECT_EQ(sink.speakers, speakers);
}

TEST_F(SessionClient, ASessionThatOnlySendsReportsNoVoIPMetricsAndNoChannelState)
{
    m_interface->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 48000, STREAM_BOTH);
    m_interface->SetMediaTransport(&m_transport);
    IRTPChannel* channel = m_interface->CreateRTPChannel(1);
    // The test's own reference keeps the channel usable through Close, and is given back after it.
    channel->IncreaseReference();
    const uint8_t payload[] = {1, 2, 3};
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = CODEC_TYPE_AUDIO_FIRST;
    record.data = payload;
    record.size = sizeof payload;
    ASSERT_EQ(channel->SendMediaData(&record), QRTP_ERR_NOERR);

    VoIPMetricsRecord metrics;
    // The channel has sent a packet but received none, and both queries are answered from the
    // receiving side. They report false even though a channel exists.
    EXPECT_FALSE(m_audio->GetVoIPMetrics(metrics));
    uint32_t state = 0;
    uint32_t detail = 0;
    EXPECT_FALSE(m_audio->QueryAudioChannelState(&state, &detail));
    channel->Close();
    channel->DecreaseReference();
}

/// A media data sink that answers the two questions of the audio channels.
class CAnsweringSink final : public IRTPMediaDataSink {
public:
    // The count lets the test make sure that the packet got through to the sink before it asks the
    // two questions.
    void OnRecvMediaData(const MediaDataRecord&, const PacketRange&, const TimeSyncInfo&) override { ++records; }
    // The record is left untouched: the result code alone makes the session's query succeed.
    Result GetVoIPMetrics(VoIPMetricsRecord& /*metrics*/) override { return QRTP_ERR_NOERR; }
    // The two values differ, so a mix-up of state and detail on the way back would show.
    Result QueryAudioChannelState(uint32_t* state, uint32_t* detail) override
    {
        *state = 7;
        *detail = 9;
        return QRTP_ERR_NOERR;
    }
    uint32_t records = 0;
};

TEST_F(SessionClient, AReceivingChannelAnswersForVoIPMetricsAndTheChannelState)
{
    m_interface->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 48000, STREAM_BOTH);
    m_interface->SetMediaTransport(&m_transport);
    IRTPChannel* channel = m_interface->CreateRTPChannel(1);
    channel->IncreaseReference();
    CAnsweringSink sink;
    channel->SetMediaDataSink(&sink);

    CRTPPacket packet;
    packet.SetSSRC(0x5151);
    packet.SetSequenceNumber(1);
    // The payload type has to be the 111 registered above, so that the session finds the codec for
    // the packet.
    packet.SetPayloadType(111);
    packet.SetTimestamp(960);
    const uint8_t payload[] = {1, 2, 3, 4};
    packet.SetPayload(payload, sizeof payload);
    CCmMessageBlock block;
    ASSERT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    // The span looks into the block's memory, so the block has to stay alive until the channel has
    // taken the bytes.
    const std::span<const uint8_t> bytes = block.Bytes();
    ASSERT_EQ(channel->ReceiveRTPData(bytes.data(), static_cast<uint32_t>(bytes.size()), false), QRTP_ERR_NOERR);
    ASSERT_EQ(sink.records, 1U);

    VoIPMetricsRecord metrics;
    EXPECT_TRUE(m_audio->GetVoIPMetrics(metrics));
    uint32_t state = 0;
    uint32_t detail = 0;
    EXPECT_TRUE(m_audio->QueryAudioChannelState(&state, &detail));
    EXPECT_EQ(state, 7U);
    EXPECT_EQ(detail, 9U);
    // The sink is a local object, so the channel lets go of it before closing and before the sink
    // goes out of scope.
    channel->SetMediaDataSink(nullptr);
    channel->Close();
    channel->DecreaseReference();
}

TEST_F(SessionClient, SendsThatTheTransportRefusesAreCountedAsSent)
{
    // The refusal is set up before the transport is handed over, so already the first packet meets
    // it.
    m_transport.SetResult(QRTP_ERR_UTIL_NOT_AVAILABLE);
    m_interface->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 48000, STREAM_BOTH);
    m_interface->SetMediaTransport(&m_transport);
    IRTPChannel* channel = m_interface->CreateRTPChannel(1);
    channel->IncreaseReference();
    const uint8_t payload[] = {1, 2, 3, 4};
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = CODEC_TYPE_AUDIO_FIRST;
    record.data = payload;
    record.size = sizeof payload;
    channel->SendMediaData(&record);

    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    uint32_t packetsSent = 0;
    uint32_t packetsReceived = 0;
    ASSERT_EQ(m_interface->GetIOStatistics(&bytesSent, &bytesReceived, &packetsSent, &packetsReceived), QRTP_ERR_NOERR);
    EXPECT_EQ(packetsSent, 1U);
    // The payload is 4 bytes and the count is higher, because it takes in the packet's header as
    // well.
    EXPECT_GT(bytesSent, sizeof payload);
    channel->Close();
    channel->DecreaseReference();
}

/// An audio client whose session bucket the test sets.
class CBucketAudio final : public CRTPSessionClientAudio {
public:
    // CRTPSessionClient is a virtual base, and C++ has the most derived class construct such a
    // base. It is therefore named here, although the audio class also derives from it.
    explicit CBucketAudio(const QRTPSessionParams& params) : CRTPSessionClient(params), CRTPSessionClientAudio(params)
    {}
    using CRTPSessionClient::SetTokenBucket;
};

/// An audio client in the low-bandwidth mode, with retransmission registered and a bucket that holds `tokens`.
class AudioLowBandwidth : public test::CVirtualClockTest {
protected:
    static constexpr uint32_t kMediaSsrc = 0x4444;
    static constexpr uint8_t kRtxPayloadType = 98;

    // Retransmission has to be registered before its manager is fetched, and dynamic FEC has to be
    // on before the low-bandwidth indication arrives, since an indication that comes while it is
    // off does not change the flag.
    AudioLowBandwidth()
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = QRTP_SESSION_AUDIO;
        m_audio = new CBucketAudio(params);
        m_audio->IncreaseReference();
        m_audio->SetMediaTransport(&m_transport);
        const std::string timestampUri = "http://" + GetRTPExtensionUriHosts().library + "/timestamp#100us";
        m_audio->RegisterRTPExtensionId(timestampUri.c_str(), 3, STREAM_OUT);
        m_audio->RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, 48000, STREAM_OUT);
        RTXInfo rtx;
        rtx.payloadType = kRtxPayloadType;
        // This is far longer than the 101 ms that the lifetime test lets pass, so a packet that
        // disappears there did not run out of this time.
        rtx.maxBufTimeInMs = 1000;
        m_audio->RegisterRTXInfo(&rtx, STREAM_OUT);
        m_rtx = m_audio->Context()->GetOutboundConfig().GetRTXEncoderManager();
        m_audio->EnableDynamicFecForAudio(true);
        m_audio->OnNetworkControlledInformation(0, qqos::QoSInformationRecord{}, 20000, 20000, false, 1, false);
    }
    ~AudioLowBandwidth() override
    {
        m_audio->SetMediaTransport(nullptr);
        m_audio->DecreaseReference();
    }

    /// A fresh session bucket with exactly `tokens`.
    void GiveTokens(uint32_t tokens)
    {
        constexpr uint32_t kRate = 100000; // 2000 bytes at first
        auto bucket = std::make_shared<CTokenBucket>(kRate);
        // Consuming the surplus leaves the wanted amount: for 1023 tokens, 2000 - 1023 = 977 are
        // taken. `tokens` may be at most 2000, as the unsigned subtraction would wrap round beyond
        // that.
        bucket->ConsumeTokens(CTokenBucket::GetBytesInTime(kRate, CTokenBucket::kInitialBurstMs) - tokens);
        m_audio->SetTokenBucket(bucket);
    }

    /// Keeps a packet of `bytes` and has it asked for again, which queues its retransmission.
    void QueueRetransmission(uint16_t sequence, uint32_t bytes)
    {
        CCmMessageBlock packet(bytes);
        // Moving the write position makes the block count as holding `bytes` bytes. Their content
        // does not matter to these tests.
        packet.AdvanceTopLevelWritePtr(bytes);
        // A failed ASSERT leaves this helper but not the test that called it, so a caller that
        // depends on the queued packet checks the count itself.
        ASSERT_EQ(m_rtx->CacheOrigPacket(kMediaSsrc, sequence, packet, 0, 0), QRTP_ERR_NOERR);
        m_rtx->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{sequence});
    }

    // The transport may also carry packages of other formats, so just those marked as RTP are
    // counted.
    size_t RtpSent() const
    {
        const auto sent = m_transport.Sent();
        return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [](const test::SentPackage& package) {
            return package.format == PACKAGE_FORMAT_RTP;
        }));
    }

    test::CFakeMediaTransport m_transport;
    CBucketAudio* m_audio = nullptr;
    std::shared_ptr<CRTXEncoderManager> m_rtx;
};

// The packet has 1000 bytes and needs 1024 tokens, so 24 are asked for its header. With 1023 it
// stays queued and nothing goes out; one token more lets it leave.
TEST_F(AudioLowBandwidth, ARetransmissionWaitsForTokensForItsPayloadAndHeader)
{
    ASSERT_TRUE(m_audio->IsLowBandwidth());
    ASSERT_NE(m_rtx, nullptr);
    QueueRetransmission(1, 1000);
    ASSERT_EQ(m_rtx->GetRtxPacketCount(), 1);

    GiveTokens(1023);
    EXPECT_EQ(m_audio->SendRtxPacketsUnderLowBandwidth(), 0U);
    EXPECT_EQ(m_rtx->GetRtxPacketCount(), 1);
    EXPECT_EQ(RtpSent(), 0U);

    GiveTokens(1024);
    EXPECT_GT(m_audio->SendRtxPacketsUnderLowBandwidth(), 1000U);
    EXPECT_EQ(m_rtx->GetRtxPacketCount(), 0);
    EXPECT_EQ(RtpSent(), 1U);
}

TEST_F(AudioLowBandwidth, AnFecPacketWaitsForTokensForItsPayloadAndTheOverheadOfTheLastOneSent)
{
    m_audio->RegisterCodecInfo(CODEC_TYPE_FEC, test::kFecPayloadType, 48000, STREAM_OUT);
    FECInfo info;
    info.fecPayloadType = test::kFecPayloadType;
    ASSERT_EQ(m_audio->RegisterFECInfo(nullptr, &info, STREAM_OUT), QRTP_ERR_NOERR);
    const auto fec = m_audio->Context()->GetOutboundConfig().GetRovaEncoderManager();
    ASSERT_NE(fec, nullptr);
    fec->OnFecConfigChange(test::FixedFecConfig(2, 4), NowMs());
    // The fixed seed gives the same packets on every run.
    std::mt19937 random(5);
    // The configuration covers four media packets with two FEC packets, so both are waiting once
    // the fourth is added.
    for (uint16_t seq = 1; seq <= 4; ++seq) {
        const test::Bytes packet = test::MakeMediaPacket(kMediaSsrc, seq, 0, 200, random);
        ASSERT_TRUE(fec->AddMediaPacket(0, kMediaSsrc, seq, CCmMessageBlock::View(packet), false, 2));
    }
    ASSERT_EQ(fec->GetFecPacketCount(), 2U);

    // Before any FEC packet went out the overhead is 0: the payload alone must fit.
    const int32_t first = fec->GetNextFecPacketSize();
    ASSERT_GT(first, 0);
    GiveTokens(static_cast<uint32_t>(first) - 1);
    EXPECT_EQ(m_audio->SendFecPacketsUnderLowBandwidth(), 0U);
    EXPECT_EQ(fec->GetFecPacketCount(), 2U);
    EXPECT_EQ(RtpSent(), 0U);

    // The first one leaves with its header; the second then needs its payload and that header.
    GiveTokens(static_cast<uint32_t>(first));
    const uint32_t sent = m_audio->SendFecPacketsUnderLowBandwidth();
    EXPECT_GT(sent, static_cast<uint32_t>(first));
    EXPECT_EQ(fec->GetFecPacketCount(), 1U);
    EXPECT_EQ(RtpSent(), 1U);
    // All media packets have the same size, and so do the two FEC payloads. The size asked for is
    // now the payload plus the overhead learned from the first packet, which equals the bytes that
    // one took.
    EXPECT_EQ(fec->GetNextFecPacketSize(), static_cast<int32_t>(sent));
    GiveTokens(sent);
    EXPECT_EQ(m_audio->SendFecPacketsUnderLowBandwidth(), sent);
    EXPECT_EQ(fec->GetFecPacketCount(), 0U);
    EXPECT_EQ(RtpSent(), 2U);
}

TEST_F(AudioLowBandwidth, ARetransmissionThatWaitedMoreThan100MsIsDropped)
{
    QueueRetransmission(1, 100);
    // The age is now exactly the lifetime, which still counts as in time. With no tokens the
    // packet cannot leave either, so its staying queued shows that it was not dropped.
    test::CVirtualTime::AdvanceMs(CRTPSessionClient::kLowBandwidthPacketLifetimeMs);
    GiveTokens(0);
    m_audio->SendRtxPacketsUnderLowBandwidth();
    EXPECT_EQ(m_rtx->GetRtxPacketCount(), 1);
    test::CVirtualTime::AdvanceMs(1);
    // There are plenty of tokens for 100 bytes and a header, so nothing but its age can keep the
    // packet from being sent.
    GiveTokens(2000);
    EXPECT_EQ(m_audio->SendRtxPacketsUnderLowBandwidth(), 0U);
    EXPECT_EQ(m_rtx->GetRtxPacketCount(), 0);
    EXPECT_EQ(RtpSent(), 0U);
}

// SendRTPPacket gives waiting repairs their chance even when it refuses the media packet itself.
// The one RTP package at the end is therefore the retransmission.
TEST_F(AudioLowBandwidth, AMediaPacketRefusedByAStoppedSessionStillLetsWaitingRepairsGo)
{
    QueueRetransmission(1, 100);
    m_audio->Uninit();
    // Stopping takes the transport and the group's bucket away; the test gives both back.
    m_audio->SetMediaTransport(&m_transport);
    GiveTokens(2000);
    CCmMessageBlock media(20);
    media.AdvanceTopLevelWritePtr(20);
    RTPPacketSendInfo info;
    info.length = 20;
    EXPECT_EQ(m_audio->SendRTPPacket(media, CRTPPacketMetaInfo{}, info), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(m_rtx->GetRtxPacketCount(), 0);
    EXPECT_EQ(RtpSent(), 1U);
}

} // namespace
} // namespace qrtp
