/*
 * Pins the wire bytes, the decoding limits and the log text of the announce message and its
 * acknowledgement. Most tests fill a message through its setters or build hex by hand, pass it
 * through `EncodeMessage` or `DecodeMessage`, and compare bytes, getters or `ToString`. The body
 * layout depends on the version, so a version is set before encoding, and hand-built hex carries
 * it in the low nibble of its sixth byte.
 */
#include "simulcast/announce_message.h"
#include "simulcast_test_support.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::Bytes;
using test::DecodeMessage;
using test::EncodeMessage;
using test::FromHex;
using test::ToHex;

// Sets 3 subsessions and 5 live sources; the bodies expected from it below hold 3 in the
// live-source field.
CSubsessionChannelAnnounceMsg SampleAnnounce(uint8_t version)
{
    CSubsessionChannelAnnounceMsg announce;
    announce.SetVersion(version);
    announce.SetSequence(1);
    announce.SetRequestSeq(7);
    announce.SetAvailableSubsessions(3);
    announce.SetMaxAdjs(2);
    announce.SetAck(true);
    announce.SetLiveSourcesAvailable(5);
    return announce;
}

TEST(AnnounceMessage, BodiesHaveTheBytesOfTheirVersions)
{
    // After the 8 header bytes come the request sequence 0007, the subsession count 03 and the
    // byte 21, which packs 2 adjacencies in the high nibble and the ack in the low one. Version 4
    // adds a word that versions 1 and 3 leave out.
    auto v4 = SampleAnnounce(4);
    EXPECT_EQ(ToHex(EncodeMessage(v4)), "4d53545200240001"
                                        "0007"
                                        "03"
                                        "21"
                                        "03000000");
    auto v1 = SampleAnnounce(1);
    EXPECT_EQ(ToHex(EncodeMessage(v1)), "4d53545200210001"
                                        "0007"
                                        "03"
                                        "21");
    // Version 3 is sent as version 1 is.
    auto v3 = SampleAnnounce(3);
    EXPECT_EQ(ToHex(EncodeMessage(v3)), "4d53545200230001"
                                        "0007"
                                        "03"
                                        "21");
    auto v5 = SampleAnnounce(5);
    // Version 5 has its own layout: source count 02, ack 01, two 16-bit counts, then a word per
    // source with the view in its first byte. The length is 8 + 8 + 2 * 4 = 24.
    v5.SetSecondarySources(2, {{{REQUEST_VIEW_SPEAKER, 4}, {REQUEST_VIEW_STEREOSCOPIC, 1}}});
    EXPECT_EQ(v5.GetLength(), 24);
    EXPECT_EQ(ToHex(EncodeMessage(v5)), "4d53545200250001"
                                        "0007020100030003"
                                        "01000004"
                                        "02000001");
}

TEST(AnnounceMessage, CountsTravelModulo256BeforeVersion5)
{
    auto announce = SampleAnnounce(4);
    // The count has one byte here: 300 - 256 = 44, which is 2c.
    announce.SetAvailableSubsessions(300);
    announce.SetLiveSourcesAvailable(300);
    EXPECT_EQ(ToHex(EncodeMessage(announce)), "4d53545200240001"
                                              "0007"
                                              "2c"
                                              "21"
                                              "2c000000");
}

TEST(AnnounceMessage, InvalidRequestsRoundTrip)
{
    auto announce = SampleAnnounce(4);
    announce.InvalidRequests() = {{9, 3, false, 0}, {10, 4, true, 0x01020304}};
    const Bytes bytes = EncodeMessage(announce);
    // 32 hex digits skip the header and the fixed body. An entry takes 4 bytes: id, zero, a flag
    // and the error. When the flag is 1 a four-byte csi follows, so the second entry takes 8.
    EXPECT_EQ(ToHex(bytes).substr(32), "09000003"
                                       "0a000104"
                                       "01020304");

    CSubsessionChannelAnnounceMsg decoded;
    ASSERT_EQ(DecodeMessage(decoded, bytes), QRTP_ERR_NOERR);
    EXPECT_EQ(decoded.InvalidRequests(), announce.InvalidRequests());
    EXPECT_EQ(decoded.GetRequestSeq(), 7);
    EXPECT_EQ(decoded.GetMaxAdjs(), 2);
    EXPECT_TRUE(decoded.GetAck());
    EXPECT_EQ(decoded.GetLiveSourcesAvailable(), 3);
    EXPECT_EQ(decoded.ToString(), "SCA: seq=1, scrSeq=7, availableSubsessions=3, maxAdjs=2, ack=1, "
                                  "liveSourcesAvailable=3, invalidReq=2, version=4: [(vid=9, error=3), (vid=10, "
                                  "csi=16909060, error=4)]");
}

TEST(AnnounceMessage, DecodeRefusesBrokenInvalidRequestLists)
{
    const std::string header = "4d53545200240001"
                               "0007"
                               "03"
                               "21"
                               "03000000";
    // In turn: the flag promises a csi that is absent, the entry stops after 3 of its 4 bytes, and
    // the csi has 1 byte of 4.
    const char* refused[] = {"0a000104", "0a0001", "0a00010401"};
    for (const char* tail : refused) {
        CSubsessionChannelAnnounceMsg decoded;
        EXPECT_EQ(DecodeMessage(decoded, FromHex(header + tail)), QRTP_ERR_FAILED) << tail;
    }
}

TEST(AnnounceMessage, Version5KeepsEightSecondarySourcesAndTheLowNibbleOfTheView)
{
    std::string hex = "4d53545200250001"
                      "0007"
                      "0900"
                      "0003"
                      "0002";
    // The view byte 13 must decode to 3, its low nibble. With the loop below nine words follow, as
    // the count 09 says; the ninth is accepted but not stored.
    hex += "13000004";
    for (int i = 1; i < 9; ++i)
        hex += "01000001";
    CSubsessionChannelAnnounceMsg decoded;
    ASSERT_EQ(DecodeMessage(decoded, FromHex(hex)), QRTP_ERR_NOERR);
    EXPECT_EQ(decoded.GetSecondarySourceCount(), 8);
    EXPECT_EQ(decoded.GetSecondarySources()[0].view, 3);
    EXPECT_EQ(decoded.GetSecondarySources()[0].count, 4);
    EXPECT_FALSE(decoded.GetAck());
    EXPECT_EQ(decoded.GetLiveSourcesAvailable(), 2);

    // Two sources are announced and one word follows. A count above eight is tolerated, a missing
    // word is not.
    CSubsessionChannelAnnounceMsg truncated;
    EXPECT_EQ(DecodeMessage(truncated, FromHex("4d53545200250001"
                                               "0007"
                                               "0200"
                                               "0003"
                                               "0002"
                                               "01000004")),
              QRTP_ERR_FAILED);
}

TEST(AnnounceMessage, Version5TracesEachSecondarySourceBeyondTheEighth)
{
    std::string hex = "4d53545200250001"
                      "0007"
                      "0a00"
                      "0003"
                      "0002";
    for (int i = 0; i < 10; ++i)
        hex += "01000001";
    const test::CTraceCapture trace;
    CSubsessionChannelAnnounceMsg decoded;
    ASSERT_EQ(DecodeMessage(decoded, FromHex(hex)), QRTP_ERR_NOERR);
    EXPECT_EQ(decoded.GetSecondarySourceCount(), 8);
    // Ten sources are announced and eight kept, so the ninth and the tenth leave one trace each.
    EXPECT_EQ(trace.Count("qrtp::CSubsessionChannelAnnounceMsg::Decode, secondarySourcesCounts=10"), 2U);
}

TEST(AnnounceMessage, MoreThanEightSecondarySourcesAreCutToEight)
{
    CSubsessionChannelAnnounceMsg announce;
    announce.SetVersion(5);
    announce.SetSecondarySources(20, {});
    EXPECT_EQ(announce.GetSecondarySourceCount(), 8);
    // The length follows the cut count: 16 + 32 = 48, not the 96 that 20 sources would take.
    EXPECT_EQ(announce.GetLength(), 16 + 8 * 4);
    EXPECT_NE(announce.ToString().find(" uAvaiableSSCounts:8["), std::string::npos);
}

TEST(AnnounceMessage, Version5TextListsTheSecondarySources)
{
    auto announce = SampleAnnounce(5);
    EXPECT_TRUE(announce.ToString().ends_with(" uAvaiableSSCounts:0[]"));
    // The view value 7 is printed as errorView. The label's spelling is part of the expected text.
    announce.SetSecondarySources(2, {{{REQUEST_VIEW_SPEAKER, 4}, {static_cast<RequestViewType>(7), 1}}});
    EXPECT_TRUE(announce.ToString().ends_with(" uAvaiableSSCounts:2[speakerView:4 errorView:1 ]"));
}

TEST(AnnounceMessage, AckIsTheHeaderWithTheAnnouncedSequence)
{
    CSubsessionChannelAnnounceAckMsg ack;
    ack.SetSequence(0xABCD);
    // An acknowledgement has no body. In 0034 the 3 is the message type and the 4 the version,
    // which the test never sets.
    EXPECT_EQ(ToHex(EncodeMessage(ack)), "4d5354520034abcd");
    EXPECT_EQ(ack.ToString(), "SCA-Ack: seq=43981, version=4");
}

} // namespace
} // namespace qrtp
