// The engine's configuration calls, through the public interface, and what they leave in the session.

#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "session/rtp_session_client.h"
#include "support/media_transport.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qrtp {
namespace {

/// One session that the test holds a reference on.
class SessionConfig : public test::CVirtualClockTest {
protected:
    // Replaces the current session with a new one, so a test that needs another type or no RTCP
    // can call this again at any point. Settings made on the earlier session do not carry over.
    void Make(QRTPSessionType type, bool enableRTCP = true)
    {
        Release();
        QRTPSessionParams params;
        params.sessionType = type;
        params.enableRTCP = enableRTCP;
        m_session = QRTPCreateRTPSessionClient(params, false);
        ASSERT_NE(m_session, nullptr);
        // This is the reference that Release gives back; the two have to stay paired.
        m_session->IncreaseReference();
    }
    // Every test starts with an audio session that has RTCP on.
    void SetUp() override { Make(QRTP_SESSION_AUDIO); }
    void TearDown() override { Release(); }
    void Release()
    {
        if (m_session != nullptr)
            m_session->DecreaseReference();
        // Clearing the pointer makes a second Release harmless, for example in TearDown after a
        // Make that failed to create a session.
        m_session = nullptr;
    }

    IRTPSessionClient& Session() { return *m_session; }
    // The cast is to a reference, so a session of another class would throw std::bad_cast instead
    // of giving a null pointer.
    CRTPSessionContext& Context() { return *dynamic_cast<CRTPSessionClient&>(*m_session).Context(); }

    std::vector<std::string> OfferedUris(QRTPSessionType type)
    {
        std::vector<std::string> uris;
        // The callback is called once per URI. Each text is copied into a string, so the list does
        // not depend on how long the pointers stay valid.
        EXPECT_EQ(Session().QuerySupportedRTPHeaderExtensions(type, [&](const char* uri) { uris.emplace_back(uri); }),
                  QRTP_ERR_NOERR);
        return uris;
    }

    IRTPSessionClient* m_session = nullptr;
};

// The comparison looks at the end of the URI, so the tests need not know which host it starts
// with.
bool Offers(const std::vector<std::string>& uris, std::string_view ending)
{
    return std::any_of(uris.begin(), uris.end(), [ending](const std::string& uri) { return uri.ends_with(ending); });
}

class CObserver final : public IRTPConfigObserver {
public:
    // Sizes are kept in the order they arrive, so the tests can tell the first notification from
    // later ones.
    void OnMaxPayloadSizeChanged(uint16_t bytes) override { sizes.push_back(bytes); }
    std::vector<uint16_t> sizes;
};

TEST_F(SessionConfig, NullPointersAndZeroValuesAreRefusedAndChangeNothing)
{
    struct Case {
        const char* call;
        Result result;
    };
    uint16_t packetSize = 0;
    uint32_t word = 0;
    // A braced list is evaluated from left to right, so the calls are made here, in this order,
    // and the loop below only compares their results.
    const Case cases[] = {
        {"RegisterPayloadType(null, 2)", Session().RegisterPayloadType(nullptr, 2)},
        {"SetMaxPacketSize(0)", Session().SetMaxPacketSize(0)},
        {"GetMaxPacketSize(null)", Session().GetMaxPacketSize(nullptr)},
        {"SetInitialBandwidth(0)", Session().SetInitialBandwidth(0)},
        {"GetInitialBandwidth(null)", Session().GetInitialBandwidth(nullptr)},
        {"SetMaxSessionBandwidth(0)", Session().SetMaxSessionBandwidth(0)},
        {"SetMaxDelay(0)", Session().SetMaxDelay(0)},
        {"RegisterConfigObserver(null)", Session().RegisterConfigObserver(nullptr)},
        {"UnregisterConfigObserver(null)", Session().UnregisterConfigObserver(nullptr)},
        {"QuerySupportedRTPHeaderExtensions(null)",
         Session().QuerySupportedRTPHeaderExtensions(QRTP_SESSION_AUDIO, {})},
        {"EnableRTCPXR(null)", Session().EnableRTCPXR(nullptr)},
        {"SetCName(null)", Session().SetCName(nullptr)},
        {"GetCName(null)", Session().GetCName(nullptr)},
        {"GetCSI(1, null)", Session().GetCSI(1, nullptr)},
        {"SetStreamId(null)", Session().SetStreamId(nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, QRTP_ERR_INVALID_PARAM) << c.call;

    // A null pointer is refused only together with a count above 0. With a count of 0 it stands
    // for an empty map and is accepted.
    EXPECT_EQ(Session().RegisterPayloadType(nullptr, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().GetMaxPacketSize(&packetSize), QRTP_ERR_NOERR);
    // The refused calls above left the session's starting values in place, here and in the two
    // checks that follow.
    EXPECT_EQ(packetSize, 1200);
    EXPECT_EQ(Session().GetInitialBandwidth(&word), QRTP_ERR_NOERR);
    EXPECT_EQ(word, 355555U);
    EXPECT_EQ(Context().GetOutboundConfig().GetMaxDelay(), 800U);
}

// Accepted and refused calls are mixed, since both kinds leave a line. The lines come in two
// forms: some start directly with the call's name, others are wrapped in the session's key and
// address.
TEST_F(SessionConfig, EachSettingIsTracedOnceAndEachLineInTheFormItsOwnerGivesIt)
{
    const test::CTraceCapture trace;
    EXPECT_EQ(Session().SetMaxSessionBandwidth(100000), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().SetMaxDelay(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(Session().RegisterPayloadType(nullptr, 1), QRTP_ERR_INVALID_PARAM);
    uint8_t id = 0;
    // No direction means that there is no extension manager to ask, so the call fails with another
    // result than the unknown URI below, which is looked up in a real direction.
    EXPECT_EQ(Session().QueryExtentionByRTPPacket("urn:ietf:params:rtp-hdrext:toffset", STREAM_NONE, &id),
              QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(Session().QueryExtentionByRTPPacket("urn:none", STREAM_OUT, &id), QRTP_ERR_EXT_INVALID_TYPE);

    EXPECT_EQ(trace.Count("SetMaxSessionBandwidth 100000"), 1U);
    EXPECT_EQ(trace.Count("SetPacketizationMode: mode = 1"), 1U);
    const auto zeroDelay = trace.Texts("SetMaxDelay maxDelay can't be zero");
    ASSERT_EQ(zeroDelay.size(), 1U);
    // Finding the text at position 0 means that the line starts with it, so no session key stands
    // before it.
    EXPECT_EQ(zeroDelay[0].rfind("SetMaxDelay", 0), 0U) << zeroDelay[0];
    // The session's lines: its key, then the text, then its address.
    const std::string key = "CRTPSessionClientAudio_" + Context().GetTag() + "::";
    for (const char* text : {"CRTPSessionClient::RegisterPayloadType, error params",
                             "CRTPSessionClient::QueryRTPExtensionID: extManager is nullptr!",
                             "CRTPSessionClient::QueryExtentionByRTPPacket: Invalid extension, extUTI=urn:none"}) {
        const auto lines = trace.Texts(text);
        ASSERT_EQ(lines.size(), 1U) << text;
        // The line is compared up to the opening of the address, as the address itself differs
        // from run to run.
        EXPECT_EQ(lines[0].rfind(key + text + " [this=", 0), 0U) << lines[0];
    }
}

TEST_F(SessionConfig, SizesAndRatesAreStoredAsTheEngineGivesThem)
{
    // The value starts at 1, so the 0 found after the refused call must have been written by it.
    uint32_t word = 1;
    EXPECT_EQ(Session().GetMaxSessionBandwidth(&word), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(word, 0U);
    EXPECT_EQ(Session().SetMaxSessionBandwidth(50000), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().GetMaxSessionBandwidth(&word), QRTP_ERR_NOERR);
    EXPECT_EQ(word, 50000U);

    // The initial bandwidth is kept with its headers: 90 / 0.9 in single precision.
    EXPECT_EQ(Session().SetInitialBandwidth(90), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().GetInitialBandwidth(&word), QRTP_ERR_NOERR);
    // The getter returns the value with headers and not the 90 that was set. In single precision
    // 0.9 is slightly too small, but the quotient still rounds to exactly 100.
    EXPECT_EQ(word, 100U);

    uint16_t packetSize = 0;
    EXPECT_EQ(Session().SetMaxPacketSize(900), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().GetMaxPacketSize(&packetSize), QRTP_ERR_NOERR);
    // The packet size comes back as it was given, unlike the bandwidth above.
    EXPECT_EQ(packetSize, 900);
    EXPECT_EQ(Session().SetMaxDelay(300), QRTP_ERR_NOERR);
    EXPECT_EQ(Context().GetOutboundConfig().GetMaxDelay(), 300U);
}

TEST_F(SessionConfig, ObserversHearThePayloadSizeAtOnceAndAtEachChange)
{
    CObserver observer;
    // Registering already calls the observer once, so it learns the current size without waiting
    // for a change.
    ASSERT_EQ(Session().RegisterConfigObserver(&observer), QRTP_ERR_NOERR);
    ASSERT_EQ(observer.sizes.size(), 1U);
    const uint16_t first = observer.sizes.front();
    Session().SetMaxPacketSize(1000);
    ASSERT_EQ(observer.sizes.size(), 2U);
    // The packet size falls from the default of 1200 to 1000. The payload size falls by the same
    // 200, so the test need not know how much is set aside for headers.
    EXPECT_EQ(first - observer.sizes.back(), 200);
    // After this the change to 1100 adds no third entry. The observer is a local object, so it
    // also has to be unregistered before the test returns.
    EXPECT_EQ(Session().UnregisterConfigObserver(&observer), QRTP_ERR_NOERR);
    Session().SetMaxPacketSize(1100);
    EXPECT_EQ(observer.sizes.size(), 2U);
}

// A clock rate of 0 asks for the session's default. The codec is registered in both directions and
// read back by codec type on the way out and by payload type on the way in.
TEST_F(SessionConfig, ACodecWithoutClockRateTakesTheDefaultOfItsSession)
{
    struct Case {
        QRTPSessionType type;
        uint32_t clockRate;
    };
    for (const Case c : {Case{QRTP_SESSION_AUDIO, 48000}, Case{QRTP_SESSION_AUDIO_SLIDE, 48000}}) {
        // A new session for each case keeps the codec of the previous round from answering the
        // lookups.
        Make(c.type);
        ASSERT_EQ(Session().RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 0, STREAM_BOTH), QRTP_ERR_NOERR);
        CodecInfo outbound;
        ASSERT_EQ(Context().GetOutboundConfig()._QueryCodecInfoByCodecType(CODEC_TYPE_AUDIO_FIRST, outbound),
                  QRTP_ERR_NOERR);
        EXPECT_EQ(outbound.clockRate, c.clockRate);
        CodecInfo inbound;
        ASSERT_TRUE(Context().GetInboundConfig()._QueryCodecInfoByPayloadType(111, inbound));
        EXPECT_EQ(inbound.clockRate, c.clockRate);
    }
    // A known outbound codec with another clock rate is refused, and stored all the same.
    EXPECT_EQ(Session().RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 16000, STREAM_OUT), QRTP_ERR_NOT_SUPPORTED);
    uint32_t clockRate = 0;
    Context().GetOutboundConfig().QueryClockRateByCodecType(CODEC_TYPE_AUDIO_FIRST, clockRate);
    EXPECT_EQ(clockRate, 16000U);
}

TEST_F(SessionConfig, APayloadTypeMapIsReplacedWhole)
{
    // Both entries have VID 3 and the same codec type. The later one wins, so the lookup gives 101
    // and not 100.
    const VIDCodecInfo twice[] = {{{CODEC_TYPE_AUDIO_FIRST, 100, 48000}, 3}, {{CODEC_TYPE_AUDIO_FIRST, 101, 48000}, 3}};
    ASSERT_EQ(Session().RegisterPayloadType(twice, 2), QRTP_ERR_NOERR);
    uint8_t payloadType = 0;
    Context().GetOutboundConfig().QueryPayloadTypeByVid(3, CODEC_TYPE_AUDIO_FIRST, payloadType);
    EXPECT_EQ(payloadType, 101);
    // The count decides and not the pointer: with 0 no entry is taken from the array, and the map
    // ends up empty.
    ASSERT_EQ(Session().RegisterPayloadType(twice, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(Context().GetOutboundConfig().QueryPayloadTypeByVid(3, CODEC_TYPE_AUDIO_FIRST, payloadType),
              QRTP_ERR_UNKNOWN_CODEC_TYPE);
}

TEST_F(SessionConfig, ADefaultPayloadTypeNeedsARegisteredCodecAndReplacesTheWholeMap)
{
    auto& session = dynamic_cast<CRTPSessionClient&>(Session());
    const test::CTraceCapture trace(kTraceError);
    // No codec is registered yet, so there is no payload type for the default to use and the call
    // is refused.
    EXPECT_EQ(session.RegisterDefaultPayloadType(4, CODEC_TYPE_AUDIO_FIRST), QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
    // The utility headers' form of a failed assertion, under the calling module's name.
    const auto lines = trace.Lines("Assert failed");
    ASSERT_EQ(lines.size(), 1U);
    // The whole text is compared, with the place it names, so this expectation depends on where
    // the assertion stands in its source.
    EXPECT_EQ(lines.front().text, "rtpsessionclient:216 Assert failed: 0 != uPayloadType");
    EXPECT_EQ(lines.front().module, GetTraceModuleName());

    // This entry has another VID and another codec type. It is there to show later that the
    // default removes it.
    const VIDCodecInfo other{{CODEC_TYPE_AUDIO_FIRST + 1, 100, 48000}, 9};
    ASSERT_EQ(Session().RegisterPayloadType(&other, 1), QRTP_ERR_NOERR);
    ASSERT_EQ(Session().RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 0, STREAM_OUT), QRTP_ERR_NOERR);
    EXPECT_EQ(session.RegisterDefaultPayloadType(4, CODEC_TYPE_AUDIO_FIRST), QRTP_ERR_NOERR);
    CodecInfo found;
    // The lookup asks for a codec type that was not registered, yet VID 4 leads to the default
    // entry. Its 48000 comes from the session's default, as the codec was registered with a rate
    // of 0.
    ASSERT_EQ(Context().GetOutboundConfig()._QueryCodecInfoByVid(4, CODEC_TYPE_AUDIO_FIRST + 1, found), QRTP_ERR_NOERR);
    EXPECT_EQ(found.payloadType, 111);
    EXPECT_EQ(found.clockRate, 48000U);
    uint8_t payloadType = 0;
    // VID 9 was known from the map of one entry; registering the default has replaced that map.
    EXPECT_EQ(Context().GetOutboundConfig().QueryPayloadTypeByVid(9, CODEC_TYPE_AUDIO_FIRST + 2, payloadType),
              QRTP_ERR_UNKNOWN_CODEC_TYPE);
}

TEST_F(SessionConfig, AResetPayloadTypeCacheMakesChannelsLookTheirCodecsUpAgain)
{
    // A game-state channel checks each record against the codec of its VID, through a cache of one entry.
    constexpr CodecType kGameCodec = 60;
    Make(QRTP_SESSION_GAMESTATE);
    // The transport is a local object and the session lives on until TearDown, so the session has
    // to give it up before the test ends.
    test::CFakeMediaTransport transport;
    Session().SetMediaTransport(&transport);
    const VIDCodecInfo entry{{kGameCodec, 120, 90000}, 5};
    ASSERT_EQ(Session().RegisterPayloadType(&entry, 1), QRTP_ERR_NOERR);
    IRTPChannel* channel = Session().CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();
    const uint8_t state[] = {1, 2, 3};
    // The record points at this value and at the state bytes instead of holding them, so both have
    // to last until the second send.
    const uint8_t vid = 5;
    MediaDataRecord record;
    record.type = MEDIA_TYPE_GAMESTATE;
    record.codecType = kGameCodec;
    record.data = state;
    record.size = sizeof state;
    record.vidArray = &vid;
    record.vidCount = 1;
    // This send succeeds and leaves the codec of VID 5 in the channel's cache.
    EXPECT_EQ(channel->SendMediaData(&record), QRTP_ERR_NOERR);

    // The codec is gone with its VID: once the engine says so, the record is refused.
    ASSERT_EQ(Session().RegisterPayloadType(nullptr, 0), QRTP_ERR_NOERR);
    // Emptying the map does not reach the copy in the channel. The reset makes the channel look
    // again, and it then finds nothing.
    ASSERT_EQ(Session().ResetPayloadTypeCache(), QRTP_ERR_NOERR);
    EXPECT_EQ(channel->SendMediaData(&record), QRTP_ERR_INVALID_PARAM);
    channel->Close();
    channel->DecreaseReference();
    Session().SetMediaTransport(nullptr);
}

TEST_F(SessionConfig, TheOfferFollowsTheSessionTypeAndKeepsWhatTheSwitchesAdded)
{
    // An unknown session type is offered the extensions of video too, while an audio session is
    // not.
    EXPECT_TRUE(Offers(OfferedUris(QRTP_SESSION_UNKNOWN), "video-orientation"));
    EXPECT_FALSE(Offers(OfferedUris(QRTP_SESSION_AUDIO), "video-orientation"));
    EXPECT_FALSE(Offers(OfferedUris(QRTP_SESSION_AUDIO), "transport-wide-cc-extensions-01"));

    // A query while the switch is on widens every media's offer for good.
    Session().EnableTransportCCExtensions(true);
    // The query itself matters here: it is made while the switch is on, and so it adds the
    // extensions to the offer. Without it, turning the switch off again would leave nothing
    // behind.
    EXPECT_TRUE(Offers(OfferedUris(QRTP_SESSION_AUDIO), "transport-wide-cc-extensions-01"));
    Session().EnableTransportCCExtensions(false);
    // The switch is off by now, and the one query was made for audio. The other types offer the
    // additions as well, so the offer is shared between them.
    for (const QRTPSessionType type : {QRTP_SESSION_AUDIO, QRTP_SESSION_VIDEO, QRTP_SESSION_GAMESTATE}) {
        const auto uris = OfferedUris(type);
        EXPECT_TRUE(Offers(uris, "transport-wide-cc-extensions-01")) << type;
        EXPECT_TRUE(Offers(uris, "abs-send-time")) << type;
    }
}

// The same URI is registered as 5 inbound and 7 outbound, so the identifier found tells which
// direction answered. Asking for both directions gives the inbound one.
TEST_F(SessionConfig, ExtensionIdentifiersAreFoundByUriInTheDirectionAsked)
{
    const std::string uri = "http://" + GetRTPExtensionUriHosts().library + "/timestamp#100us";
    ASSERT_EQ(Session().RegisterRTPExtensionId(uri.c_str(), 5, STREAM_IN), QRTP_ERR_NOERR);
    ASSERT_EQ(Session().RegisterRTPExtensionId(uri.c_str(), 7, STREAM_OUT), QRTP_ERR_NOERR);
    uint8_t id = 0;
    EXPECT_EQ(Session().QueryExtentionByRTPPacket(uri.c_str(), STREAM_BOTH, &id), QRTP_ERR_NOERR);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(Session().QueryExtentionByRTPPacket(uri.c_str(), STREAM_OUT, &id), QRTP_ERR_NOERR);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(Session().QueryExtentionByRTPPacket(uri.c_str(), STREAM_NONE, &id), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(Session().QueryExtentionByRTPPacket("urn:nothing", STREAM_IN, &id), QRTP_ERR_EXT_INVALID_TYPE);
}

TEST_F(SessionConfig, ChannelCallsNeedTheChannel)
{
    uint32_t csi = 0;
    EXPECT_EQ(Session().UpdateCSI(4, 9), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(Session().GetCSI(4, &csi), QRTP_ERR_WRONG_STATE);
    StreamIdAssignment assignment;
    assignment.channelId = 4;
    // A missing channel gives an invalid parameter here, while the calls around it report a wrong
    // state.
    EXPECT_EQ(Session().SetStreamId(&assignment), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(Session().SendTelephoneEvent(1, 100, 10), QRTP_ERR_WRONG_STATE);

    IRTPChannel* channel = Session().CreateRTPChannel(4);
    ASSERT_NE(channel, nullptr);
    // Creating a channel with an identifier in use returns the existing channel, so a caller
    // cannot take the result for a new one.
    EXPECT_EQ(Session().CreateRTPChannel(4), channel);
    channel->IncreaseReference();
    EXPECT_EQ(Session().UpdateCSI(4, 9), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().GetCSI(4, &csi), QRTP_ERR_NOERR);
    EXPECT_EQ(csi, 9U);
    // The channel's existence is not enough for a telephone event: the call is still refused with
    // the same result as before.
    EXPECT_EQ(Session().SendTelephoneEvent(1, 100, 10), QRTP_ERR_WRONG_STATE);
    channel->Close();
    channel->DecreaseReference();
    // Once closed and released, the channel can no longer be found through the session.
    EXPECT_EQ(Session().GetCSI(4, &csi), QRTP_ERR_WRONG_STATE);
}

TEST_F(SessionConfig, OptionsAreCheckedBySizeThenBySessionType)
{
    const uint8_t on = 1;
    const uint32_t wide = 1;
    // This option takes one byte. Four bytes are refused as an invalid parameter, while a value of
    // the right size gets as far as the session type and is refused as not supported.
    EXPECT_EQ(Session().SetOption(0, AS_OVER_VIDEO_PIPELINE, &wide, sizeof wide), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(Session().SetOption(0, AS_OVER_VIDEO_PIPELINE, nullptr, 1), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(Session().SetOption(0, AS_OVER_VIDEO_PIPELINE, &on, 1), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Session().SetOption(0, QRTP_OPTION_EnableRTXLongDelayTolerantOptmization, &on, 1),
              QRTP_ERR_NOT_SUPPORTED);
    // The option has no value to check, so null with size 0 is right for it.
    EXPECT_EQ(Session().SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().SetOption(0, QRTP_OPTION_QOS_1, &wide, sizeof wide), QRTP_ERR_NOT_SUPPORTED);
    uint32_t size = 1;
    uint8_t value = 0;
    EXPECT_EQ(Session().GetOption(0, AS_OVER_VIDEO_PIPELINE, &value, &size), QRTP_ERR_NOT_SUPPORTED);
}

TEST_F(SessionConfig, QueriersAndNamesAndClientTypes)
{
    EXPECT_NE(Session().GetRTPPacketQuerier(STREAM_OUT), nullptr);
    EXPECT_NE(Session().GetRTPPacketQuerier(STREAM_IN), nullptr);
    EXPECT_NE(Session().GetRTPPacketQuerier(STREAM_OUT), Session().GetRTPPacketQuerier(STREAM_IN));
    // Each querier belongs to one direction, so there is none for both at once.
    EXPECT_EQ(Session().GetRTPPacketQuerier(STREAM_BOTH), nullptr);

    EXPECT_EQ(Session().GetClientTypeName(QME_CLIENT_LINUX), "QME_CLIENT_LINUX");
    EXPECT_EQ(Session().GetClientTypeName(EDGE), "EDGE");
    EXPECT_EQ(Session().GetClientTypeName(6), "");
    EXPECT_EQ(Session().GetClientTypeName(200), "");

    // GetCName receives a pointer without a length, so the buffer has to have the full size that
    // the library defines.
    std::array<char, kCNameBufferSize> name{};
    ASSERT_EQ(Session().SetCName("peer@example"), QRTP_ERR_NOERR);
    ASSERT_EQ(Session().GetCName(name.data()), QRTP_ERR_NOERR);
    EXPECT_STREQ(name.data(), "peer@example");
}

TEST_F(SessionConfig, EachQuerierReadsTheVidIdentifierOfItsOwnDirection)
{
    const std::string uri = "http://" + GetRTPExtensionUriHosts().library + "/virtualid";
    ASSERT_EQ(Session().RegisterRTPExtensionId(uri.c_str(), 3, STREAM_IN), QRTP_ERR_NOERR);
    ASSERT_EQ(Session().RegisterRTPExtensionId(uri.c_str(), 4, STREAM_OUT), QRTP_ERR_NOERR);
    // One packet with the VIDs 3, 7 and 9 under identifier 3, one with them under identifier 4.
    const std::vector<uint8_t> underThree = {0x90, 0x60, 0,    1,    0, 0, 0,    0, 0x11, 0x22,
                                             0x33, 0x44, 0xBE, 0xDE, 0, 1, 0x32, 3, 7,    9};
    std::vector<uint8_t> underFour = underThree;
    // Changing 0x32 to 0x42 alters just the upper half of the byte, the identifier, from 3 to 4.
    // The length in the lower half and the VIDs stay the same.
    underFour[16] = 0x42;
    // The querier is given a new packet before each count, so one querier can be used for both
    // packets in turn.
    const auto vids = [](IRTPPacketQuerier& querier, const std::vector<uint8_t>& packet) {
        EXPECT_EQ(querier.SetPacket(packet.data(), static_cast<uint16_t>(packet.size())), QRTP_ERR_NOERR);
        return querier.GetVIDCount();
    };
    IRTPPacketQuerier& inbound = *Session().GetRTPPacketQuerier(STREAM_IN);
    IRTPPacketQuerier& outbound = *Session().GetRTPPacketQuerier(STREAM_OUT);
    EXPECT_EQ(vids(inbound, underThree), 3U);
    // The same three VIDs are not counted under the other direction's identifier, which shows that
    // the two queriers do not share their registrations.
    EXPECT_EQ(vids(inbound, underFour), 0U);
    EXPECT_EQ(vids(outbound, underFour), 3U);
    EXPECT_EQ(vids(outbound, underThree), 0U);
}

TEST_F(SessionConfig, WithoutRtcpTheNameCallsAndReceivedRtcpAreRefused)
{
    // The second argument creates the session without RTCP.
    Make(QRTP_SESSION_AUDIO, false);
    std::array<char, kCNameBufferSize> name{};
    EXPECT_EQ(Session().GetCName(name.data()), QRTP_ERR_NO_CNAME);
    EXPECT_EQ(Session().SetCName("x"), QRTP_ERR_NO_CNAME);
    EXPECT_EQ(Session().GetRemoteCName(1, name.data()), QRTP_ERR_NO_CNAME);
    // The switches from here on are still accepted without RTCP, unlike the name calls above.
    EXPECT_EQ(Session().EnableTMMBR(true), QRTP_ERR_NOERR);
    const RTCPXRConfig xr{true, true};
    EXPECT_EQ(Session().EnableRTCPXR(&xr), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().DisableResponseMSync(true), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().SetBandwidthControllerSwitch(false), QRTP_ERR_NOERR);
    EXPECT_FALSE(Context().GetBandwidthControllerSwitch());
}

TEST_F(SessionConfig, EachSwitchLandsWhereItsReadersLook)
{
    auto& session = dynamic_cast<CRTPSessionClient&>(Session());
    // This refers to the session's live configuration and is no copy, so the checks after the
    // calls see the new values.
    const COutboundConfig& outbound = Context().GetOutboundConfig();
    // The starting values are checked first, so that each check further down proves a change.
    EXPECT_TRUE(session.IsPLIEnabled());
    EXPECT_FALSE(session.IsFIREnabled());
    EXPECT_FALSE(outbound.IsSharedSendStream());
    EXPECT_FALSE(outbound.IsRtpPaddingToProbe());
    EXPECT_FALSE(outbound.IsRtcpE2EDReport());

    EXPECT_EQ(Session().EnablePLI(false), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().EnableFIR(true), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().EnableSharedSendStream(true), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().EnableRtpPaddingToProbe(true), QRTP_ERR_NOERR);
    Session().EnableRtcpE2EDReport(true);
    // The starting value is read and then inverted, so the check holds whichever way the switch
    // was set at first.
    const bool cleanAtFirst = outbound.GetCleanOverlappedStreams();
    EXPECT_EQ(Session().CleanOverlappedStreams(!cleanAtFirst), QRTP_ERR_NOERR);
    // The two numbers differ, so the checks below show which argument becomes the share type and
    // which the annotation.
    Session().SetShareTypeInfo(3, 1);

    EXPECT_FALSE(session.IsPLIEnabled());
    EXPECT_TRUE(session.IsFIREnabled());
    EXPECT_TRUE(outbound.IsSharedSendStream());
    EXPECT_TRUE(outbound.IsRtpPaddingToProbe());
    EXPECT_TRUE(outbound.IsRtcpE2EDReport());
    EXPECT_EQ(outbound.GetCleanOverlappedStreams(), !cleanAtFirst);
    EXPECT_EQ(outbound.GetShareType(), 3);
    EXPECT_EQ(outbound.GetAnnotation(), 1);
}

TEST_F(SessionConfig, AudioSessionsSendNoKeyFrameRequestAndNoEyePosition)
{
    bool usedMSync = true;
    // The call reports success in an audio session, so the result does not tell a caller whether a
    // request was sent.
    EXPECT_EQ(Session().IndicatePictureLoss(1, 0, 0, true, &usedMSync), QRTP_ERR_NOERR);
    EXPECT_EQ(Session().EnableMSync(true), QRTP_ERR_NOERR);
    // Switching it on was accepted above, yet an audio session keeps it off. Callers have to ask
    // for the state and not rely on the result.
    EXPECT_FALSE(Session().IsMSyncEnabled());
    EXPECT_EQ(Session().SendTrivueEyePosition(1, nullptr), QRTP_ERR_NOT_APPLICABLE);
    EXPECT_EQ(Session().UnsupportedCall(), QRTP_ERR_NOT_IMPLEMENTED);
}

} // namespace
} // namespace qrtp
