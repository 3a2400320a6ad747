// What the public interface answers to null pointers, wrong sizes and calls in the wrong state, through the public
// headers alone. No call throws.

#include "session/whole_media.h"
#include "support/media_transport.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::SessionEnd;

// Checks a table of calls against the result code each must give, once on the older interface and
// once on the newer. Each row holds a callable that gets one end of a newly built, idle pair of
// sessions, does whatever preparation it needs and returns the code to compare. Rows with an
// output value fold its check into that code by returning QRTP_ERR_FAILED when the value is wrong.
// The free functions for options and for creating sessions need no pair and have a test of their
// own at the end.
struct CodeCase {
    const char* name;
    QRTPSessionType type;
    std::function<Result(SessionEnd&)> call;
    Result expected;
    // Has a default, as does the member after it, so most rows end at expected. A row that sets
    // expectedNewer must spell this one out first.
    bool enableRTCP = true;
    /// Where the newer interface answers otherwise.
    std::optional<Result> expectedNewer = std::nullopt;
};

// Hands the session a package whose format, offset and length are chosen apart from the bytes, so
// that they can contradict the buffer. The length counts from the start of the buffer and so
// includes the offset.
Result ReceiveRtcp(SessionEnd& end, std::vector<uint8_t> bytes, PackageFormat format, uint32_t offset, uint32_t length)
{
    test::CEnginePackage package(std::move(bytes), format, offset);
    package.SetLength(length);
    return end.session->ReceiveRTCPPacket(&package);
}

// Fills in a record that is in order apart from what the caller picks, so a refusal comes from the
// media type, the codec or the state of the channel and not from an empty payload.
Result SendRecord(SessionEnd& end, MediaType type, CodecType codec)
{
    const std::vector<uint8_t> payload(40, 7);
    MediaDataRecord record;
    record.type = type;
    record.codecType = codec;
    // The record only points at the local payload, which lives until SendMediaData has returned.
    record.data = payload.data();
    record.size = static_cast<uint32_t>(payload.size());
    record.resolution = kNoResolution;
    return end.channel->SendMediaData(&record);
}

/// A receiver report with no blocks.
const std::vector<uint8_t> kEmptyReport = {0x80, 201, 0, 1, 0, 0, 0, 1};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid and does not depend on the order in which globals are initialised.
const std::vector<CodeCase>& Cases()
{
    // The code depends on more than the bad argument. A null list of payload types is refused with
    // a count of 1 but accepted with 0, and a null eye position is an invalid parameter on video
    // but not applicable on game state, so there the session type decides before the pointer does.
    static const std::vector<CodeCase> cases = {
        // Null pointers.
        {"PayloadTypesNullWithACount", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) { return e.session->RegisterPayloadType(nullptr, 1); }, QRTP_ERR_INVALID_PARAM},
        {"PayloadTypesNullWithoutACount", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) { return e.session->RegisterPayloadType(nullptr, 0); }, QRTP_ERR_NOERR},
        {"ExtensionQueryWithoutCallback", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->QuerySupportedRTPHeaderExtensions(QRTP_SESSION_AUDIO, nullptr); },
         QRTP_ERR_INVALID_PARAM},
        {"NullConfigObserver", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->RegisterConfigObserver(nullptr); }, QRTP_ERR_INVALID_PARAM},
        {"NullConfigObserverUnregistered", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->UnregisterConfigObserver(nullptr); }, QRTP_ERR_INVALID_PARAM},
        {"NullFecInfo", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->RegisterFECInfo(nullptr, nullptr, STREAM_BOTH); },
         QRTP_ERR_INVALID_PARAM},
        {"NullRtxInfo", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) { return e.session->RegisterRTXInfo(nullptr, STREAM_BOTH); }, QRTP_ERR_INVALID_PARAM},
        {"NullRtcpPackage", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->ReceiveRTCPPacket(nullptr); },
         QRTP_ERR_NO_OBJECT},
        {"NullStreamAssignment", QRTP_SESSION_VIDEO, [](SessionEnd& e) { return e.session->SetStreamId(nullptr); },
         QRTP_ERR_INVALID_PARAM},
        {"NullMediaRecord", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.channel->SendMediaData(nullptr); },
         QRTP_ERR_INVALID_PARAM},
        {"NullGameRecord", QRTP_SESSION_GAMESTATE, [](SessionEnd& e) { return e.channel->SendMediaData(nullptr); },
         QRTP_ERR_INVALID_PARAM},
        {"NullOutboundKey", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->SetOutboundSecurityConfiguration(nullptr); }, QRTP_ERR_INVALID_PARAM},
        {"NullPacketSizeOut", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->GetMaxPacketSize(nullptr); },
         QRTP_ERR_INVALID_PARAM},
        {"NullEyePosition", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) { return e.session->SendTrivueEyePosition(1, nullptr); }, QRTP_ERR_INVALID_PARAM},
        {"NullRemoteStatsArray", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // Starts at a value other than 0 to show that the call clears it even though it
             // fails. If 5 were left in place, the row would return QRTP_ERR_FAILED and miss its
             // expected code.
             uint32_t count = 5;
             const Result result = e.session->GetRemoteStats(nullptr, &count);
             return count == 0 ? result : QRTP_ERR_FAILED;
         },
         QRTP_ERR_WRONG_STATE},
        // Refused values and sizes.
        {"PacketSizeZero", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->SetMaxPacketSize(0); },
         QRTP_ERR_INVALID_PARAM},
        {"InitialBandwidthZero", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->SetInitialBandwidth(0); },
         QRTP_ERR_INVALID_PARAM},
        {"SessionBandwidthZero", QRTP_SESSION_VIDEO, [](SessionEnd& e) { return e.session->SetMaxSessionBandwidth(0); },
         QRTP_ERR_INVALID_PARAM},
        {"MaxDelayZero", QRTP_SESSION_VIDEO, [](SessionEnd& e) { return e.session->SetMaxDelay(0); },
         QRTP_ERR_INVALID_PARAM},
        {"RtcpOffsetAtTheEnd", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return ReceiveRtcp(e, kEmptyReport, PACKAGE_FORMAT_RTCP, 8, 8); },
         QRTP_ERR_PACKET_REFUSED},
        {"RtcpOfNoLength", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return ReceiveRtcp(e, kEmptyReport, PACKAGE_FORMAT_RTCP, 0, 0); },
         QRTP_ERR_PACKET_REFUSED},
        {"RtcpPackageOfRtp", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return ReceiveRtcp(e, kEmptyReport, PACKAGE_FORMAT_RTP, 0, 8); }, QRTP_ERR_INVALID_PACKET},
        {"RtcpAfterAnOffset", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // Four filler bytes come before the 8 bytes of the report, so the offset is 4 and the
             // length 4 + 8 = 12. It is the accepted counterpart of the refused offset and length
             // rows.
             std::vector<uint8_t> bytes(4, 0);
             bytes.insert(bytes.end(), kEmptyReport.begin(), kEmptyReport.end());
             return ReceiveRtcp(e, bytes, PACKAGE_FORMAT_RTCP, 4, 12);
         },
         QRTP_ERR_NOERR},
        {"VideoRecordOnAudio", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return SendRecord(e, MEDIA_TYPE_VIDEO, CODEC_TYPE_AUDIO_FIRST); }, QRTP_ERR_INVALID_PARAM},
        {"UnregisteredAudioCodec", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return SendRecord(e, MEDIA_TYPE_AUDIO, CODEC_TYPE_AUDIO_FIRST + 1); },
         QRTP_ERR_INVALID_PARAM},
        {"UnregisteredGameCodec", QRTP_SESSION_GAMESTATE,
         [](SessionEnd& e) { return SendRecord(e, MEDIA_TYPE_GAMESTATE, test::kWholeGameCodec + 1); },
         QRTP_ERR_INVALID_PARAM},
        {"ClockRateChanged", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 16000, STREAM_OUT); },
         QRTP_ERR_NOT_SUPPORTED},
        {"RefusedSframeSuite", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->InitSframe(1, 8, 1); },
         QRTP_ERR_INVALID_PARAM},
        {"UnknownSessionOption", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // Pointer and size are in order, which leaves the option itself as the only reason to
             // refuse.
             const uint32_t value = 1;
             return e.session->SetOption(0, QRTP_OPTION_QOS_1, &value, sizeof value);
         },
         QRTP_ERR_NOT_SUPPORTED},
        {"SessionOptionRead", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) {
             uint32_t value = 0;
             uint32_t size = sizeof value;
             return e.session->GetOption(0, AS_OVER_VIDEO_PIPELINE, &value, &size);
         },
         QRTP_ERR_NOT_SUPPORTED},
        {"ChannelOption", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             const uint32_t value = 1;
             return e.channel->SetOption(QRTP_OPTION_QOS_1, &value, sizeof value);
         },
         QRTP_ERR_NOT_SUPPORTED},
        // Calls in the wrong state.
        {"SessionBandwidthNeverSet", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) {
             // Ties the value to the code: it must be 0 exactly when the answer is
             // QRTP_ERR_WRONG_STATE. The older interface has to clear the 7, the newer one has to
             // leave a cap above 0, and a mismatch either way turns into QRTP_ERR_FAILED.
             uint32_t value = 7;
             const Result result = e.session->GetMaxSessionBandwidth(&value);
             return (value == 0) == (result == QRTP_ERR_WRONG_STATE) ? result : QRTP_ERR_FAILED;
         },
         // The newer interface sets a cap of its own at construction.
         QRTP_ERR_WRONG_STATE, true, QRTP_ERR_NOERR},
        {"CsiOfAnUnknownChannel", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->UpdateCSI(99, 5); },
         QRTP_ERR_WRONG_STATE},
        {"CsiReadOfAnUnknownChannel", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // The pair has no channel 99. Reading and writing the CSI answer alike here, while
             // assigning streams to the same unknown channel counts as an invalid parameter.
             uint32_t csi = 0;
             return e.session->GetCSI(99, &csi);
         },
         QRTP_ERR_WRONG_STATE},
        {"StreamsOfAnUnknownChannel", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) {
             StreamIdAssignment assignment;
             assignment.channelId = 99;
             return e.session->SetStreamId(&assignment);
         },
         QRTP_ERR_INVALID_PARAM},
        {"TelephoneEventBeforeAnySend", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) { return e.session->SendTelephoneEvent(1, 100, 10); }, QRTP_ERR_WRONG_STATE},
        {"KeyFrameBeforeAnySource", QRTP_SESSION_VIDEO,
         [](SessionEnd& e) {
             // Nothing has been sent on this pair, so there is no source yet that could be asked
             // for a key frame.
             bool usedMSync = false;
             return e.session->IndicatePictureLoss(1, 0, 0, false, &usedMSync);
         },
         QRTP_ERR_REFUSED},
        {"EyePositionOutsideVideo", QRTP_SESSION_GAMESTATE,
         [](SessionEnd& e) { return e.session->SendTrivueEyePosition(1, nullptr); }, QRTP_ERR_NOT_APPLICABLE},
        {"PacingPassOutsideVideo", QRTP_SESSION_AUDIO, [](SessionEnd& e) { return e.session->RunModeOnSendThread(); },
         QRTP_ERR_INVALID_PARAM},
        {"RemoteNameOfAStranger", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // No packet has come from this SSRC, so there is no name to return for it.
             std::array<char, kCNameBufferSize> name{};
             return e.session->GetRemoteCName(0x1234, name.data());
         },
         QRTP_ERR_NO_CNAME},
        {"NameWithoutRtcp", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // The false that ends this row turns RTCP off for the pair. The session then has no
             // name even for itself, and the code is the same as for an unknown remote one.
             std::array<char, kCNameBufferSize> name{};
             return e.session->GetCName(name.data());
         },
         QRTP_ERR_NO_CNAME, false},
        {"NameSetWithoutRtcp", QRTP_SESSION_VIDEO, [](SessionEnd& e) { return e.session->SetCName("x"); },
         QRTP_ERR_NO_CNAME, false},
        {"ClosedChannelSends", QRTP_SESSION_AUDIO,
         [](SessionEnd& e) {
             // The record would be in order on an open channel, so closing is what makes the send
             // fail. Sending answers with an invalid parameter, whereas receiving on a closed
             // channel answers with the wrong state.
             e.channel->Close();
             return SendRecord(e, MEDIA_TYPE_AUDIO, CODEC_TYPE_AUDIO_FIRST);
         },
         QRTP_ERR_INVALID_PARAM},
        {"ClosedChannelTakesAPackage", QRTP_SESSION_GAMESTATE,
         [](SessionEnd& e) {
             // The channel is closed before the package is offered, so the answer is about the
             // state and not about the 20 filler bytes.
             e.channel->Close();
             test::CEnginePackage package(std::vector<uint8_t>(20, 0x80), PACKAGE_FORMAT_RTP);
             return e.channel->ReceiveRTPPacket(&package);
         },
         QRTP_ERR_WRONG_STATE},
        {"UnsupportedCall", QRTP_SESSION_SCREEN_SHARE, [](SessionEnd& e) { return e.session->UnsupportedCall(); },
         QRTP_ERR_NOT_IMPLEMENTED},
    };
    return cases;
}

void PrintTo(const CodeCase& c, std::ostream* out)
{
    *out << c.name;
}

class WholeCodes : public test::CVirtualClockTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(WholeCodes, AnswerWithTheCodeAndThrowNothing)
{
    const CodeCase& c = GetParam();
    // A new pair is built for each interface, so a row that closes its channel or changes a
    // setting leaves nothing behind for the second round.
    for (const bool freshApi : {false, true}) {
        test::PairConfig config = test::WholeConfig(c.type, freshApi);
        // Has to be set before the pair is constructed from the configuration.
        config.enableRTCP = c.enableRTCP;
        CSessionPair pair(config);
        ASSERT_NE(pair.A().channel, nullptr);
        // Starts as a failure, so a call that throws before it can assign does not leave a code
        // that looks like success.
        Result result = QRTP_ERR_FAILED;
        EXPECT_NO_THROW(result = c.call(pair.A())) << (freshApi ? "newer interface" : "older interface");
        // The newer interface falls back to the common code unless the row gives one of its own.
        // In the table only SessionBandwidthNeverSet does.
        EXPECT_EQ(result, freshApi ? c.expectedNewer.value_or(c.expected) : c.expected)
            << std::hex << "0x" << result << (freshApi ? ", newer" : ", older") << " interface";
    }
}

// Row names become test names, so each must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, WholeCodes, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Separates two kinds of refusal: a null pointer or a wrong size is an invalid parameter, while an
// option that cannot be set or read here is not supported even when pointer and size are right.
TEST(WholeLibraryCodes, OptionsAndTheFactoryRefuseWhatTheyCannotTake)
{
    const uint32_t word = 1;
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_1, nullptr, 4), QRTP_ERR_INVALID_PARAM);
    // The value takes 4 bytes, so sizes of 2 and 0 are both refused although the pointer is valid.
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_1, &word, 2), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_3, &word, 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(QRTPSetOption(AS_OVER_VIDEO_PIPELINE, &word, 4), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QRTPSetOption(static_cast<QRTPOption>(15), &word, 4), QRTP_ERR_NOT_SUPPORTED);
    uint32_t value = 0;
    // Too small on purpose for the second read below. The first one fails on its null pointer as
    // well.
    uint32_t size = 2;
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_1, nullptr, &size), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_1, &value, &size), QRTP_ERR_INVALID_PARAM);
    // Back to 4 bytes, so that the next refusal can only come from the option.
    size = sizeof value;
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_4, &value, &size), QRTP_ERR_NOT_SUPPORTED);
    for (const bool freshApi : {false, true}) {
        // One value is the enum's own unknown type and the other is a cast number that must be
        // refused in the same way. On both interfaces the factory answers with a null pointer.
        for (const auto type : {QRTP_SESSION_UNKNOWN, static_cast<QRTPSessionType>(6)}) {
            QRTPSessionParams params;
            params.sessionType = type;
            EXPECT_EQ(QRTPCreateRTPSessionClient(params, freshApi), nullptr);
        }
    }
}

} // namespace
} // namespace qrtp
