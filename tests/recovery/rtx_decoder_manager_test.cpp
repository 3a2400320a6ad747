#include "fake_recovery_session.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet.h"
#include "recovery/rtx_decoder_manager.h"
#include "support/blocks.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0xAAAA;
constexpr uint32_t kRtxSsrc = 0xBBBB;

using FakeSession = test::CFakeRecoverySession;
constexpr uint8_t kRovaExtId = FakeSession::kRovaExtId;

/// An RTP packet with the resilience timestamp, unless `timeMs` is empty.
Bytes MakePacket(uint32_t ssrc, uint8_t payloadType, uint16_t seq, std::optional<uint32_t> timeMs, const Bytes& payload)
{
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetPayloadType(payloadType);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(seq * 3000u);
    if (timeMs) {
        const RTPHeaderExtTimestamp100usInfo time{seq, *timeMs * 10};
        uint8_t element[16];
        uint8_t length = sizeof(element);
        EXPECT_EQ(RTPHeaderExtTimestamp100usBuilder(RTPEXT_Timestamp100us, &time, element, &length), QRTP_ERR_NOERR);
        EXPECT_EQ(packet.AddExtensionElement(kRovaExtId, element, length), QRTP_ERR_NOERR);
    }
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return test::ToBytes(block);
}

Bytes Media(uint16_t seq, uint32_t timeMs = 0)
{
    return MakePacket(kMediaSsrc, kMediaPayloadType, seq, timeMs, Bytes(100, static_cast<uint8_t>(seq)));
}

Bytes Rtx(uint16_t rtxSeq, uint32_t timeMs, const Bytes& original)
{
    return MakePacket(kRtxSsrc, kRtxPayloadType, rtxSeq, timeMs, original);
}

struct Output {
    uint32_t ssrc;
    Bytes packet;
    bool recoveredFlag;
};

class RtxDecoderManager : public test::CVirtualClockTest {
protected:
    RtxDecoderManager()
    {
        m_manager = std::make_shared<CRTXDecoderManager>(
            m_session, RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 3000}, 90'000,
            [this](uint32_t ssrc, CCmMessageBlock& packet, bool recoveredFlag) {
                m_outputs.push_back({ssrc, test::ToBytes(packet), recoveredFlag});
                if (m_onOutput)
                    m_onOutput();
            });
    }

    bool Receive(const Bytes& bytes, uint32_t recvType = rtx::kRecvOrdinary)
    {
        CCmMessageBlock view = CCmMessageBlock::View(bytes);
        return m_manager->ReceivedRtpPacket(view, recvType);
    }

    std::map<uint32_t, std::vector<uint16_t>> Collect(bool expected = true)
    {
        std::map<uint32_t, std::vector<uint16_t>> lists;
        EXPECT_EQ(m_manager->GetRtxNackSeqs(lists), expected);
        return lists;
    }

    std::shared_ptr<FakeSession> m_session = std::make_shared<FakeSession>();
    std::shared_ptr<CRTXDecoderManager> m_manager;
    std::vector<Output> m_outputs;
    std::function<void()> m_onOutput;
};

using Lists = std::map<uint32_t, std::vector<uint16_t>>;

TEST_F(RtxDecoderManager, RestoresALostPacketOnceAndCallsBackOutsideItsLock)
{
    const test::CTraceCapture trace;
    const uint32_t startMs = NowMs();
    Receive(Media(1, startMs));
    Receive(Media(3, startMs + 40));
    AdvanceMs(10);
    EXPECT_EQ(Collect(), (Lists{{kMediaSsrc, {2}}}));
    EXPECT_TRUE(trace.Contains("CRTXDecoderManager_call::GetRtxNackSeqs: ssrc=43690, rtxSeqs=[2] "));

    // Another thread that asks the manager while the output runs must not wait for it.
    m_onOutput = [this] {
        std::thread other([this] {
            uint32_t collections = 0;
            uint32_t ignored = 0;
            m_manager->GetNackStats(collections, ignored);
            EXPECT_EQ(collections, 1u);
        });
        other.join();
    };
    const Bytes lost = Media(2, startMs + 20);
    AdvanceMs(60);
    Receive(Rtx(7, startMs + 90, lost), rtx::kRecvRecoveredByFec);
    Receive(Rtx(8, startMs + 100, lost));
    ASSERT_EQ(m_outputs.size(), 1u);
    EXPECT_EQ(m_outputs[0].ssrc, kMediaSsrc);
    EXPECT_EQ(m_outputs[0].packet, lost);
    EXPECT_TRUE(m_outputs[0].recoveredFlag);
    EXPECT_TRUE(trace.Contains("CRTXDecoderManager_call::RetransmittedPacketHandle, ssrc=43690, seq=2, p_type=96"));
    EXPECT_EQ(m_manager->GetLastRtxDelay(), 70u);
    AdvanceMs(100);
    Collect(false);
}

TEST_F(RtxDecoderManager, TakesAnUnregisteredPayloadTypeForMediaAndRefusesPacketsWithoutTheTimestamp)
{
    const uint32_t nowMs = NowMs();
    Receive(Media(1, nowMs));
    Receive(MakePacket(kMediaSsrc, kMediaPayloadType, 3, std::nullopt, Bytes(10)));
    Receive(Media(5, nowMs));
    // 3 was refused for lack of the resilience timestamp; an RTX packet of another type is media of its SSRC.
    Receive(MakePacket(kRtxSsrc, kRtxPayloadType + 1, 10, nowMs, Media(4, nowMs)));
    Receive(MakePacket(kRtxSsrc, kRtxPayloadType + 1, 12, nowMs, Media(4, nowMs)));
    AdvanceMs(10);
    EXPECT_EQ(Collect(), (Lists{{kMediaSsrc, {2, 3, 4}}, {kRtxSsrc, {11}}}));
    EXPECT_TRUE(m_outputs.empty());

    m_session->transportWideForAll = true;
    Receive(MakePacket(kMediaSsrc, kMediaPayloadType, 7, std::nullopt, Bytes(10)));
    AdvanceMs(60);
    EXPECT_EQ(Collect()[kMediaSsrc], (std::vector<uint16_t>{2, 3, 4, 6}));

    // Bytes that are no RTP packet are dropped.
    Receive(Bytes{1, 2, 3});
    Receive(Rtx(20, nowMs, Bytes{0x80, 0x60}));
    EXPECT_TRUE(m_outputs.empty());
}

TEST_F(RtxDecoderManager, ANewRegistrationMovesThePayloadTypeThatTheReceivePathMatches)
{
    EXPECT_EQ(m_manager->GetRtxPayloadType(), kRtxPayloadType);
    constexpr uint8_t kNewRtxPayloadType = kRtxPayloadType + 2;
    m_manager->UpdateRtxInfo(RTXInfo{.payloadType = kNewRtxPayloadType, .maxBufTimeInMs = 3000}, 90'000);
    EXPECT_EQ(m_manager->GetRtxPayloadType(), kNewRtxPayloadType);
    EXPECT_EQ(m_manager->GetClockRate(), 90'000u);

    // The receiver restores from the new type as well.
    const uint32_t nowMs = NowMs();
    Receive(Media(1, nowMs));
    Receive(Media(3, nowMs));
    AdvanceMs(10);
    Collect();
    const Bytes lost = Media(2, nowMs);
    AdvanceMs(60);
    Receive(MakePacket(kRtxSsrc, kNewRtxPayloadType, 7, NowMs(), lost));
    ASSERT_EQ(m_outputs.size(), 1u);
    EXPECT_EQ(m_outputs[0].packet, lost);
}

TEST_F(RtxDecoderManager, MeasuresTheRetransmissionDelayAcrossTheWrapOfTheSendersClock)
{
    // The resilience timestamp counts 100 us in 32 bits: 4294967290 then, 7 ms later, 64.
    constexpr uint32_t kBeforeWrapMs = 429'496'729;
    constexpr uint32_t kDelayMs = 7;
    Receive(Media(1, kBeforeWrapMs));
    Receive(Media(3, kBeforeWrapMs));
    const Bytes lost = Media(2, kBeforeWrapMs);
    AdvanceMs(60);
    Collect();
    Receive(Rtx(7, kBeforeWrapMs + kDelayMs, lost));
    ASSERT_EQ(m_outputs.size(), 1u);
    EXPECT_EQ(m_manager->GetLastRtxDelay(), kDelayMs);
}

TEST_F(RtxDecoderManager, SwitchesToLongDelaySettingsAtMostEveryFiveSeconds)
{
    // Over 1000 numbers at once are too many to send in the normal state, not in the long-delay one.
    const auto collectsBigLoss = [this](uint16_t first) {
        m_manager->ClearUpTo(kMediaSsrc, first);
        Receive(Media(first, NowMs()));
        Receive(Media(static_cast<uint16_t>(first + 1501), NowMs()));
        AdvanceMs(100);
        std::map<uint32_t, std::vector<uint16_t>> lists;
        return m_manager->GetRtxNackSeqs(lists);
    };
    m_manager->UpdateLongDelayState(true); // without the session's option
    EXPECT_FALSE(collectsBigLoss(100));
    m_session->longDelayTolerant = true;
    m_manager->UpdateLongDelayState(true);
    EXPECT_TRUE(collectsBigLoss(2000));

    AdvanceMs(2800); // 2900 ms after the change
    m_manager->UpdateLongDelayState(false);
    EXPECT_TRUE(collectsBigLoss(4000));
    AdvanceMs(2001); // 5001 ms after the change
    m_manager->UpdateLongDelayState(false);
    EXPECT_FALSE(collectsBigLoss(6000));
}

TEST_F(RtxDecoderManager, TakesTheSettingsOfAnAudioSession)
{
    m_manager->SetAudioFbInterval();
    m_manager->DisableOutOfOrderWait();
    m_manager->SetAudioMaxRetry();
    m_manager->SetNackExpiration(1500);
    EXPECT_EQ(m_manager->GetNackExpirationMs(), 1000u);

    Receive(Media(1, NowMs()));
    Receive(Media(3, NowMs()));
    EXPECT_EQ(Collect(), (Lists{{kMediaSsrc, {2}}})); // no wait for reordering
    uint32_t requests = 1;
    for (int i = 0; i < 100; ++i) {
        AdvanceMs(20);
        std::map<uint32_t, std::vector<uint16_t>> lists;
        requests += m_manager->GetRtxNackSeqs(lists) ? 1 : 0;
    }
    EXPECT_EQ(requests, 20u);
    m_manager->MarkRangeReceived(kMediaSsrc, 1, 3);
    {
        const test::CTraceCapture trace;
        m_manager->ClearUpTo(kMediaSsrc, 3);
        EXPECT_TRUE(trace.Contains(kTraceVerbose, "CRTXDecoderManager::ClearUpTo, ssrc=43690, seq = 3 [this="));
    }
    m_manager->EnableIgnoreSingleLoss(kMediaSsrc, true);
    m_manager->UpdateRTT(100);
    uint32_t collections = 0;
    uint32_t ignored = 0;
    m_manager->GetNackStats(collections, ignored);
    EXPECT_EQ(collections, 20u);
    EXPECT_EQ(ignored, 0u);
}

} // namespace
} // namespace qrtp
