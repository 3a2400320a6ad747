/*
 * Exercises the session context through its own methods and through the narrower interfaces it
 * implements for recovery, frame units, stream monitoring and simulcast codecs. A typical test
 * builds a context, changes its inbound or outbound configuration or its stream maps, and then
 * reads the effect through one of those interfaces. Settings that come from the per-call store are
 * written before the context is built where the value read at creation matters. Trace output is
 * captured to show which calls really changed a switch.
 */
#include "context/session_context.h"
#include "context/session_tag.h"
#include "context_test_support.h"
#include "packet/rtp_extension_manager.h"
#include "security/srtp_test_support.h"
#include "support/call_config.h"
#include "support/trace_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

namespace qrtp::test {
namespace {

using qmeStore::QmeFeatureToggleID;
using ::testing::ElementsAre;

// The toggle tests use call ids of their own, 7201 to 7205 and 7300, so what they store is filed
// under other calls than this one.
constexpr uint32_t kCallId = 7100;

// Returns a shared pointer because the context is also handed on as one of its interfaces, for
// example as a recovery session.
std::shared_ptr<CRTPSessionContext> MakeContext(uint32_t sessionType = QRTP_SESSION_AUDIO, uint32_t callId = kCallId)
{
    return std::make_shared<CRTPSessionContext>(sessionType, callId);
}

/// 09:05:07 local time on some day, whatever the zone.
std::time_t NineOhFiveOhSeven()
{
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 15;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    // A negative value lets mktime work out whether daylight saving applies. A fixed 0 or 1 could
    // shift the hour in some zones, and the expected 090507 would no longer match.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST(SessionTag, IsTheMediaLetterAndTheTimeOfDay)
{
    // Audio slides have a three-character prefix, so their tag is 9 characters long where the
    // others have 7. The type 6 has no letter of its own and falls back to N, like the unknown
    // type.
    const struct {
        uint32_t sessionType;
        const char* tag;
    } cases[] = {
        {QRTP_SESSION_AUDIO, "A090507"},
        {QRTP_SESSION_AUDIO_SLIDE, "A_S090507"},
        {QRTP_SESSION_VIDEO, "V090507"},
        {QRTP_SESSION_SCREEN_SHARE, "S090507"},
        {QRTP_SESSION_GAMESTATE, "G090507"},
        {QRTP_SESSION_UNKNOWN, "N090507"},
        {6, "N090507"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeSessionTag(c.sessionType, NineOhFiveOhSeven()), c.tag) << c.sessionType;
}

TEST(SessionContext, NamesItselfAndItsConfigurationsByTheTag)
{
    const auto context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_SCREEN_SHARE, kCallId);
    const std::string tag = context->GetTag();
    // The context takes the time of day itself, so the digits cannot be predicted. The test checks
    // the length, one letter and six digits, and then that the same tag appears in all three
    // object keys.
    ASSERT_EQ(tag.size(), 7U);
    EXPECT_EQ(tag[0], 'S');
    EXPECT_EQ(context->GetObjectKey(), "CRTPSessionContext_" + tag);
    EXPECT_EQ(context->GetInboundConfig().GetObjectKey(), "CInboundConfig_" + tag);
    EXPECT_EQ(context->GetOutboundConfig().GetObjectKey(), "COutboundConfig_" + tag);
    EXPECT_EQ(context->GetSessionType(), QRTP_SESSION_SCREEN_SHARE);
    EXPECT_EQ(context->GetConfigId(), kCallId);
    EXPECT_EQ(context->GetTransportType(), TRANSPORT_TYPE_UNKNOWN);
}

TEST(SessionContext, StartsWithTheDefaultSwitches)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    EXPECT_TRUE(context->GetBandwidthControllerSwitch());
    EXPECT_TRUE(context->IsFecEnabled());
    EXPECT_TRUE(context->IsRtxEnabled());
    EXPECT_FALSE(context->IsFECForRTXEnabled());
    EXPECT_FALSE(context->IsRtxForFecEnabled());
    EXPECT_FALSE(context->IsDowngrading());
    EXPECT_EQ(context->GetObservingDowngrade(), 0);
    // A threshold of 0 goes with the elimination being off, since no toggle is stored for this
    // call.
    EXPECT_EQ(context->GetRtxDuplicateEliminationThreshold(), 0U);
    EXPECT_EQ(context->GetPacketLossRecordBudget(), 5000U);
    EXPECT_FALSE(context->IsPacketLossRecordEnabled());
    EXPECT_NE(context->GetStreamMonitor(), nullptr);
    EXPECT_NE(context->GetBuiltinRTPHeaderExtManager(), nullptr);
    EXPECT_EQ(context->GetConfigHelper().GetCallId(), kCallId);
    EXPECT_TRUE(context->GetSimulcastResponser().expired());
    // Both directions start at 1184. Enabling SRTP later takes 16 off this in the direction
    // concerned.
    EXPECT_EQ(context->GetOutboundConfig().GetMaxPayloadSize(), 1184);
    EXPECT_EQ(context->GetInboundConfig().GetMaxPayloadSize(), 1184);
}

TEST(SessionContext, RebuildsItsTagButKeepsItsName)
{
    const auto context = MakeContext(QRTP_SESSION_GAMESTATE);
    const std::string name = context->GetObjectKey();
    context->RebuildTag();
    EXPECT_EQ(context->GetTag()[0], 'G');
    // Both tags may be made within the same second and be equal, so the test checks the shape of
    // the new tag and not that it differs.
    EXPECT_EQ(context->GetTag().size(), 7U);
    EXPECT_EQ(context->GetObjectKey(), name);
}

// Each case gets a fresh call id, so toggles stored for one cannot decide another. The stored
// threshold is always 150 when present, which tells it apart from the 200 used when a toggle is on
// but the key is missing. With no toggle on, the result is 0 even if the key is there.
TEST(RtxDuplicateElimination, AnyOfThreeTogglesTurnsItOnWithTheStoredThreshold)
{
    const struct {
        const char* name;
        std::vector<std::pair<QmeFeatureToggleID, int32_t>> toggles; ///< Bools as 0 and 1.
        bool keyPresent;
        uint32_t thresholdMs;
    } cases[] = {
        {"no toggle, a key", {}, true, 0},
        {"toggles off",
         {{QmeFeatureToggleID::RtxDuplicateElimination, 0}, {QmeFeatureToggleID::RtxDuplicateEliminationAlt2, 0}},
         true,
         0},
        {"the last toggle, no key", {{QmeFeatureToggleID::RtxDuplicateEliminationAlt2, 1}}, false, 200},
        {"the first toggle, a key", {{QmeFeatureToggleID::RtxDuplicateElimination, 1}}, true, 150},
        {"the middle toggle after one off",
         {{QmeFeatureToggleID::RtxDuplicateElimination, 0}, {QmeFeatureToggleID::RtxDuplicateEliminationAlt1, 1}},
         true,
         150},
    };
    uint32_t callId = 7200;
    for (const auto& c : cases) {
        // The store must be filled before the context is made below, because the context reads the
        // threshold once, at creation.
        const CCallConfig config(++callId);
        for (const auto& [toggle, on] : c.toggles)
            config.Set(toggle, on != 0);
        if (c.keyPresent)
            config.Set(qmeStore::kRtxDuplicateEliminationThreshold, qmeStore::QmeConfigGroup::Resilience, 150);
        const auto context = MakeContext(QRTP_SESSION_AUDIO, callId);
        EXPECT_EQ(context->GetRtxDuplicateEliminationThreshold(), c.thresholdMs) << c.name;
        // The toggle test must agree with the threshold: on with 150 or 200, off with 0.
        EXPECT_EQ(context->IsRtxDuplicateEliminationToggleOn(), c.thresholdMs != 0) << c.name;
    }
}

TEST(RtxDuplicateElimination, TheToggleTestReadsTheStoreAfresh)
{
    // Nothing is stored yet when the context is created, so it starts with the elimination off and
    // a threshold of 0.
    const CCallConfig config(7300);
    const auto context = MakeContext(QRTP_SESSION_AUDIO, config.CallId());
    EXPECT_FALSE(context->IsRtxDuplicateEliminationToggleOn());
    // Switched on after creation, so only a read that goes back to the store can see it.
    config.Set(QmeFeatureToggleID::RtxDuplicateEliminationAlt1, true);
    EXPECT_TRUE(context->IsRtxDuplicateEliminationToggleOn());
    // The threshold is the one read at creation.
    EXPECT_EQ(context->GetRtxDuplicateEliminationThreshold(), 0U);
}

TEST(SessionSwitches, FecForRtxIsForAudioAlone)
{
    CTraceCapture traces;
    for (const uint32_t type : {QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE, QRTP_SESSION_GAMESTATE}) {
        const auto context = MakeContext(type);
        // A refusal is reported by its own code and leaves the switch off.
        EXPECT_EQ(context->EnableFECForRTX(true), QRTP_ERR_NOT_SUPPORTED) << type;
        EXPECT_FALSE(context->IsFECForRTXEnabled()) << type;
    }
    for (const uint32_t type : {QRTP_SESSION_AUDIO, QRTP_SESSION_AUDIO_SLIDE}) {
        const auto context = MakeContext(type);
        EXPECT_EQ(context->EnableFECForRTX(true), QRTP_ERR_NOERR);
        // The second call changes nothing. It succeeds all the same, but must not add a trace.
        EXPECT_EQ(context->EnableFECForRTX(true), QRTP_ERR_NOERR);
        EXPECT_TRUE(context->IsFECForRTXEnabled());
    }
    // Two audio types with one change each give 2 traces. The repeated calls and the three refused
    // types add none.
    EXPECT_EQ(traces.Count("CRTPSessionContext::EnableFECForRTX: enabled = 1"), 2U);
}

TEST(SessionSwitches, AreStoredAndTracedAsTheyChange)
{
    CTraceCapture traces;
    const auto context = MakeContext();
    const std::string name = context->GetObjectKey();
    // The switch is off from the start, so this call is no change and leaves no trace. Only the
    // next one does.
    EXPECT_EQ(context->EnableRTXForFEC(false), QRTP_ERR_NOERR);
    EXPECT_EQ(context->EnableRTXForFEC(true), QRTP_ERR_NOERR);
    EXPECT_EQ(context->EnableRTXForHfpsShare(true), QRTP_ERR_NOERR);
    EXPECT_EQ(context->EnableRTXForHfpsShare(true), QRTP_ERR_NOERR);
    EXPECT_EQ(context->EnableRTXLongDelayTolerantOptmization(true), QRTP_ERR_NOERR);
    EXPECT_EQ(context->EnableSorvikSCR(true), QRTP_ERR_NOERR);
    context->SetDynamicFecModeWithRTX(1);
    // A null list is accepted and not traced; the single text expected for this function below
    // comes from the call after it.
    EXPECT_EQ(context->SetFeatureToggles(nullptr), QRTP_ERR_NOERR);
    EXPECT_EQ(context->SetFeatureToggles("ft-list"), QRTP_ERR_NOERR);

    EXPECT_TRUE(context->IsRtxForFecEnabled());
    EXPECT_TRUE(context->IsRtxForHfpsShareEnabled());
    EXPECT_TRUE(context->IsRtxLongDelayTolerant());
    EXPECT_TRUE(context->IsSorvikSCREnabled());
    EXPECT_EQ(context->GetDynamicFecMode(), 1U);

    // The matcher demands exactly one text, which proves that the call with false was silent. The
    // trace begins with the object key, so lines of several sessions can be told apart.
    EXPECT_THAT(traces.Texts("EnableRTXForFEC"),
                ElementsAre(::testing::StartsWith(name + "::CRTPSessionContext::EnableRTXForFEC: enabled = 1 [this=")));
    EXPECT_EQ(traces.Count("CRTPSessionContext::EnableRTXForHfpsShare: enabled = 1"), 1U);
    EXPECT_TRUE(traces.Contains(kTraceInfo, "CRTPSessionContext::EnableRTXLongDelayTolerantOptmization: enabled = 1"));
    EXPECT_TRUE(traces.Contains(kTraceInfo, "CRTPSessionContext::EnableSorvikSCR: enabled = 1"));
    EXPECT_TRUE(traces.Contains(kTraceInfo, name + "::SetDynamicFecModeWithRTX: mode = 1"));
    EXPECT_THAT(traces.Texts("SetFeatureToggles"),
                ElementsAre(::testing::HasSubstr("CRTPSessionContext::SetFeatureToggles: featureToggles = ft-list")));
    // The feature list is looked for at the detail level, while the switches above are traced at
    // the info level.
    EXPECT_TRUE(traces.Contains(kTraceDetail, "featureToggles = ft-list"));
}

TEST(SessionSecurity, SrtpIsOnInTheDirectionsThatHaveASuite)
{
    // The SRTP library must be initialised before a suite is configured.
    InitSrtpOnce();
    const auto context = MakeContext();
    SecurityState state;
    ASSERT_EQ(context->GetSecurityConfiguration(state), QRTP_ERR_NOERR);
    EXPECT_FALSE(state.srtpEnabled);

    ASSERT_EQ(context->SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    // Each direction has its own flag, so configuring the outbound side leaves the inbound side
    // off.
    EXPECT_TRUE(context->GetOutboundConfig().IsSRTPEnabled());
    EXPECT_FALSE(context->GetInboundConfig().IsSRTPEnabled());
    // SRTP takes 16 bytes from each packet here: 1184 - 16 = 1168.
    EXPECT_EQ(context->GetOutboundConfig().GetMaxPayloadSize(), 1168);
    ASSERT_EQ(context->GetSecurityConfiguration(state), QRTP_ERR_NOERR);
    // One protected direction is enough for the combined state to report SRTP as enabled.
    EXPECT_TRUE(state.srtpEnabled);

    // A refused configuration leaves the flag as it was; the suite's code comes back.
    CryptoConfiguration shortKey = Configuration(AES_CM_128_HMAC_SHA1_80);
    // A suite with a 128-bit cipher key cannot work with 4 bytes of key, so the configuration is
    // refused.
    shortKey.keyLength = 4;
    EXPECT_NE(context->SetInboundSecurityConfiguration(shortKey), QRTP_ERR_NOERR);
    EXPECT_FALSE(context->GetInboundConfig().IsSRTPEnabled());

    // Choosing no suite is a valid configuration, not an error, and it is the way to turn the
    // direction off again.
    ASSERT_EQ(context->SetOutboundSecurityConfiguration(Configuration(CRYPTO_SUITE_NONE)), QRTP_ERR_NOERR);
    EXPECT_FALSE(context->GetOutboundConfig().IsSRTPEnabled());
    ASSERT_EQ(context->GetSecurityConfiguration(state), QRTP_ERR_NOERR);
    EXPECT_FALSE(state.srtpEnabled);
    // No packet was processed, and the refused configuration does not count as a failure either.
    EXPECT_EQ(state.failures, SRTPFailureCounters{});
}

TEST(RecoverySession, AnswersFromTheContextAndItsConfigurations)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    // The calls below go through the interface, while the values are set on the context, so each
    // check shows that both see the same state.
    const std::shared_ptr<IRecoverySession> session = context;
    context->SetTransportType(TRANSPORT_TYPE_TCP);
    EXPECT_EQ(session->GetTransportType(), TRANSPORT_TYPE_TCP);
    EXPECT_EQ(session->GetCallId(), kCallId);
    EXPECT_EQ(session->GetTag(), context->GetTag());
    EXPECT_EQ(session->GetSessionType(), QRTP_SESSION_VIDEO);

    // This is the answer before any required bandwidth is set. After that the outbound value
    // replaces it, even when it is lower, as 70000 is.
    EXPECT_EQ(session->GetSessionBandwidth(), 320000U);
    context->GetOutboundConfig().SetMaxRequiredBandwidth(70000);
    EXPECT_EQ(session->GetSessionBandwidth(), 70000U);

    // The setters work in the other direction: a value given to the session lands in the outbound
    // configuration.
    session->SetRtxCacheTimeMs(600);
    session->SetRtxRoundTripMs(120);
    EXPECT_EQ(context->GetOutboundConfig().GetRtxCacheTimeMs(), 600U);
    EXPECT_EQ(session->GetRtxRoundTripMs(), 120U);
    context->GetOutboundConfig().SetFecPacketOverhead(44);
    EXPECT_EQ(session->GetFecPacketOverhead(), 44U);

    EXPECT_FALSE(session->IsTransportWideForAllMedia());
    context->GetBuiltinRTPHeaderExtManager()->EnableTransportWide(true);
    EXPECT_TRUE(session->IsTransportWideForAllMedia());

    // Comparing addresses shows that the session hands out the inbound manager itself and not a
    // copy, so later registrations are visible through it.
    EXPECT_EQ(&session->GetInboundExtensions(), &context->GetInboundConfig().GetHeaderExtManager());
    context->GetOutboundConfig().EnableDynamicFecForAudio(true);
    EXPECT_TRUE(session->IsDynamicFecForAudio());
    const rova::DredConfig dred{true, 0.1F, 10.0F, 2};
    context->GetOutboundConfig().SetDredConfig(dred);
    EXPECT_EQ(session->GetDredConfig(), dred);
}

TEST(RecoverySession, PassesDredRecommendationsToTheOutboundObservers)
{
    // Records what it hears and returns a failure on purpose, so the test can tell that the result
    // is the observer's own and not a fixed success.
    struct Observer : IRTPConfigObserver {
        void OnMaxPayloadSizeChanged(uint16_t) override {}
        Result OnDREDRecommendation(bool recommended) override
        {
            heard.push_back(recommended);
            return QRTP_ERR_FAILED;
        }
        std::vector<bool> heard;
    } outbound, inbound;
    // Made after the observers and so destroyed before them, which means the registered raw
    // pointers stay valid for the whole life of the context.
    const auto context = MakeContext();
    context->GetOutboundConfig().RegisterConfigObserver(&outbound);
    context->GetInboundConfig().RegisterConfigObserver(&inbound);
    // The recommendation comes in as a number and reaches the observer as a bool, 1 as true.
    EXPECT_EQ(context->NotifyDREDRecommendation(1), QRTP_ERR_FAILED);
    EXPECT_THAT(outbound.heard, ElementsAre(true));
    EXPECT_TRUE(inbound.heard.empty());
}

TEST(FrameUnitContext, CountsTheExtensionBlockTheHeaderAndSrtp)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    const IFrameUnitContext& frameUnits = *context;
    // The overhead with neither extensions nor SRTP. The later values build on it: 16 + 8 = 24
    // with the extension block, and 24 + 16 = 40 with SRTP.
    EXPECT_EQ(frameUnits.GetPacketOverhead(), 16U);
    COutboundConfig& outbound = context->GetOutboundConfig();
    // The offset extension must be registered on the outbound side, since that side's block is the
    // one that is added to each packet sent.
    ASSERT_EQ(outbound.RegisterRTPExtensionId("urn:ietf:params:rtp-hdrext:toffset", 2), QRTP_ERR_NOERR);
    const uint32_t block = outbound.GetHeaderExtManager().GetExtensionBlockLength();
    EXPECT_EQ(block, 8U); // 4 bytes of header, 1 + 3 of element
    EXPECT_EQ(frameUnits.GetPacketOverhead(), 24U);
    outbound.EnableSRTP(true);
    EXPECT_EQ(frameUnits.GetPacketOverhead(), 40U);
    // The inbound side does not count.
    context->GetInboundConfig().EnableSRTP(false);
    EXPECT_EQ(frameUnits.GetPacketOverhead(), 40U);
    // The session's video unit pools ask the context.
    EXPECT_EQ(context->GetVideoUnitPools().GetFrameUnit()->GetContext(), &frameUnits);
}

TEST(MonitoredStreams, SnapshotTheLiveStreamsOfEachMap)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    const auto remoteHigh = FakeStream::Receiving(900);
    const auto remoteLow = FakeStream::Receiving(100);
    // Not const, because the test drops this reference once the stream is in the map.
    auto remoteGone = FakeStream::Receiving(500);
    const auto local = FakeStream::Sending(42, {3, 1});
    context->GetRemoteStreamMap().AddStream(900, remoteHigh);
    context->GetRemoteStreamMap().AddStream(100, remoteLow);
    context->GetRemoteStreamMap().AddStream(500, remoteGone);
    context->GetLocalStreamMap().AddStream(42, local);
    // The map does not own its streams, so this leaves an expired entry for 500. The snapshot must
    // skip it, and the look-up must give null.
    remoteGone.reset();

    const IMonitoredStreams& streams = *context;
    const auto remote = streams.RemoteStreams();
    ASSERT_EQ(remote.size(), 2U);
    // The stream 900 was added first, yet 100 comes out first: the snapshot follows the SSRC order
    // of the map.
    EXPECT_EQ(remote[0].ssrc, 100U);
    EXPECT_EQ(remote[0].stats, remoteLow->recvStats);
    EXPECT_EQ(remote[1].ssrc, 900U);
    const auto sending = streams.LocalStreams();
    ASSERT_EQ(sending.size(), 1U);
    EXPECT_EQ(sending[0].ssrc, 42U);
    EXPECT_EQ(sending[0].stats, local->sendStats);
    EXPECT_THAT(sending[0].vids, ElementsAre(3, 1));

    EXPECT_EQ(streams.FindRemoteStream(900), remoteHigh->recvStats);
    EXPECT_EQ(streams.FindRemoteStream(500), nullptr);
    // The SSRC 42 belongs to a sending stream. The maps are separate, so it is not found among the
    // remote ones, just as 100 is not found among the local ones.
    EXPECT_EQ(streams.FindRemoteStream(42), nullptr);
    EXPECT_EQ(streams.FindLocalStream(42), local->sendStats);
    EXPECT_EQ(streams.FindLocalStream(100), nullptr);
}

TEST(MonitoredStreams, AStatisticsHandleKeepsItsStreamAlive)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    auto remote = FakeStream::Receiving(100);
    auto local = FakeStream::Sending(200, {});
    // Weak references watch the streams without keeping them alive.
    const std::weak_ptr<FakeStream> remoteWatch = remote;
    const std::weak_ptr<FakeStream> localWatch = local;
    context->GetRemoteStreamMap().AddStream(100, remote);
    context->GetLocalStreamMap().AddStream(200, local);

    // The handles point to statistics, but must hold the whole stream. A plain copy of the
    // stream's statistics pointer would let the stream expire at the resets below, as the
    // statistics are a separate object.
    auto found = context->FindRemoteStream(100);
    auto listed = context->LocalStreams();
    remote.reset();
    local.reset();
    // The streams go only when the holder lets go of the handles, not inside the look-ups.
    EXPECT_FALSE(remoteWatch.expired());
    EXPECT_FALSE(localWatch.expired());
    found.reset();
    // Each listed entry holds its own handle, so the local stream goes when the list is emptied.
    listed.clear();
    EXPECT_TRUE(remoteWatch.expired());
    EXPECT_TRUE(localWatch.expired());
}

TEST(SimulcastCodecRegistry, LooksUpTheOutboundCodecs)
{
    const auto context = MakeContext(QRTP_SESSION_AUDIO);
    context->GetOutboundConfig()._RegisterCodecInfo({CODEC_TYPE_NORCODEC_ULP, 101, 16000});
    context->GetOutboundConfig()._RegisterCodecInfo({CODEC_TYPE_NORCODEC_HP, 100, 48000});
    // Registered on the inbound side only, to show that the registry does not look there.
    context->GetInboundConfig()._RegisterCodecInfo({CODEC_TYPE_TELEPHONE_EVENT, 102, 8000});
    const ISimulcastCodecRegistry& registry = *context;
    EXPECT_EQ(registry.GetPayloadTypeByCodecType(CODEC_TYPE_NORCODEC_ULP), 101);
    // A codec type that is not found gives payload type 0, and an unknown payload type gives the
    // none type. Neither is reported as an error.
    EXPECT_EQ(registry.GetPayloadTypeByCodecType(CODEC_TYPE_TELEPHONE_EVENT), 0);
    EXPECT_EQ(registry.GetCodecTypeByPayloadType(100), CODEC_TYPE_NORCODEC_HP);
    EXPECT_EQ(registry.GetCodecTypeByPayloadType(102), CODEC_TYPE_NONE);
}

TEST(TransportWideSequence, EverySenderTakesItsOwnNumber)
{
    // 4 x 2000 = 8000 numbers stay below the 65536 values of a 16-bit sequence, so it cannot wrap
    // and every number taken must be distinct.
    constexpr int kSenders = 4;
    constexpr int kPacketsEach = 2000;
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    // Sized before any thread starts, so the references held by the threads stay valid. Each
    // thread appends to its own vector, which leaves the sequence counter as the only thing they
    // contend for.
    std::vector<std::vector<uint16_t>> taken(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&context, &numbers = taken[s]] {
            for (int i = 0; i < kPacketsEach; ++i)
                numbers.push_back(context->GetOutboundConfig().NextTransportWideSequence());
        });
    }
    // All threads must have finished before their vectors are read.
    for (std::thread& sender : senders)
        sender.join();
    std::set<uint16_t> distinct;
    for (const auto& numbers : taken)
        distinct.insert(numbers.begin(), numbers.end());
    // 8000 distinct numbers with a smallest of 1 and a largest of 8000 leave no room for a gap or
    // a duplicate. Two senders that got the same number would make the set smaller.
    EXPECT_EQ(distinct.size(), size_t{kSenders * kPacketsEach});
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), kSenders * kPacketsEach);
}

} // namespace
} // namespace qrtp::test
