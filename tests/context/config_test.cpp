#include "context/inbound_config.h"
#include "context/outbound_config.h"
#include "support/trace_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTag = "V010203";
constexpr const char* kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
/// The one-byte-form block of one audio level: a 4-byte header and 2 bytes of element, padded to 8.
constexpr uint16_t kAudioLevelBlockBytes = 8;

class RecordingObserver : public IRTPConfigObserver {
public:
    explicit RecordingObserver(Result dredAnswer = QRTP_ERR_NOERR) : m_dredAnswer(dredAnswer) {}

    void OnMaxPayloadSizeChanged(uint16_t bytes) override { payloadSizes.push_back(bytes); }
    Result OnDREDRecommendation(bool recommended) override
    {
        recommendations.push_back(recommended);
        return m_dredAnswer;
    }

    std::vector<uint16_t> payloadSizes;
    std::vector<bool> recommendations;

private:
    Result m_dredAnswer;
};

TEST(PayloadSize, DeductsSecurityTheHeaderAndTheExtensionBlock)
{
    const struct {
        uint16_t packetSize;
        bool srtp;
        bool sframe;
        bool audioLevel;
        uint16_t payloadSize;
    } cases[] = {
        {1200, false, false, false, 1184},
        {1200, true, false, false, 1168},
        {1200, false, true, false, 1151},
        {1200, true, true, false, 1135},
        {1200, false, false, true, 1176},
        {1500, true, true, true, 1427},
        // A packet size below the deductions leaves no room, rather than wrapping round.
        {60, true, true, false, 0},
        {20, false, false, false, 4},
    };
    for (const auto& c : cases) {
        COutboundConfig config(QRTP_SESSION_AUDIO, kTag);
        ASSERT_EQ(config.SetMaxPacketSize(c.packetSize), QRTP_ERR_NOERR);
        config.EnableSRTP(c.srtp);
        config.EnableSFrame(c.sframe);
        if (c.audioLevel) {
            ASSERT_EQ(config.RegisterRTPExtensionId(kAudioLevelUri, 1), QRTP_ERR_NOERR);
        }
        EXPECT_EQ(config.GetMaxPayloadSize(), c.payloadSize)
            << c.packetSize << " srtp " << c.srtp << " sframe " << c.sframe << " level " << c.audioLevel;
    }
    EXPECT_EQ(kAudioLevelBlockBytes, 1184 - 1176);
}

TEST(PayloadSize, PacketSizeZeroIsRefusedAndTheDefaultHolds)
{
    CInboundConfig config(QRTP_SESSION_VIDEO, kTag);
    EXPECT_EQ(config.GetMaxPacketSize(), CBaseConfig::kDefaultMaxPacketSize);
    EXPECT_EQ(config.SetMaxPacketSize(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(config.GetMaxPacketSize(), 1200);
    EXPECT_TRUE(config.GetHeaderFlag());
    EXPECT_EQ(config.GetRTPHeaderSize(), 16);
}

TEST(ConfigObservers, HearOfEachChangeOfThePayloadRoomOnce)
{
    COutboundConfig config(QRTP_SESSION_AUDIO, kTag);
    RecordingObserver observer;
    ASSERT_EQ(config.RegisterConfigObserver(&observer), QRTP_ERR_NOERR);
    EXPECT_THAT(observer.payloadSizes, ElementsAre(1184));

    config.SetMaxPacketSize(1200); // no change
    config.EnableSRTP(true);       // 1168
    config.EnableSRTP(true);       // no change
    config.EnableSFrame(true);     // 1135
    config.SetMaxPacketSize(1000); // 935
    EXPECT_NE(config.RegisterRTPExtensionId(nullptr, 1), QRTP_ERR_NOERR);
    EXPECT_NE(config.RegisterRTPExtensionId("urn:no-such-extension", 1), QRTP_ERR_NOERR);
    EXPECT_EQ(config.RegisterRTPExtensionId(kAudioLevelUri, 1), QRTP_ERR_NOERR); // 927
    EXPECT_THAT(observer.payloadSizes, ElementsAre(1184, 1168, 1135, 935, 927));

    // Registered twice, it is kept once; gone, it hears nothing.
    ASSERT_EQ(config.RegisterConfigObserver(&observer), QRTP_ERR_NOERR);
    config.EnableSFrame(false);
    EXPECT_THAT(observer.payloadSizes, ElementsAre(1184, 1168, 1135, 935, 927, 927, 960));
    ASSERT_EQ(config.UnregisterConfigObserver(&observer), QRTP_ERR_NOERR);
    config.EnableSRTP(false);
    EXPECT_EQ(observer.payloadSizes.size(), 7U);

    EXPECT_EQ(config.RegisterConfigObserver(nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(config.UnregisterConfigObserver(nullptr), QRTP_ERR_INVALID_PARAM);
}

TEST(ConfigObservers, EveryObserverEndsWithTheFinalSizeWhileOthersConfigure)
{
    constexpr int kRounds = 500;
    COutboundConfig config(QRTP_SESSION_VIDEO, kTag);
    RecordingObserver steady;
    config.RegisterConfigObserver(&steady);
    std::atomic<bool> done{false};
    std::thread comer([&] {
        RecordingObserver passing;
        while (!done) {
            config.RegisterConfigObserver(&passing);
            config.UnregisterConfigObserver(&passing);
        }
    });
    std::thread reader([&] {
        while (!done)
            EXPECT_LE(config.GetMaxPayloadSize(), 1300);
    });
    for (int i = 0; i < kRounds; ++i) {
        config.EnableSRTP(i % 2 == 0);
        config.SetMaxPacketSize(static_cast<uint16_t>(1200 + i % 100));
    }
    done = true;
    comer.join();
    reader.join();
    // The last round: SRTP off, 1299 bytes.
    EXPECT_EQ(steady.payloadSizes.back(), 1299 - 16);
}

TEST(ConfigObservers, TheFirstRefusalOfADredRecommendationEndsTheWalk)
{
    COutboundConfig config(QRTP_SESSION_AUDIO, kTag);
    EXPECT_EQ(config.NotifyDREDRecommendation(1), QRTP_ERR_NOERR);

    RecordingObserver accepting;
    RecordingObserver refusing(QRTP_ERR_FAILED);
    config.RegisterConfigObserver(&accepting);
    config.RegisterConfigObserver(&refusing);
    // The walk goes in the set's order; whichever comes first decides whether the other is asked.
    const bool acceptingFirst = &accepting < &refusing;
    EXPECT_EQ(config.NotifyDREDRecommendation(1), QRTP_ERR_FAILED);
    EXPECT_THAT(refusing.recommendations, ElementsAre(true));
    EXPECT_EQ(accepting.recommendations.size(), acceptingFirst ? 1U : 0U);

    config.UnregisterConfigObserver(&refusing);
    EXPECT_EQ(config.NotifyDREDRecommendation(0), QRTP_ERR_NOERR);
    EXPECT_EQ(accepting.recommendations.back(), false);
}

TEST(SrtpFecOrder, ANegotiatedOrderHoldsAgainstOnesThatWereNot)
{
    CTraceCapture traces;
    CInboundConfig inbound(QRTP_SESSION_AUDIO, kTag);
    COutboundConfig outbound(QRTP_SESSION_AUDIO, kTag);
    for (CBaseConfig* config : {static_cast<CBaseConfig*>(&inbound), static_cast<CBaseConfig*>(&outbound)}) {
        EXPECT_EQ(config->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, false), QRTP_ERR_NOERR);
        EXPECT_EQ(config->GetSrtpFecOrder(), SRTP_FEC_ORDER_FEC_FIRST);
        EXPECT_EQ(config->SetSrtpFecOrder(SRTP_FEC_ORDER_SRTP_FIRST, true), QRTP_ERR_NOERR);
        EXPECT_EQ(config->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, false), QRTP_ERR_NOERR);
        EXPECT_EQ(config->GetSrtpFecOrder(), SRTP_FEC_ORDER_SRTP_FIRST);
        EXPECT_TRUE(config->IsSrtpFecOrderNegotiatedByRova());
        EXPECT_EQ(config->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, true), QRTP_ERR_NOERR);
        EXPECT_EQ(config->GetSrtpFecOrder(), SRTP_FEC_ORDER_FEC_FIRST);
    }
    EXPECT_TRUE(traces.Contains(kTraceWarning, "SetSrtpFecOrder non-rova negotiation can't overwrite rova negotiation, "
                                               "m_srtpFecOrder=0 non-rova order=1 direction=STREAM_IN"));
    EXPECT_TRUE(traces.Contains(kTraceWarning, "m_srtpFecOrder=0 non-rova order=1 direction=STREAM_OUT"));
    EXPECT_TRUE(traces.Contains(kTraceInfo, "COutboundConfig_V010203::SetSrtpFecOrder rova negotiation "
                                            "m_srtpFecOrder=1 direction=STREAM_OUT"));
    // The two lines that the negotiation did not give carry no name.
    EXPECT_FALSE(traces.Contains("::SetSrtpFecOrder non-rova"));
}

TEST(OutboundCodecs, AConflictingClockRateIsStoredAndReportedAsFailure)
{
    CTraceCapture traces;
    COutboundConfig config(QRTP_SESSION_VIDEO, kTag);
    EXPECT_TRUE(config._RegisterCodecInfo({CODEC_TYPE_H264, 96, 90000}));
    EXPECT_TRUE(config._RegisterCodecInfo({CODEC_TYPE_H264, 97, 90000}));
    EXPECT_FALSE(config._RegisterCodecInfo({CODEC_TYPE_H264, 98, 48000}));
    CodecInfo info;
    ASSERT_EQ(config._QueryCodecInfoByCodecType(CODEC_TYPE_H264, info), QRTP_ERR_NOERR);
    EXPECT_EQ(info, (CodecInfo{CODEC_TYPE_H264, 98, 48000}));
    EXPECT_TRUE(traces.Contains(kTraceWarning, "COutboundConfig_V010203::_RegisterCodecInfo: the codec info with "
                                               "differnet clockrate has been registered already, clockrate update "
                                               "is unsported!"));
    EXPECT_TRUE(
        traces.Contains(kTraceInfo, "_RegisterCodecInfo: codecType = 100, payloadType = 98, clockRate = 48000"));
}

TEST(OutboundCodecs, AnswerByCodecTypePayloadTypeAndVid)
{
    COutboundConfig config(QRTP_SESSION_VIDEO, kTag);
    config._RegisterCodecInfo({CODEC_TYPE_H264, 96, 90000});
    config._RegisterCodecInfo({CODEC_TYPE_AV1, 96, 90000});
    config._RegisterCodecInfo({CODEC_TYPE_FEC, 120, 90000});

    uint8_t payloadType = 55;
    uint32_t clockRate = 55;
    EXPECT_EQ(config.QueryPayloadTypeByCodecType(CODEC_TYPE_FEC, payloadType), QRTP_ERR_NOERR);
    EXPECT_EQ(payloadType, 120);
    EXPECT_EQ(config.QueryPayloadTypeByCodecType(CODEC_TYPE_RTX, payloadType), QRTP_ERR_UNKNOWN_CODEC_TYPE);
    EXPECT_EQ(payloadType, 0);
    EXPECT_EQ(config.QueryClockRateByCodecType(CODEC_TYPE_AV1, clockRate), QRTP_ERR_NOERR);
    EXPECT_EQ(clockRate, 90000U);
    EXPECT_EQ(config.QueryClockRateByCodecType(CODEC_TYPE_RTX, clockRate), QRTP_ERR_UNKNOWN_CODEC_TYPE);
    EXPECT_EQ(clockRate, 0U);

    // The first registration in codec-type order has the payload type.
    CodecType codecType = CODEC_TYPE_NONE;
    EXPECT_TRUE(config.QueryCodecTypeByPayloadType(96, codecType));
    EXPECT_EQ(codecType, CODEC_TYPE_H264);
    EXPECT_FALSE(config.QueryCodecTypeByPayloadType(97, codecType));

    // A VID's record comes first, then the codec type's.
    COutboundConfig::VidMap vids{{3, {CODEC_TYPE_AV1, 45, 90000}}};
    EXPECT_EQ(config.ReplaceVidMap(vids), QRTP_ERR_NOERR);
    EXPECT_THAT(vids, IsEmpty());
    EXPECT_EQ(config.QueryPayloadTypeByVid(3, CODEC_TYPE_H264, payloadType), QRTP_ERR_NOERR);
    EXPECT_EQ(payloadType, 45);
    EXPECT_EQ(config.QueryPayloadTypeByVid(4, CODEC_TYPE_H264, payloadType), QRTP_ERR_NOERR);
    EXPECT_EQ(payloadType, 96);
    EXPECT_EQ(config.QueryPayloadTypeByVid(4, CODEC_TYPE_RTX, payloadType), QRTP_ERR_UNKNOWN_CODEC_TYPE);

    // The swap hands the former map back.
    COutboundConfig::VidMap none;
    config.ReplaceVidMap(none);
    EXPECT_EQ(none.size(), 1U);
    EXPECT_EQ(config.QueryPayloadTypeByVid(3, CODEC_TYPE_H264, payloadType), QRTP_ERR_NOERR);
    EXPECT_EQ(payloadType, 96);
}

TEST(InboundCodecs, ARegistrationReplacesThePayloadTypesRecord)
{
    CTraceCapture traces;
    CInboundConfig config(QRTP_SESSION_AUDIO, kTag);
    EXPECT_EQ(config._RegisterCodecInfo({3, 101, 48000}), QRTP_ERR_NOERR);
    EXPECT_EQ(config._RegisterCodecInfo({4, 101, 16000}), QRTP_ERR_NOERR);
    CodecInfo info;
    ASSERT_TRUE(config._QueryCodecInfoByPayloadType(101, info));
    EXPECT_EQ(info, (CodecInfo{4, 101, 16000}));

    CodecType codecType = 77;
    EXPECT_EQ(config.QueryCodecTypeByPayloadType(101, codecType), QRTP_ERR_NOERR);
    EXPECT_EQ(codecType, 4U);
    EXPECT_EQ(config.QueryCodecTypeByPayloadType(102, codecType), QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
    EXPECT_EQ(codecType, 0U);
    EXPECT_TRUE(traces.Contains(kTraceWarning, "CInboundConfig_V010203::_QueryCodecInfoByPayloadType: failed to find "
                                               "the codec info, payloadType = 102"));
}

TEST(InboundCodecs, FindTheLowestTelephoneEventPayloadType)
{
    CInboundConfig config(QRTP_SESSION_AUDIO, kTag);
    uint8_t payloadType = 0;
    EXPECT_FALSE(config.QueryTelephoneEventPayloadType(payloadType));
    config._RegisterCodecInfo({CODEC_TYPE_TELEPHONE_EVENT, 110, 8000});
    config._RegisterCodecInfo({1, 100, 48000});
    config._RegisterCodecInfo({CODEC_TYPE_TELEPHONE_EVENT, 101, 48000});
    EXPECT_TRUE(config.QueryTelephoneEventPayloadType(payloadType));
    EXPECT_EQ(payloadType, 101);
}

TEST(InboundPacketPool, HoldsFewerPacketsForAudioAndGameState)
{
    const struct {
        uint32_t sessionType;
        uint32_t kept;
    } cases[] = {
        // A ring of capacity N keeps N - 1.
        {QRTP_SESSION_AUDIO, 49},  {QRTP_SESSION_AUDIO_SLIDE, 49},   {QRTP_SESSION_GAMESTATE, 49},
        {QRTP_SESSION_VIDEO, 255}, {QRTP_SESSION_SCREEN_SHARE, 255},
    };
    for (const auto& c : cases) {
        CInboundConfig config(c.sessionType, kTag);
        std::vector<Pooled<CRTPPacket>> packets;
        for (int i = 0; i < 300; ++i)
            packets.push_back(config.GetPacketPool().Get());
        packets.clear();
        EXPECT_EQ(config.GetPacketPool().Counters().enqueued, c.kept) << c.sessionType;
    }
}

TEST(OutboundBandwidths, RefuseZeroAndReportAnUnsetMaximum)
{
    CTraceCapture traces;
    COutboundConfig config(QRTP_SESSION_AUDIO, kTag);
    uint32_t bandwidth = 1;
    EXPECT_EQ(config.GetInitialBandwidth(bandwidth), QRTP_ERR_NOERR);
    EXPECT_EQ(bandwidth, 320000U);
    EXPECT_EQ(config.SetInitialBandwidth(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(config.SetInitialBandwidth(40000), QRTP_ERR_NOERR);
    EXPECT_EQ(config.GetInitialBandwidth(), 40000U);
    EXPECT_TRUE(traces.Contains(kTraceInfo, "SetInitialBandwidth: bandwidth=320000bps"));

    EXPECT_EQ(config.GetMaxSessionBandwidth(bandwidth), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(bandwidth, 0U);
    EXPECT_EQ(config.SetMaxSessionBandwidth(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(config.SetMaxSessionBandwidth(90000), QRTP_ERR_NOERR);
    EXPECT_EQ(config.GetMaxSessionBandwidth(bandwidth), QRTP_ERR_NOERR);
    EXPECT_EQ(bandwidth, 90000U);

    // What the session may send is the required bandwidth, or the initial one while that is 0.
    EXPECT_EQ(config.GetSessionBandwidth(), 40000U);
    config.SetMaxRequiredBandwidth(25000);
    EXPECT_EQ(config.GetSessionBandwidth(), 25000U);

    EXPECT_EQ(config.GetMaxDelay(), 800U);
    EXPECT_EQ(config.SetMaxDelay(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(config.GetMaxDelay(), 800U);
    EXPECT_EQ(config.SetMaxDelay(300), QRTP_ERR_NOERR);
    EXPECT_EQ(config.GetMaxDelay(), 300U);
    const auto refusal = traces.Lines("SetMaxDelay maxDelay can't be zero");
    ASSERT_EQ(refusal.size(), 1U);
    EXPECT_EQ(refusal[0].level, kTraceWarning);
    EXPECT_EQ(refusal[0].text.rfind("SetMaxDelay", 0), 0U); // no name in front
}

TEST(OutboundSwitches, StartAtTheirDefaults)
{
    COutboundConfig config(QRTP_SESSION_AUDIO, kTag);
    EXPECT_EQ(config.GetPacketizationMode(), 0U);
    EXPECT_EQ(config.GetLastSendingChannelId(), -1);
    EXPECT_TRUE(config.GetCleanOverlappedStreams());
    EXPECT_TRUE(config.IsRateDiscountEnabled());
    EXPECT_EQ(config.GetStreamRateDiscount(), 1.0F);
    EXPECT_FALSE(config.GetTolerateBurst());
    EXPECT_EQ(config.GetAdaptiveAudioConfig(), qqos::AdaptiveAudioBWConfig{});
    EXPECT_TRUE(config.GetAdaptiveAudioConfig().enabled);
    EXPECT_EQ(config.GetDredConfig(), (rova::DredConfig{false, 0.3F, 30.0F, 5}));
    EXPECT_EQ(config.GetRtxPair(), (RtxPair{0, 1.0F}));
    EXPECT_EQ(config.GetResilienceModeRecord(), qqos::ResilienceModeRecord{});
    EXPECT_NE(config.GetFecBandwidthProbingContext(), nullptr);
    EXPECT_NE(config.GetVidSequenceManager(), nullptr);
    EXPECT_EQ(config.GetRovaEncoderManager(), nullptr);
    EXPECT_EQ(config.GetScheduler(), nullptr);
    EXPECT_EQ(config.GetSendEventSink(), nullptr);
    EXPECT_EQ(config.NextTransportWideSequence(), 1);
    EXPECT_EQ(config.NextTransportWideSequence(), 2);
}

TEST(OutboundSwitches, TheBandwidthShareFlagIsTracedWhenItChanges)
{
    CTraceCapture traces;
    COutboundConfig config(QRTP_SESSION_VIDEO, kTag);
    config.SetBandwidthShareFlag(false);
    config.SetBandwidthShareFlag(true);
    config.SetBandwidthShareFlag(true);
    EXPECT_TRUE(config.GetBandwidthShareFlag());
    EXPECT_EQ(traces.Count("COutboundConfig::SetBandwidthShareFlag valuer=1"), 1U);
    EXPECT_EQ(traces.Count("SetBandwidthShareFlag"), 1U);
}

TEST(RtxPair, PacksTheModeLowAndTheFactorHigh)
{
    EXPECT_EQ((RtxPair{1, 1.0F}.Pack()), 0x3F80000000000001ULL);
    EXPECT_EQ((RtxPair{3, 0.0F}.Pack()), 3ULL);
}

} // namespace
} // namespace qrtp::test
