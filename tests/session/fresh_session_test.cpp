// Sessions of the newer resilience interface: the resilience-mode choice that the bandwidth controller is told, and
// media between two such sessions over a queued link.

#include "config/config_keys.h"
#include "config/config_store.h"
#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "resilience/encoder_fec_control.h"
#include "send/group_token_bucket.h"
#include "send/token_bucket.h"
#include "session/rtp_session_client.h"
#include "session/rtp_session_client_fresh.h"
#include "session/session_pair.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <set>
#include <string>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;
using test::SendAudio;

constexpr uint32_t kFrameMs = 20;
constexpr uint32_t kSamplesPerFrame = 960;
// The record is compared as raw words, so a float of 1.0 in it appears as its bit pattern,
// 0x3F800000.
const uint32_t kWordOne = std::bit_cast<uint32_t>(1.0F);

std::vector<uint8_t> Frame(uint32_t index, size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(index * 7));
    return bytes;
}

/// What the outbound configuration holds of one session: the record's words, the RTX pair and the managers.
struct Selection {
    std::array<uint32_t, 4> words{};
    RtxPair pair;
    std::shared_ptr<CRovaEncoderManager> fec;
    std::shared_ptr<CRTXEncoderManager> rtx;
};

// The words and the RTX pair are copied, so they stay as they were at the call and must be read
// anew after a change. The managers are shared with the session, so a kept Selection shows their
// later state.
Selection SelectionOf(IRTPSessionClient* session)
{
    auto* client = dynamic_cast<CRTPSessionClient*>(session);
    EXPECT_NE(client, nullptr);
    const COutboundConfig& outbound = client->Context()->GetOutboundConfig();
    Selection selection;
    const auto record = outbound.GetResilienceModeRecord();
    // The length comes from the record, which must therefore not exceed the 16 bytes of the four
    // words.
    std::memcpy(selection.words.data(), record.data(), record.size());
    selection.pair = outbound.GetRtxPair();
    selection.fec = outbound.GetRovaEncoderManager();
    selection.rtx = outbound.GetRTXEncoderManager();
    return selection;
}

void UseStreamTransport(test::SessionEnd& end)
{
    // The kind is set first, so that the session finds a stream transport when the engine is
    // handed to it again.
    end.engine->SetKind(TRANSPORT_KIND_STREAM);
    end.session->SetMediaTransport(end.engine.get());
}

class FreshSession : public test::CVirtualClockTest {};

// Each row builds a new pair, applies its switches to session A and compares what the outbound
// configuration then holds. The steps run in a fixed order: scheme and FEC-for-RTX switch,
// registrations, then transport, so a stream row passes through a datagram selection first.
TEST_F(FreshSession, TheResilienceModeRecordDescribesTheChosenCombination)
{
    // The first word is the mode, and the use of the others depends on it: in modes 2 and 4 the
    // 1.0 stands in the second word, in mode 3 in the fourth, with the FEC-for-RTX switch in the
    // second. The fields fecLevel and rtxOn are compared only in rows that register FEC or RTX.
    struct Case {
        const char* name;
        bool fec;
        bool rtx;
        bool staticScheme;
        bool fecForRtx;
        bool stream;
        std::array<uint32_t, 4> words;
        uint32_t rtxMode;
        int32_t fecLevel;
        bool rtxOn;
    };
    // Two bytes of 3 in the low half of the word, 0x0303; the shift binds tighter than the or.
    const uint32_t staticAudioBlock = 3 | 3 << 8;
    // Mode 0 appears with different remaining words. The RTX-only row has zeros, while the stream
    // row with both registrations holds 1 and 1.0 in its last two words, the same values as mode
    // 3, which these registrations select before the transport changes.
    const Case cases[] = {
        {"FEC and RTX", true, true, false, false, false, {3, 0, 1, kWordOne}, 1, rova::FEC_LEVEL_DYNAMIC_AUDIO, true},
        {"FEC for RTX", true, true, false, true, false, {3, 1, 1, kWordOne}, 1, rova::FEC_LEVEL_DYNAMIC_AUDIO, true},
        {"dynamic FEC", true, false, false, false, false, {2, kWordOne, 0, 0}, 0, rova::FEC_LEVEL_DYNAMIC_AUDIO, false},
        {"static FEC",
         true,
         false,
         true,
         false,
         false,
         {1, staticAudioBlock, 0, 0},
         0,
         rova::FEC_LEVEL_STATIC_AUDIO,
         false},
        {"RTX only", false, true, false, false, false, {0, 0, 0, 0}, 1, rova::FEC_LEVEL_NO_FEC, true},
        {"stream, RTX", true, true, false, false, true, {0, 0, 1, kWordOne}, 3, rova::FEC_LEVEL_NO_FEC, false},
        {"stream, FEC", true, false, false, false, true, {4, kWordOne, 0, 0}, 0, rova::FEC_LEVEL_PROBING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairConfig config;
        config.freshApi = true;
        CSessionPair pair(config);
        IRTPSessionClient& session = *pair.A().session;
        // The scheme is chosen before FEC is registered, so the first selection with FEC already
        // uses it.
        if (c.staticScheme) {
            ASSERT_EQ(session.SetDynamicFecScheme(DYNAMIC_FEC_SCHEME_STATIC), QRTP_ERR_NOERR);
        }
        if (c.fecForRtx) {
            ASSERT_EQ(session.EnableFECForRTX(true), QRTP_ERR_NOERR);
        }
        if (c.rtx)
            pair.RegisterRtx(session);
        if (c.fec)
            pair.RegisterFec(session);
        if (c.stream)
            UseStreamTransport(pair.A());

        const Selection selection = SelectionOf(&session);
        EXPECT_EQ(selection.words, c.words);
        EXPECT_EQ(selection.pair.rtxMode, c.rtxMode);
        // The factor stays 1.0 in all rows, even where the RTX mode is 0.
        EXPECT_EQ(selection.pair.factor, 1.0F);
        if (c.fec) {
            ASSERT_NE(selection.fec, nullptr);
            EXPECT_NE(dynamic_cast<CRovaEncoderManagerFreshAPI*>(selection.fec.get()), nullptr);
            EXPECT_EQ(selection.fec->GetFecLevelType(), c.fecLevel);
            // A registered manager can still be off: on the stream link with both registrations
            // the level is FEC_LEVEL_NO_FEC and the manager exists but is disabled.
            EXPECT_EQ(selection.fec->IsFecEnabled(), c.fecLevel != rova::FEC_LEVEL_NO_FEC);
        }
        if (c.rtx) {
            ASSERT_NE(selection.rtx, nullptr);
            EXPECT_NE(dynamic_cast<CRTXEncoderManagerFreshAPI*>(selection.rtx.get()), nullptr);
            // Here too registration and use differ: in the stream row the pair holds RTX mode 3,
            // yet the manager is off.
            EXPECT_EQ(selection.rtx->IsRtxEnabled(), c.rtxOn);
            EXPECT_FALSE(selection.rtx->IsRtxProbingAllowed()); // never in audio
        }
    }
}

// The loop checks only that the factory yields the newer class for each type listed. The rest
// takes a video session with FEC and changes its scheme, to show that the levels and the block
// depend on the session type.
TEST_F(FreshSession, EverySessionTypeHasItsVariantAndVideoChoosesTheVideoLevels)
{
    for (const QRTPSessionType type :
         {QRTP_SESSION_AUDIO_SLIDE, QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE, QRTP_SESSION_GAMESTATE}) {
        SCOPED_TRACE(type);
        PairConfig config;
        config.type = type;
        config.freshApi = true;
        CSessionPair pair(config);
        ASSERT_NE(pair.A().session, nullptr);
        // The cast looks at the object's real class, so a session of the older class would give
        // null here.
        EXPECT_NE(dynamic_cast<CRTPSessionClientFreshAPI*>(pair.A().session), nullptr);
    }

    // Video with FEC alone: the adaptive scheme is dynamic FEC at the video level, the static one static FEC with
    // the video block.
    PairConfig config;
    config.type = QRTP_SESSION_VIDEO;
    config.freshApi = true;
    config.fec = true;
    CSessionPair pair(config);
    IRTPSessionClient& session = *pair.A().session;
    Selection selection = SelectionOf(&session);
    ASSERT_NE(selection.fec, nullptr);
    EXPECT_EQ(selection.words, (std::array<uint32_t, 4>{2, kWordOne, 0, 0}));
    EXPECT_EQ(selection.fec->GetFecLevelType(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    session.SetDynamicFecScheme(DYNAMIC_FEC_SCHEME_STATIC);
    // The words in the earlier selection are a copy, so the record has to be read again after the
    // change of scheme.
    selection = SelectionOf(&session);
    EXPECT_EQ(selection.words[0], 1U);
    // The low half is 10 | 2 << 8 = 0x020A, where audio has 0x0303. The mask leaves out the upper
    // half, which the static block does not write and which still holds bits of the earlier 1.0.
    EXPECT_EQ(selection.words[1] & 0xFFFFU, 10U | 2U << 8);
    EXPECT_EQ(selection.fec->GetFecLevelType(), rova::FEC_LEVEL_STATIC_VIDEO);
}

TEST_F(FreshSession, ASelectionThatKeepsTheModesStoresNothingNew)
{
    PairConfig config;
    config.freshApi = true;
    config.fec = true;
    CSessionPair pair(config);
    IRTPSessionClient& session = *pair.A().session;
    const Selection before = SelectionOf(&session);
    // Mode 2 shows that the adaptive scheme is already in force, so choosing it again below is no
    // change.
    ASSERT_EQ(before.words[0], 2U);

    // The static scheme changes the level, but mode 2 becomes mode 1 only through the scheme's level; here the
    // FEC-for-RTX switch alone changes nothing that the record holds.
    ASSERT_EQ(session.EnableFECForRTX(true), QRTP_ERR_NOERR);
    session.SetDynamicFecScheme(DYNAMIC_FEC_SCHEME_ADAPTIVE);
    EXPECT_EQ(SelectionOf(&session).words, before.words);

    session.SetDynamicFecScheme(DYNAMIC_FEC_SCHEME_STATIC);
    // The second word was 0x3F800000 under mode 2 and becomes 0x3F800303: the block replaces the
    // low half and the upper half stays.
    const Selection after = SelectionOf(&session);
    EXPECT_EQ(after.words[0], 1U);
    EXPECT_EQ(after.fec->GetFecLevelType(), rova::FEC_LEVEL_STATIC_AUDIO);
    // Only the block's two bytes are written; the rest of the word is what mode 2 left there.
    EXPECT_EQ(after.words[1], (before.words[1] & 0xFFFF0000U) | 3U | 3U << 8);
}

// The traces stand in for the controller's view, since each message to it is logged with its
// answer, 0 when a controller took it. The test moves through registration, the disabled flag and
// a change of transport on one session, so the counts build up from step to step.
TEST_F(FreshSession, TheControllerHearsTheRecordTheScaleAndTheRtxCacheTime)
{
    PairConfig config;
    config.freshApi = true;
    config.fec = true;
    // QoS brings the controller into being; without it the same messages are answered with -1.
    config.qos = true;
    CSessionPair pair(config);
    IRTPSessionClient& session = *pair.A().session;
    // Opened after the pair is built, so that messages from its construction do not enter the
    // counts.
    test::CTraceCapture capture(kTraceInfo);

    // Retransmission registered while the controller exists: its cache time and the new record reach it.
    pair.RegisterRtx(session);
    EXPECT_TRUE(capture.Contains("RTX cache time 1000 ms to the controller, answer=0")) << capture.Texts().size();
    EXPECT_TRUE(capture.Contains("UpdateResilienceMode: mode=3, fecLevelType=4, rtxMode=1, rtxOn=1, controller "
                                 "answer=0"));

    // The scale follows the disabled flag once per change; a selection while it stays disabled sends none and
    // switches retransmission by the mode again.
    const auto rtx = SelectionOf(&session).rtx;
    ASSERT_NE(rtx, nullptr);
    ASSERT_EQ(session.DisableResilience(true), QRTP_ERR_NOERR);
    EXPECT_EQ(capture.Count("Resilience scale 0 to the controller, answer=0"), 1U);
    // Disabling acts on both sides: the controller gets scale 0 and the manager stops
    // retransmitting.
    EXPECT_FALSE(rtx->IsRtxEnabled());
    // The flag is already set, so no second scale goes out. The call still makes a new selection,
    // and that one turns retransmission back on because mode 3 asks for it.
    session.DisableResilience(true);
    // The text leaves out the value, so it would count a scale of either kind.
    EXPECT_EQ(capture.Count("Resilience scale"), 1U);
    EXPECT_TRUE(rtx->IsRtxEnabled());
    session.DisableResilience(false);
    EXPECT_EQ(capture.Count("Resilience scale 1 to the controller, answer=0"), 1U);
    EXPECT_TRUE(rtx->IsRtxEnabled());

    // A change of transport changes the mode, which goes to the controller again.
    UseStreamTransport(pair.A());
    // FEC and RTX are both still registered, but on a stream the mode falls from 3 to 0 and both
    // protections are off.
    EXPECT_TRUE(capture.Contains("UpdateResilienceMode: mode=0, fecLevelType=0, rtxMode=3, rtxOn=0, controller "
                                 "answer=0"));
}

// No QoS is enabled, so there is no controller in either run. With RTCP the messages are still
// tried and answered with -1; without RTCP none is tried. The local managers must end up the same
// both ways.
TEST_F(FreshSession, WithoutTheControllerNothingIsForwardedButTheManagersAreSet)
{
    for (const bool rtcp : {true, false}) {
        SCOPED_TRACE(rtcp);
        PairConfig config;
        config.freshApi = true;
        config.enableRTCP = rtcp;
        CSessionPair pair(config);
        IRTPSessionClient& session = *pair.A().session;
        test::CTraceCapture capture(kTraceInfo);
        pair.RegisterRtx(session);
        session.DisableResilience(true);

        // The maximum session bandwidth tells the two runs apart: it is set only in the run with
        // RTCP.
        const uint32_t maxSession =
            dynamic_cast<CRTPSessionClient&>(session).Context()->GetOutboundConfig().GetMaxSessionBandwidth();
        if (rtcp) {
            EXPECT_EQ(maxSession, 640000U);
            EXPECT_TRUE(capture.Contains("RTX cache time 1000 ms to the controller, answer=-1"));
            EXPECT_TRUE(capture.Contains("Resilience scale 0 to the controller, answer=-1"));
        } else {
            EXPECT_EQ(maxSession, COutboundConfig::kMaxSessionBandwidthUnset);
            // The shared tail of both messages is searched, so neither a cache time nor a scale
            // may have been tried.
            EXPECT_FALSE(capture.Contains("to the controller"));
        }
        // The pair keeps RTX mode 1 while the manager is off: disabling resilience switches the
        // manager and leaves the chosen mode.
        const Selection selection = SelectionOf(&session);
        EXPECT_EQ(selection.pair.rtxMode, 1U);
        ASSERT_NE(selection.rtx, nullptr);
        EXPECT_FALSE(selection.rtx->IsRtxEnabled());
    }
}

// Both ends send at once over a link that loses a tenth of its packets, and each direction is
// judged by itself. The wire tap and the traces show that retransmission and the controller took
// part, which the arrival counts alone would not prove.
TEST_F(FreshSession, AudioWithFecAndRetransmissionCrossesALossyLinkBothWays)
{
    PairConfig config;
    config.freshApi = true;
    config.fec = true;
    config.rtx = true;
    config.qos = true;
    config.link.delayMs = 20;
    config.link.lossRatio = 0.1;
    CSessionPair pair(config);
    std::set<uint8_t> payloadTypesToB;
    // The filter only records and returns false, so the losses come from the link's own ratio.
    pair.ToB().DropIf([&payloadTypesToB](const test::WirePacket& packet) {
        // The second byte holds the marker bit above the seven bits of payload type, hence the
        // length check and the mask.
        if (!packet.rtcp && packet.bytes.size() > 1)
            payloadTypesToB.insert(packet.bytes[1] & 0x7F);
        return false;
    });
    test::CTraceCapture capture(kTraceInfo);

    constexpr uint32_t kFrames = 250;
    for (uint32_t i = 0; i < kFrames; ++i) {
        SendAudio(pair.A(), Frame(i, 90), i * kSamplesPerFrame);
        // Another offset and length than A's frames, so that the two directions carry different
        // data.
        SendAudio(pair.B(), Frame(i + 50, 70), i * kSamplesPerFrame);
        pair.Run(kFrameMs);
    }
    // Time for the last losses to be noticed, asked for again and delivered.
    pair.Run(1000);

    // Each receiver is paired with the link that leads to it: B with the link to B, A with the
    // link to A.
    for (auto [to, link] : {std::pair{&pair.B(), &pair.ToB()}, std::pair{&pair.A(), &pair.ToA()}}) {
        const size_t lost = link->Counters().lost;
        const size_t received = to->engine->Received().size();
        // With too few losses the lower bound below would say nothing about recovery.
        ASSERT_GT(lost, 10U);
        // Each frame comes once, however many copies were sent; only what every copy of lost stays missing.
        EXPECT_LE(received, kFrames);
        // The division is whole: with 30 packets lost, at least 250 - 7 = 243 frames must arrive.
        EXPECT_GE(received, kFrames - lost / 4) << "lost on the wire " << lost;
        EXPECT_GT(to->engine->BandwidthNotifications(), 0U);
    }
    // A set holds a value at most once, so 1 means that retransmissions were seen on the wire, not
    // that there was one.
    EXPECT_EQ(payloadTypesToB.count(test::kPairRtxPayloadType), 1U);
    // The controller's decisions set both sessions' buckets.
    EXPECT_GT(capture.Count("OnRovaBandwidthEvent set total bucket to uTotalBandwidth"), 2U);
}

TEST_F(FreshSession, AScreenShareOwnPipelineKeepsRetransmissionsLongerAndTellsTheController)
{
    PairConfig config;
    config.type = QRTP_SESSION_SCREEN_SHARE;
    config.freshApi = true;
    config.qos = true;
    CSessionPair pair(config);
    IRTPSessionClient& session = *pair.A().session;
    const uint8_t on = 1;
    // Set before RTX is registered, so that the option already holds when the registration picks
    // the cache time.
    ASSERT_EQ(session.SetOption(0, QRTP_OPTION_EnableRTXLongDelayTolerantOptmization, &on, sizeof on), QRTP_ERR_NOERR);
    test::CTraceCapture capture(kTraceInfo);

    // Different from the 1000 ms expected once the share goes over the video pipeline, so the
    // checks can tell which rule gave the value.
    constexpr uint32_t kLongCacheMs = 3000;
    const std::string timestampUri = "http://" + GetRTPExtensionUriHosts().library + "/timestamp#100us";
    session.RegisterRTPExtensionId(timestampUri.c_str(), test::kPairTimestampExtensionId, STREAM_BOTH);
    // The payload type is made known as a codec first; the RTX info below refers to the same
    // number.
    session.RegisterCodecInfo(CODEC_TYPE_RTX, test::kPairRtxPayloadType, config.clockRate, STREAM_BOTH);
    RTXInfo info;
    info.payloadType = test::kPairRtxPayloadType;
    info.maxBufTimeInMs = kLongCacheMs;
    ASSERT_EQ(session.RegisterRTXInfo(&info, STREAM_BOTH), QRTP_ERR_NOERR);
    // A reference, not a copy, so the checks after the later option read the current values.
    const COutboundConfig& outbound = dynamic_cast<CRTPSessionClient&>(session).Context()->GetOutboundConfig();
    // Not over the video pipeline, the share keeps its copies for the registered time and protects by retransmission
    // only, which the controller learns with the cache time.
    EXPECT_EQ(outbound.GetRtxCacheTimeMs(), kLongCacheMs);
    EXPECT_TRUE(capture.Contains("RTX cache time " + std::to_string(kLongCacheMs) + " ms to the controller, answer=0"));
    // DisableResilience is never called here; the scale of 0 follows from the share's own choice
    // to protect by retransmission alone.
    EXPECT_EQ(capture.Count("Resilience scale 0 to the controller, answer=0"), 1U);
    EXPECT_EQ(capture.Count("Resilience scale 1 to the controller"), 0U);
    ASSERT_NE(outbound.GetRTXEncoderManager(), nullptr);
    // Unlike the audio sessions above, the share may use retransmissions for probing.
    EXPECT_TRUE(outbound.GetRTXEncoderManager()->IsRtxProbingAllowed());

    const uint8_t overVideo = 1;
    // Turning this on after registration undoes the long cache: the time drops to 1000 ms although
    // 3000 was registered, and the scale returns to 1. The controller must hear both.
    ASSERT_EQ(session.SetOption(0, AS_OVER_VIDEO_PIPELINE, &overVideo, sizeof overVideo), QRTP_ERR_NOERR);
    EXPECT_EQ(outbound.GetRtxCacheTimeMs(), 1000U);
    EXPECT_TRUE(capture.Contains("RTX cache time 1000 ms to the controller, answer=0"));
    EXPECT_EQ(capture.Count("Resilience scale 1 to the controller, answer=0"), 1U);
}

/// The engine's side of a session that only hears decisions.
class CDecisionEngine final : public IRTPNetworkStatusObserver, public IRTPConfigObserver {
public:
    void OnBandwidthNotification(const NetworkStatus& status) override
    {
        // Only the newest status is kept; the counter shows whether a call led to a notification
        // at all.
        last = status;
        ++notifications;
    }
    void OnMaxPayloadSizeChanged(uint16_t /*bytes*/) override {}
    Result OnDREDRecommendation(bool recommended) override
    {
        // Counted apart from the answer, so a test can tell a question asked again from one that
        // was skipped.
        ++dredQuestions;
        lastDred = recommended;
        return dredAnswer;
    }

    NetworkStatus last;
    uint32_t notifications = 0;
    uint32_t dredQuestions = 0;
    bool lastDred = false;
    // The test sets this before a decision to accept or refuse the recommendation.
    Result dredAnswer = QRTP_ERR_NOERR;
};

// Decisions are handed to the session directly, so each figure is known in advance. One session
// goes through a missing total, a refused recommendation, an accepted one, a repeat and a restart;
// each step relies on the state the step before it left.
TEST_F(FreshSession, TheControllersDecisionsReachTheEngineTheManagersAndTheDredObservers)
{
    CDecisionEngine engine;
    // Used only for its registration helpers; its own two sessions take no part in the test.
    const CSessionPair registrations;
    QRTPSessionParams params;
    params.sessionType = QRTP_SESSION_AUDIO;
    params.enableRTCP = true;
    params.networkStatusObserver = &engine;
    IRTPSessionClient* made = QRTPCreateRTPSessionClient(params, true);
    ASSERT_NE(made, nullptr);
    IRTPSessionClient& session = *made;
    // The test holds its own reference, given back by DecreaseReference at the end.
    session.IncreaseReference();
    session.RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 48000, STREAM_BOTH);
    registrations.RegisterRtx(session);
    registrations.RegisterFec(session);
    auto& fresh = dynamic_cast<CRTPSessionClientFreshAPI&>(session);
    // The statistics give bits per second; dividing by 8 makes them comparable with the byte rates
    // below.
    const auto minEvaluated = [&session] {
        RTPSessionStats stats;
        session.GetSessionStats(stats);
        return stats.send.minEvaluatedBitRate / 8;
    };
    // The questions about DRED reach the engine through this observer; the bandwidth goes through
    // the one in the parameters.
    ASSERT_EQ(session.RegisterConfigObserver(&engine), QRTP_ERR_NOERR);
    const Selection selection = SelectionOf(&session);
    ASSERT_TRUE(selection.fec && selection.rtx);
    test::CTraceCapture capture(kTraceVerbose);

    qqos::RovaBandwidthEvent event;
    event.mediaBandwidth = 800000;
    event.sessionBandwidth = 960000;
    event.fecBandwidth = 80000;
    event.rtxBandwidth = 80000;
    // FEC and RTX are on after registration, so turning them off here makes it visible whether a
    // decision was applied.
    event.fecOn = false;
    event.rtxOn = false;
    event.dredRecommended = true;
    event.decision = qqos::RovaBandwidthEvent::DECISION_UP;
    qqos::RovaFecConfigRecord fec;
    fec.present = true;
    qqos::RovaRtxConfigRecord rtx;
    rtx.present = true;
    rtx.retryLimit = 2;

    // Without a total nothing happens. (The engine has heard the construction's bandwidth already.)
    const uint32_t notified = engine.notifications;
    // A null total is taken as 0 and the decision is dropped early: the engine hears nothing, and
    // FEC stays on although the event says off.
    fresh.OnRovaBandwidthEvent(event, nullptr, fec, rtx, 0, 0);
    EXPECT_TRUE(capture.Contains("CRTPSessionClientFreshAPI:OnRovaBandwidthEvent totalBandwidth is 0."));
    EXPECT_EQ(engine.notifications, notified);
    EXPECT_TRUE(selection.fec->IsFecEnabled());

    // The first decision refuses DRED at the engine; the managers follow the decision.
    const uint32_t total = 1600000;
    engine.dredAnswer = QRTP_ERR_FAILED;
    // Marks the next decision as the first, which sets the minimum evaluated rate at once.
    fresh.RestartQoS(false);
    fresh.OnRovaBandwidthEvent(event, &total, fec, rtx, 0, 30);
    EXPECT_EQ(engine.notifications, notified + 1);
    EXPECT_EQ(engine.last.state, 0U);
    // 1600000 bits are 200000 bytes per second; the engine is told bytes.
    EXPECT_EQ(engine.last.targetRate, total / 8);
    EXPECT_GT(engine.last.bandwidth, 0U); // the media share after the header deduction
    // The media share is 800000 / 8 = 100000 bytes at most, before headers are taken off.
    EXPECT_LE(engine.last.bandwidth, 100000U);
    // 960000 / 8, the session bandwidth of the event and not its media share or total.
    EXPECT_EQ(minEvaluated(), 120000U); // the first decision sets it
    EXPECT_FALSE(selection.fec->IsFecEnabled());
    EXPECT_FALSE(selection.rtx->IsRtxEnabled());
    EXPECT_EQ(engine.dredQuestions, 1U);
    // The engine refused, so the manager must not act on the recommendation.
    EXPECT_EQ(selection.fec->GetDredRecommendation(), 0U);
    EXPECT_TRUE(capture.Contains(kTraceError, "OnDREDRecommendation failed. Return value = "));
    auto* client = dynamic_cast<CRTPSessionClient*>(&session);
    EXPECT_TRUE(client->Context()->GetOutboundConfig().IsUpOrHold());

    // The next one asks again, and the manager keeps the accepted recommendation; a later decision of the same
    // second leaves the last second's minimum; a DOWN decision clears the up-or-hold mark.
    engine.dredAnswer = QRTP_ERR_NOERR;
    event.sessionBandwidth = 480000;
    event.fecOn = true;
    event.rtxOn = true;
    event.decision = qqos::RovaBandwidthEvent::DECISION_DOWN;
    fresh.OnRovaBandwidthEvent(event, &total, fec, rtx, 0, 30);
    // The refusal was not remembered as settled, so the same recommendation leads to a second
    // question.
    EXPECT_EQ(engine.dredQuestions, 2U);
    EXPECT_TRUE(engine.lastDred);
    EXPECT_EQ(selection.fec->GetDredRecommendation(), 1U);
    // This decision's 480000 bits would give 60000, but the minimum from the first decision still
    // stands.
    EXPECT_EQ(minEvaluated(), 120000U);
    EXPECT_TRUE(selection.fec->IsFecEnabled());
    EXPECT_TRUE(selection.rtx->IsRtxEnabled());
    EXPECT_FALSE(client->Context()->GetOutboundConfig().IsUpOrHold());
    // The same event again: the accepted recommendation has not changed.
    fresh.OnRovaBandwidthEvent(event, &total, fec, rtx, 0, 30);
    EXPECT_EQ(engine.dredQuestions, 2U); // unchanged: not asked again

    // RestartQoS makes the next decision set the minimum again.
    fresh.RestartQoS(false);
    event.sessionBandwidth = 400000;
    fresh.OnRovaBandwidthEvent(event, &total, fec, rtx, 0, 30);
    // 400000 / 8. Without the restart the 120000 from before could still stand here, as it did
    // after the second decision.
    EXPECT_EQ(minEvaluated(), 50000U);
    // The engine is a local object, so the session must let go of it before the test ends.
    session.UnregisterConfigObserver(&engine);
    session.DecreaseReference();
}

// One event is given to two kinds of session that each override its 300000 bits per second: the
// share on a stream raises the rate to a floor, and the video session lowers it when its flags ask
// for that.
TEST_F(FreshSession, ScreenShareOnAStreamLinkKeepsItsFloorAndVideoSharingWithContentIsHeldAt180p)
{
    qqos::RovaBandwidthEvent event;
    event.sessionBandwidth = 300000;
    event.mediaBandwidth = 260000;
    event.fecBandwidth = 16000;
    event.rtxBandwidth = 24000;
    const uint32_t total = 2000000;
    const auto minEvaluated = [](IRTPSessionClient& session) {
        RTPSessionStats stats;
        session.GetSessionStats(stats);
        return stats.send.minEvaluatedBitRate / 8;
    };

    PairConfig config;
    config.type = QRTP_SESSION_SCREEN_SHARE;
    config.freshApi = true;
    CSessionPair share(config);
    UseStreamTransport(share.A());
    auto& shareSession = dynamic_cast<CRTPSessionClientFreshAPI&>(*share.A().session);
    // Opened before the video session exists and kept to the end, so it also covers the decision
    // given to that session.
    test::CTraceCapture capture(kTraceVerbose);
    // Lets the next decision set the minimum at once, so the statistics show its result.
    shareSession.RestartQoS(false);
    shareSession.OnRovaBandwidthEvent(event, &total, {}, {}, 0, 0);
    // The event alone would give 300000 / 8 = 37500 bytes, so the value seen is the floor.
    EXPECT_EQ(minEvaluated(shareSession), 355555U);

    config.type = QRTP_SESSION_VIDEO;
    CSessionPair video(config);
    auto& videoSession = dynamic_cast<CRTPSessionClientFreshAPI&>(*video.A().session);
    COutboundConfig& outbound = videoSession.Context()->GetOutboundConfig();
    // Both flags are set by hand on the outbound configuration, so the test needs no real content
    // share or congestion. The decision then puts 128000 in place of the event's 300000.
    outbound.SetBandwidthShareFlag(true);
    outbound.SetReducedTo180p(true);
    videoSession.OnRovaBandwidthEvent(event, &total, {}, {}, 0, 0);
    EXPECT_TRUE(capture.Contains("Video Bandwidth Reduced to 180p due to congestion seen on content share, Setting "
                                 "uSessionBandwidth : 128000"));
}

/// One session of the newer interface whose QoS group is its own, to which a test hands the controller's decisions.
class FreshDecisionBucket : public test::CVirtualClockTest {
protected:
    // The same number serves the session's parameters and the settings store, so a setting stored
    // under it applies to the sessions made here.
    static constexpr uint32_t kConfigId = 3144;
    static constexpr uint32_t kTotalBps = 800000;

    // The session is released in the body, while the engine and the wire it uses still exist;
    // members are destroyed only afterwards. The stored settings go too, so later tests do not
    // find them.
    ~FreshDecisionBucket() override
    {
        if (m_session != nullptr)
            m_session->DecreaseReference();
        qmeStore::RemoveCall(kConfigId);
    }

    // Builds the session in the order it needs: transport kind, transport, then QoS under the
    // given group name. It overwrites m_session without releasing it, so a caller making a second
    // session must give back the first one beforehand.
    CRTPSessionClientFreshAPI& Make(QRTPSessionType type, TransportKind kind, const std::string& group)
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = type;
        params.configId = kConfigId;
        params.networkStatusObserver = &m_engine;
        m_session = QRTPCreateRTPSessionClient(params, true);
        EXPECT_NE(m_session, nullptr);
        m_session->IncreaseReference();
        m_engine.SetKind(kind);
        m_session->SetMediaTransport(&m_engine);
        // Kept in a member because the QoS parameters only point at these bytes and GroupBucket
        // builds its key from them later.
        m_group.assign(group.begin(), group.end());
        QoSEnableParams qos;
        qos.mediaSessionFilter = &m_engine;
        qos.peerId = m_group.data();
        qos.peerIdLength = static_cast<uint32_t>(m_group.size());
        EXPECT_EQ(m_session->EnableQoS(&qos), QRTP_ERR_NOERR);
        return dynamic_cast<CRTPSessionClientFreshAPI&>(*m_session);
    }

    // Finds the bucket by the group name of the latest Make, which must fit into the key's array.
    // This is how the tests see what a decision did to the bucket.
    std::shared_ptr<CTokenBucket> GroupBucket() const
    {
        qqos::QoSGroupKey key;
        key.length = static_cast<uint32_t>(m_group.size());
        std::memcpy(key.key.data(), m_group.data(), m_group.size());
        return GetGroupTokenBucket(key);
    }

    // Total and session bandwidth are equal and the two config records stay empty, so only the
    // direction and the probing flag differ between calls.
    static void Decide(CRTPSessionClientFreshAPI& session, uint32_t decision, bool probing)
    {
        qqos::RovaBandwidthEvent event;
        event.sessionBandwidth = kTotalBps;
        event.mediaBandwidth = kTotalBps / 2;
        event.decision = decision;
        event.probing = probing;
        const uint32_t total = kTotalBps;
        session.OnRovaBandwidthEvent(event, &total, {}, {}, 0, 0);
    }

    // Declared before the engine, which is built on it and must be destroyed first.
    test::WireLink m_wire;
    test::CEnginePeer m_engine{m_wire};
    IRTPSessionClient* m_session = nullptr;
    std::vector<uint8_t> m_group;
};

// The total of 800000 bits is 100000 bytes per second. Probing adds 5 percent on a datagram link,
// giving 105000, and 10 percent on a stream, giving 110000, but nothing while a downgrade is
// observed. A share with the higher rate enabled gets a much larger rate on UP and the plain total
// on DOWN.
TEST_F(FreshDecisionBucket, TheTotalBucketTakesTheProbingAllowanceOfItsLink)
{
    using Event = qqos::RovaBandwidthEvent;
    struct Case {
        const char* name;
        QRTPSessionType type;
        TransportKind kind;
        bool probing;
        bool observingDowngrade;
        bool higherSendingRate;
        uint32_t decision;
        uint32_t rate;
    };
    constexpr uint32_t kTotal = kTotalBps / 8;
    const Case cases[] = {
        {"datagram", QRTP_SESSION_AUDIO, TRANSPORT_KIND_DATAGRAM, false, false, false, Event::DECISION_UP, kTotal},
        {"datagram, probing", QRTP_SESSION_AUDIO, TRANSPORT_KIND_DATAGRAM, true, false, false, Event::DECISION_UP,
         105000},
        {"stream, probing", QRTP_SESSION_VIDEO, TRANSPORT_KIND_STREAM, true, false, false, Event::DECISION_HOLD,
         110000},
        {"stream, probing while downgrading", QRTP_SESSION_VIDEO, TRANSPORT_KIND_STREAM, true, true, false,
         Event::DECISION_UP, kTotal},
        {"share, higher rate, up", QRTP_SESSION_SCREEN_SHARE, TRANSPORT_KIND_DATAGRAM, false, false, true,
         Event::DECISION_UP, 1572864},
        {"share, higher rate, down", QRTP_SESSION_SCREEN_SHARE, TRANSPORT_KIND_DATAGRAM, false, false, true,
         Event::DECISION_DOWN, kTotal},
        {"share, no higher rate", QRTP_SESSION_SCREEN_SHARE, TRANSPORT_KIND_DATAGRAM, false, false, false,
         Event::DECISION_HOLD, kTotal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Make replaces the pointer, so the session of the row before is released here; the last
        // one is left to the destructor.
        if (m_session != nullptr)
            m_session->DecreaseReference();
        // Written for every row, also when false, and before the session is made, so that a true
        // from an earlier row does not carry over.
        qmeStore::SetQmeConfig(kConfigId, qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare,
                               ConfigData::FromBool(c.higherSendingRate));
        // The row's name is part of the group, so each row gets a bucket of its own and cannot
        // pass on a rate set by an earlier one.
        CRTPSessionClientFreshAPI& session = Make(c.type, c.kind, std::string("bucket ") + c.name);
        // Set between the making and the decision, because the decision reads it.
        session.Context()->SetObservingDowngrade(c.observingDowngrade ? 1 : 0);
        Decide(session, c.decision, c.probing);
        EXPECT_EQ(GroupBucket()->GetRateInBytePerSec(), c.rate);
    }
}

TEST_F(FreshDecisionBucket, OnlyADownDecisionClearsTheBucketsDebt)
{
    CRTPSessionClientFreshAPI& session = Make(QRTP_SESSION_AUDIO, TRANSPORT_KIND_DATAGRAM, "bucket debt");
    // The bucket the group shares, so debt made here is the debt the session's decisions meet.
    const auto bucket = GroupBucket();
    bucket->ConsumeTokens(10'000'000);
    // Proves that the bucket really is in debt; otherwise the last check would hold without any
    // clearing.
    ASSERT_LT(bucket->QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold), 0);
    // UP and a probing HOLD both set the rate, and neither may forgive the debt.
    Decide(session, qqos::RovaBandwidthEvent::DECISION_UP, false);
    Decide(session, qqos::RovaBandwidthEvent::DECISION_HOLD, true);
    EXPECT_LT(bucket->QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold), 0);
    // The test runs no time between the checks, so the rise to zero or above comes from the
    // decision and not from refilling.
    Decide(session, qqos::RovaBandwidthEvent::DECISION_DOWN, false);
    EXPECT_GE(bucket->QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold), 0);
}

} // namespace
} // namespace qrtp
