/*
 * Exercises RTP header extensions from their byte codecs up to decoding them out of packets. Build
 * and Parse call single codecs on small buffers. The offer tests ask CBuiltinRTPHeaderExtManager
 * which URIs a session type proposes, and the registry tests bind such URIs to ids in
 * CRTPHeaderExtManager. The DecoderFixture tests use a registry to find an element by its id and
 * hand it to the parser. Many tests count trace lines, so a CTraceCapture has to exist before the
 * call it watches.
 */
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_decoders.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "support/bytes.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

/// Runs a builder over a buffer that starts full of 0xFF, with `room` bytes of room.
template <class Value>
std::string Build(RTPHeaderExtBuilder builder, uint32_t type, const Value& value, uint8_t room = 16)
{
    // The 0xFF fill makes a byte that the builder counts but does not write visible in the result.
    // The length goes in as the room and comes out as the bytes used; room must not exceed the 16
    // bytes behind it.
    Bytes data(16, 0xFF);
    uint8_t length = room;
    const Result result = builder(type, &value, data.data(), &length);
    return result == QRTP_ERR_NOERR ? ToHex({data.data(), length}) : "error " + std::to_string(result);
}

template <class Value>
Value Parse(RTPHeaderExtParser parser, uint32_t type, const Bytes& data, Result expected = QRTP_ERR_NOERR)
{
    Value value{};
    // The value is returned even when the parser refuses, so a test can also look at what a
    // refused element left in it.
    EXPECT_EQ(parser(type, &value, data.data(), static_cast<uint8_t>(data.size())), expected);
    return value;
}

TEST(RTPExtensionCodecs, WriteTheTransmissionOffsetAsSignAndMagnitude)
{
    // The top bit means "not positive" and the rest is the size of the number, so zero is written
    // as 800000 and -1 as 800001, not ffffff. The lowest int32_t has a magnitude of 0x80000000,
    // whose low bits are all zero, so it ends up looking like 0.
    EXPECT_EQ(Build(RTPHeaderExtTOffsetBuilder, RTPEXT_TOffset, int32_t{0}), "800000");
    EXPECT_EQ(Build(RTPHeaderExtTOffsetBuilder, RTPEXT_TOffset, int32_t{-1}), "800001");
    EXPECT_EQ(Build(RTPHeaderExtTOffsetBuilder, RTPEXT_TOffset, int32_t{1}), "000001");
    EXPECT_EQ(Build(RTPHeaderExtTOffsetBuilder, RTPEXT_TOffset, int32_t{0x123456}), "123456");
    EXPECT_EQ(Build(RTPHeaderExtTOffsetBuilder, RTPEXT_TOffset, std::numeric_limits<int32_t>::min()), "800000");
    EXPECT_EQ(Parse<int32_t>(RTPHeaderExtTOffsetParser, RTPEXT_TOffset, FromHex("800000")), 0);
    EXPECT_EQ(Parse<int32_t>(RTPHeaderExtTOffsetParser, RTPEXT_TOffset, FromHex("800001")), -1);
    EXPECT_EQ(Parse<int32_t>(RTPHeaderExtTOffsetParser, RTPEXT_TOffset, FromHex("7fffff")), 0x7FFFFF);
    Parse<int32_t>(RTPHeaderExtTOffsetParser, RTPEXT_TOffset, FromHex("8000"), QRTP_ERR_INVALID_PARAM);
}

TEST(RTPExtensionCodecs, WriteFixedFieldsBigEndian)
{
    // Only 24 bits are sent, so the top byte 0x12 is lost and cannot be read back.
    EXPECT_EQ(Build(RTPHeaderExtAbsSendTimeBuilder, RTPEXT_AbsSendTime, uint32_t{0x12345678}), "345678");
    EXPECT_EQ(Parse<uint32_t>(RTPHeaderExtAbsSendTimeParser, RTPEXT_AbsSendTime, FromHex("345678")), 0x345678u);
    EXPECT_EQ(Build(RTPHeaderExtTWCCBuilder, RTPEXT_TWCC, uint16_t{0xBEEF}), "beef");
    EXPECT_EQ(Build(RTPHeaderExtNTP64Builder, RTPEXT_NTP64, NTPTimestamp{1, 2}), "0000000100000002");
    EXPECT_EQ(Build(RTPHeaderExtTimestamp100usBuilder, RTPEXT_Timestamp100us,
                    RTPHeaderExtTimestamp100usInfo{0x0102, 0x03040506}),
              "00010203040506");
    // The first of the seven bytes is written as zero and ignored on reading, so ff in its place
    // changes nothing.
    const auto time = Parse<RTPHeaderExtTimestamp100usInfo>(RTPHeaderExtTimestamp100usParser, RTPEXT_Timestamp100us,
                                                            FromHex("ff010203040506"));
    EXPECT_EQ(time.sequenceNumber, 0x0102);
    EXPECT_EQ(time.timestamp, 0x03040506u);
    // The flag takes the top bit and the level the other seven, so a level of 0xFF is cut to 0x7F
    // and cannot reach the flag.
    EXPECT_EQ(Build(RTPHeaderExtAudioLevelBuilder, RTPEXT_AudioLevel, RTPHeaderExtAudioLevelInfo{1, 0xFF}), "ff");
    EXPECT_EQ(Build(RTPHeaderExtAudioLevelBuilder, RTPEXT_AudioLevel, RTPHeaderExtAudioLevelInfo{0, 30}), "1e");
    // The share type has four bits above the annotation bit: 0x15 is cut to 5, and 5 * 2 + 1 gives
    // 0x0b.
    EXPECT_EQ(Build(RTPHeaderExtNamedMediaGroupListBuilder, RTPEXT_NamedMediaGroupList,
                    RTPHeaderExtNamedMediaGroupListInfo{3, 0x15, 1}),
              "030b");
    const auto list = Parse<RTPHeaderExtNamedMediaGroupListInfo>(RTPHeaderExtNamedMediaGroupListParser,
                                                                 RTPEXT_NamedMediaGroupList, FromHex("03ff"));
    EXPECT_EQ(list.shareType, 15);
    EXPECT_EQ(list.annotation, 1);
    const RTPHeaderExtAbsCaptureTimeInfo capture{0x0102030405060708, -2};
    EXPECT_EQ(Build(RTPHeaderExtAbsCaptureTimeBuilder, RTPEXT_AbsCaptureTime, capture),
              "0102030405060708fffffffffffffffe");
}

TEST(RTPExtensionCodecs, SplitsTheFrameMarkingByte)
{
    // 0xa5 is 1 0 1 00 101 in binary: three single flags, two bits for discardableAndBase and
    // three for the temporal layer. The builder's 0 1 0 11 010 gives 0x5a in the same way.
    const auto marking =
        Parse<RTPHeaderExtFrameMarkingInfo>(RTPHeaderExtFrameMarkingParser, RTPEXT_FrameMarking, FromHex("a5"));
    EXPECT_EQ(marking.startOfFrame, 1);
    EXPECT_EQ(marking.endOfFrame, 0);
    EXPECT_EQ(marking.independent, 1);
    EXPECT_EQ(marking.discardableAndBase, 0);
    EXPECT_EQ(marking.temporalLayerId, 5);
    EXPECT_EQ(Build(RTPHeaderExtFrameMarkingBuilder, RTPEXT_FrameMarking, RTPHeaderExtFrameMarkingInfo{0, 1, 0, 3, 2}),
              "5a");
}

TEST(RTPExtensionCodecs, ConvertTheExperimentalCaptureTimeFromMilliseconds)
{
    const auto build = [](int64_t capture, int64_t offset) {
        return Build(RTPHeaderExtAbsCaptureTimeExpBuilder, RTPEXT_AbsCaptureTimeExperimental,
                     RTPHeaderExtAbsCaptureTimeExpInfo{capture, offset});
    };
    // Milliseconds become seconds in 32.32 fixed point, so 1000 is 1 in the upper word. A negative
    // capture time is raised to 0, while the offset is signed and may stay below zero.
    EXPECT_EQ(build(1000, -1000), "0000000100000000ffffffff00000000");
    EXPECT_EQ(build(-5, 0), "00000000000000000000000000000000");
    // Values too large for 32 bits of seconds stop at the end of the range instead of wrapping:
    // the unsigned maximum for the time and the signed minimum for the offset.
    EXPECT_EQ(build(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()),
              "ffffffffffffffff8000000000000000");
    // One millisecond is 2^32 / 1000, about 4294967.3, and goes out as 0x00418937.
    EXPECT_EQ(build(1, 0), "00000000004189370000000000000000");

    for (const uint32_t type : {RTPEXT_AbsCaptureTime, RTPEXT_AbsCaptureTimeExperimental}) {
        const auto parsed = Parse<RTPHeaderExtAbsCaptureTimeExpInfo>(RTPHeaderExtAbsCaptureTimeExpParser, type,
                                                                     FromHex("0000000100000000ffffffff00000000"));
        EXPECT_EQ(parsed.absCaptime, 1000);
        EXPECT_EQ(parsed.offset, -1000);
    }
    // The 8-byte form of the capture time alone is refused.
    Parse<RTPHeaderExtAbsCaptureTimeExpInfo>(RTPHeaderExtAbsCaptureTimeExpParser, RTPEXT_AbsCaptureTime,
                                             FromHex("0000000100000000"), QRTP_ERR_INVALID_PARAM);
}

TEST(RTPExtensionCodecs, WriteCSSyncWithItsOptionalFields)
{
    ColocatedSourceSyncInfo sync;
    // A record that is not marked valid is refused, whatever its other fields hold.
    EXPECT_EQ(Build(RTPHeaderExtCSSyncBuilder, RTPEXT_CSSync, sync), "error 17170441");
    sync.valid = true;
    sync.groupId = 5;
    sync.leader = true;
    sync.audioQuality = 9;
    // Group 5 with the leader flag gives 5 * 2 + 1 = 0x0b, and quality 9 gives 9 * 2 = 0x12.
    EXPECT_EQ(Build(RTPHeaderExtCSSyncBuilder, RTPEXT_CSSync, sync), "030b12");
    sync.wallClockSet = true;
    sync.tokenSequence = 1;
    sync.timeSinceRecv4ms = 2;
    sync.hasExtraData = true;
    sync.extraData = 0x01020304;
    // The two optional parts turn the first byte from 03 into 0f and add 2 and 4 bytes. The extra
    // data goes out lowest byte first, unlike the big-endian fields of the other codecs. All nine
    // bytes must fit, so a room of 8 is an error and not a shorter element.
    EXPECT_EQ(Build(RTPHeaderExtCSSyncBuilder, RTPEXT_CSSync, sync), "0f0b12010204030201");
    EXPECT_EQ(Build(RTPHeaderExtCSSyncBuilder, RTPEXT_CSSync, sync, 8), "error 17170441");

    EXPECT_EQ(Parse<ColocatedSourceSyncInfo>(RTPHeaderExtCSSyncParser, RTPEXT_CSSync, FromHex("0f0b12010204030201")),
              sync);
    // Both low bits of the first byte have to be set, so 02 and 01 are refused. The third element
    // announces both optional parts, which need 9 bytes, but has only 7.
    for (const char* hex : {"020b12", "010b12", "0f0b1201020403"}) {
        const auto refused = Parse<ColocatedSourceSyncInfo>(RTPHeaderExtCSSyncParser, RTPEXT_CSSync, FromHex(hex),
                                                            QRTP_ERR_INVALID_PARAM);
        EXPECT_FALSE(refused.valid) << hex;
    }
}

TEST(RTPExtensionCodecs, WriteVidsAsTheRoomAllows)
{
    uint8_t vids[] = {4, 5, 6};
    EXPECT_EQ(Build(RTPHeaderExtVidBuilder, RTPEXT_VID, RTPHeaderExtVidInfo{vids, 3}), "040506");
    // Unlike the other codecs, this one shortens its output to the room and still succeeds.
    EXPECT_EQ(Build(RTPHeaderExtVidBuilder, RTPEXT_VID, RTPHeaderExtVidInfo{vids, 3}, 2), "0405");
    {
        const test::CTraceCapture trace;
        uint8_t twice[] = {4, 4};
        // A repeated id is reported through the assertion trace, but the element is built all the
        // same.
        EXPECT_EQ(Build(RTPHeaderExtVidBuilder, RTPEXT_VID, RTPHeaderExtVidInfo{twice, 2}), "0404");
        EXPECT_EQ(trace.Lines("QRTP_ASSERT failed: !CheckVIDDup(vidInfo->vidArray, vidInfo->vidCount)").size(), 1u);
    }

    uint8_t received[2] = {};
    // On input vidCount is the capacity of the array, so the third id on the wire is dropped. On
    // return it is the number of ids stored.
    RTPHeaderExtVidInfo info{received, 2};
    ASSERT_EQ(RTPHeaderExtVidParser(RTPEXT_VID, &info, FromHex("010203").data(), 3), QRTP_ERR_NOERR);
    EXPECT_EQ(info.vidCount, 2);
    EXPECT_EQ(ToHex(received), "0102");
    // An element of zero bytes succeeds, but it clears the array pointer too. A caller that reuses
    // the record must set pointer and capacity again before the next parse.
    ASSERT_EQ(RTPHeaderExtVidParser(RTPEXT_VID, &info, FromHex("01").data(), 0), QRTP_ERR_NOERR);
    EXPECT_EQ(info.vidArray, nullptr);
    EXPECT_EQ(info.vidCount, 0);
}

TEST(RTPExtensionCodecs, RefuseTooLittleRoomAndAnotherType)
{
    struct Case {
        uint32_t type;
        RTPHeaderExtBuilder builder;
    };
    const Case cases[] = {
        {RTPEXT_VID, RTPHeaderExtVidBuilder},
        {RTPEXT_AudioLevel, RTPHeaderExtAudioLevelBuilder},
        {RTPEXT_FrameMarking, RTPHeaderExtFrameMarkingBuilder},
        {RTPEXT_TOffset, RTPHeaderExtTOffsetBuilder},
        {RTPEXT_Timestamp100us, RTPHeaderExtTimestamp100usBuilder},
        {RTPEXT_NamedMediaGroup, RTPHeaderExtNamedMediaGroupBuilder},
        {RTPEXT_Priority, RTPHeaderExtPriorityBuilder},
        {RTPEXT_NTP64, RTPHeaderExtNTP64Builder},
        {RTPEXT_CSSync, RTPHeaderExtCSSyncBuilder},
        {RTPEXT_CVO, RTPHeaderExtCVOBuilder},
        {RTPEXT_AbsCaptureTime, RTPHeaderExtAbsCaptureTimeBuilder},
        {RTPEXT_AbsCaptureTimeExperimental, RTPHeaderExtAbsCaptureTimeExpBuilder},
        {RTPEXT_NamedMediaGroupList, RTPHeaderExtNamedMediaGroupListBuilder},
        {RTPEXT_TWCC, RTPHeaderExtTWCCBuilder},
        {RTPEXT_AbsSendTime, RTPHeaderExtAbsSendTimeBuilder},
    };
    // Large enough for any record.
    uint64_t record[4] = {};
    uint8_t data[16] = {};
    // A refusal sets the length to 0, so the room has to be restored before each further call;
    // otherwise the next refusal would be for lack of room and prove nothing about the type or the
    // record.
    for (const Case& c : cases) {
        uint8_t length = 0;
        EXPECT_EQ(c.builder(c.type, record, data, &length), QRTP_ERR_INVALID_PARAM) << c.type;
        EXPECT_EQ(length, 0) << c.type;
        length = 16;
        EXPECT_EQ(c.builder(c.type + 100, record, data, &length), QRTP_ERR_INVALID_PARAM) << c.type;
        EXPECT_EQ(length, 0) << c.type;
        length = 16;
        EXPECT_EQ(c.builder(c.type, nullptr, data, &length), QRTP_ERR_INVALID_PARAM) << c.type;
    }

    const test::CTraceCapture trace;
    uint8_t length = 16;
    // The AV1 descriptor has a place in the type numbers but no codec: building and parsing both
    // report that it is not supported, and building still sets the length to 0.
    EXPECT_EQ(RTPHeaderExtAV1DescBuilder(RTPEXT_AV1, record, data, &length), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(RTPHeaderExtAV1DescParser(RTPEXT_AV1, record, data, 1), QRTP_ERR_NOT_SUPPORTED);
    // The type number follows the words at once.
    EXPECT_EQ(trace.Texts("RTPHeaderExtAV1DescParser"),
              std::vector<std::string>{"RTPHeaderExtAV1DescParser is not implemented7"});
    EXPECT_TRUE(trace.Contains(kTraceWarning, "RTPHeaderExtAV1DescParser"));
    EXPECT_EQ(RTPHEADEREXTPlaceholder(RTPEXT_AV1, record, data, 1), QRTP_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(trace.Lines("RTPHEADEREXTPlaceholder: Should NOT be called!!!").size(), 1u);
}

std::vector<std::string> Offer(CBuiltinRTPHeaderExtManager& offers, QRTPSessionType sessionType)
{
    std::vector<std::string> uris;
    // The URIs are collected in the order of the calls, and the expected lists rely on that order
    // being ascending by type number.
    EXPECT_EQ(offers.ForEachEnabledExtension(sessionType, [&](const char* uri) { uris.emplace_back(uri); }), 0);
    return uris;
}

// Turns type numbers into the URIs of the given table, so the tests can list plain numbers. The
// table matters, because audio and video name the same number separately and some numbers are
// valid for one of them only.
std::vector<std::string> Rows(const std::vector<uint32_t>& types, const char* (*table)(uint32_t))
{
    std::vector<std::string> uris;
    for (const uint32_t type : types)
        uris.emplace_back(table(type));
    return uris;
}

TEST(RTPExtensionOffers, StartWithTheDefaultsOfEachMedia)
{
    CBuiltinRTPHeaderExtManager offers;
    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO), Rows({0, 1, 2, 3, 4, 8}, GetAudioRTPHeaderExtName));
    EXPECT_EQ(Offer(offers, QRTP_SESSION_VIDEO), Rows({0, 1, 2, 3, 6, 7, 8, 10}, GetVideoRTPHeaderExtName));
    EXPECT_EQ(Offer(offers, QRTP_SESSION_SCREEN_SHARE), Offer(offers, QRTP_SESSION_VIDEO));
    // Game state sessions take their names from the audio table but start with fewer types than
    // audio does.
    EXPECT_EQ(Offer(offers, QRTP_SESSION_GAMESTATE), Rows({0, 2, 3}, GetAudioRTPHeaderExtName));

    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO)[0], "http://rtp-hdrext.qrtp.example/virtualid");
    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO)[1], "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO)[5],
              "https://webrtc.googlesource.com/src/+/refs/heads/main/docs/native-code/rtp-hdrext/abs-capture-time");
    EXPECT_EQ(std::string(GetVideoRTPHeaderExtName(RTPEXT_TWCC)),
              "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    // A number that is in range but has no meaning for audio gives the invalid name without an
    // assertion. The number 13 is past the last type, so it also traces one.
    EXPECT_EQ(std::string(GetAudioRTPHeaderExtName(RTPEXT_AV1)), kInvalidRTPHeaderExtension);

    const test::CTraceCapture trace;
    EXPECT_EQ(std::string(GetAudioRTPHeaderExtName(13)), kInvalidRTPHeaderExtension);
    EXPECT_EQ(trace.Lines("QRTP_ASSERT failed: type < RTPEXT_MaxCount").size(), 1u);
}

TEST(RTPExtensionOffers, GrowThroughTheSwitchesAndTheTypesTurnedOn)
{
    CBuiltinRTPHeaderExtManager offers;
    offers.EnableTransportWide(true);
    EXPECT_EQ(Offer(offers, QRTP_SESSION_GAMESTATE), Rows({0, 2, 3, 11, 12}, GetAudioRTPHeaderExtName));
    // This switch only adds: turning it off leaves types 11 and 12 in the offers.
    offers.EnableTransportWide(false);
    EXPECT_EQ(Offer(offers, QRTP_SESSION_GAMESTATE), Rows({0, 2, 3, 11, 12}, GetAudioRTPHeaderExtName));

    offers.EnableAbsCaptureTimeExperimental(true);
    offers.EnableCSSync(true);
    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO_SLIDE),
              Rows({0, 1, 2, 3, 4, 6, 8, 9, 11, 12}, GetAudioRTPHeaderExtName));
    // The CSSync switch, in contrast, takes its type 6 out of the audio offers again.
    offers.EnableCSSync(false);
    EXPECT_EQ(Offer(offers, QRTP_SESSION_AUDIO), Rows({0, 1, 2, 3, 4, 8, 9, 11, 12}, GetAudioRTPHeaderExtName));

    // The entries not listed are zero. A count of 14 is refused as a whole because only 13 types
    // exist, while a bad type within an allowed count is traced and skipped, and the good ones
    // still take effect.
    const RTPExtensionType types[14] = {RTPEXT_NTP64, static_cast<RTPExtensionType>(13)};
    EXPECT_EQ(offers.TurnOnRTPHeaderExtensions(QRTP_SESSION_VIDEO, types, 14), QRTP_ERR_INVALID_PARAM);
    {
        const test::CTraceCapture trace;
        EXPECT_EQ(offers.TurnOnRTPHeaderExtensions(QRTP_SESSION_VIDEO, types, 2), QRTP_ERR_NOERR);
        EXPECT_EQ(trace
                      .Lines("TurnOnRTPHeaderExtensions: Invalid extension type, sessionType=3, extCount=2, "
                             "extType=13")
                      .size(),
                  1u);
        EXPECT_EQ(trace
                      .Lines("TurnOnRTPHeaderExtensions: sessionType=3, audio extType=5, extName=urn:ietf:params:"
                             "rtp-hdrext:ntp-64")
                      .size(),
                  1u);
    }
    // Bits 0 to 3 and 5 to 12 are set: the video defaults 0 to 3, 6 to 8 and 10, then 9, 11 and 12
    // from the switches and 5 from the call above. Bit 6 is still there because turning CSSync off
    // did not touch video.
    EXPECT_EQ(offers.GetMask(QRTP_SESSION_VIDEO), 0b1111111101111u);
    // An empty list is not a call without effect: it clears the mask.
    EXPECT_EQ(offers.TurnOnRTPHeaderExtensions(QRTP_SESSION_VIDEO, types, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(offers.GetMask(QRTP_SESSION_VIDEO), 0u);
    EXPECT_EQ(offers.ForEachEnabledExtension(QRTP_SESSION_VIDEO, nullptr), QRTP_ERR_INVALID_PARAM);
}

TEST(RTPExtensionRegistry, RegistersByTheUriOfItsMedia)
{
    CRTPHeaderExtManager video(true, true);
    CRTPHeaderExtManager audio(false, true);
    EXPECT_EQ(video.RegisterExt("urn:3gpp:video-orientation", 4), QRTP_ERR_NOERR);
    EXPECT_EQ(video.GetExtId(RTPEXT_CVO), 4);
    ASSERT_NE(video.GetExtHandler(RTPEXT_CVO), nullptr);
    EXPECT_EQ(video.GetExtHandler(RTPEXT_CVO)->build, &RTPHeaderExtCVOBuilder);
    // A registered handler may lack one direction, so its parser has to be tested for null before
    // it is called.
    EXPECT_EQ(video.GetExtHandler(RTPEXT_CVO)->parse, nullptr);
    EXPECT_EQ(audio.RegisterExt("urn:3gpp:video-orientation", 4), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(audio.RegisterExt(kInvalidRTPHeaderExtension, 4), QRTP_ERR_INVALID_PARAM);
    // Id 15 is reserved in the one-byte header form of RTP extensions, which leaves 1 to 14 for
    // elements.
    EXPECT_EQ(audio.RegisterExt(GetAudioRTPHeaderExtName(RTPEXT_TOffset), 15), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(audio.RegisterExt(nullptr, 1), QRTP_ERR_INVALID_PARAM);
    // The refused calls above must leave no handler behind.
    EXPECT_EQ(audio.GetExtHandler(RTPEXT_TOffset), nullptr);

    ASSERT_EQ(audio.RegisterExt(GetAudioRTPHeaderExtName(RTPEXT_TOffset), 2), QRTP_ERR_NOERR);
    EXPECT_EQ(audio.GetExtensionBlockLength(), 8u);
    ASSERT_EQ(audio.RegisterExt(GetAudioRTPHeaderExtName(RTPEXT_Timestamp100us), 3), QRTP_ERR_NOERR);
    EXPECT_EQ(audio.GetExtensionBlockLength(), 12u);
    ASSERT_EQ(audio.RegisterExt(RTPEXT_AbsCaptureTime, 8), QRTP_ERR_NOERR);
    EXPECT_EQ(audio.GetStoredExtensionBlockLength(), 32u);
    // Id 0 takes a registration back, and the block length returns to what it was before.
    ASSERT_EQ(audio.RegisterExt(RTPEXT_AbsCaptureTime, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(audio.GetExtId(RTPEXT_AbsCaptureTime), 0);
    EXPECT_EQ(audio.GetExtensionBlockLength(), 12u);

    EXPECT_FALSE(audio.IsAbsCaptureTimeExperimental());
    // Registering the experimental type sets this flag even with id 0, which gives the type no
    // place in a packet.
    ASSERT_EQ(audio.RegisterExt(RTPEXT_AbsCaptureTimeExperimental, 0), QRTP_ERR_NOERR);
    EXPECT_TRUE(audio.IsAbsCaptureTimeExperimental());

    const test::CTraceCapture trace;
    // Valid types run from 0 to 12. The two getters answer an unknown type with null and 0, and
    // just the registration traces this message.
    EXPECT_EQ(audio.RegisterExt(13, 1), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(audio.GetExtHandler(13), nullptr);
    EXPECT_EQ(audio.GetExtId(13), 0);
    EXPECT_EQ(trace.Lines("CRTPHeaderExtManager::RegisterExt: Invalid extension, extType=13, N=13 [this=").size(), 1u);
    EXPECT_EQ(CRTPHeaderExtManager::GetExtensionTypeCount(), 13u);
}

// The engine may register from two threads at once; the length that payload budgets rest on is then of both.
TEST(RTPExtensionRegistry, StoresTheBlockLengthOfRegistrationsMadeAtOnce)
{
    constexpr int kRounds = 20000;
    // The first type is read first when the length is worked out, the other last: the widest window.
    constexpr std::array<uint32_t, 2> kTypes = {RTPEXT_AbsSendTime, RTPEXT_VID};
    constexpr std::array<uint8_t, 2> kIds = {1, 2};
    CRTPHeaderExtManager manager(true, true);
    std::atomic<int> stale{0};
    // The barrier runs this once per round, after both threads have registered and while both
    // still wait. Nothing can change the manager between the two reads, so a difference means that
    // a stale length was stored and not that a registration was under way.
    std::barrier roundEnd(2, [&]() noexcept {
        if (manager.GetStoredExtensionBlockLength() != manager.GetExtensionBlockLength())
            stale.fetch_add(1);
    });
    const auto registerInTurn = [&](size_t index) {
        for (int round = 0; round < kRounds; ++round) {
            // Even rounds register the type and odd rounds take it back, so the correct length
            // changes in every round and an old value cannot pass by chance.
            manager.RegisterExt(kTypes[index], round % 2 == 0 ? kIds[index] : 0);
            roundEnd.arrive_and_wait();
        }
    };
    std::thread other(registerInTurn, 1);
    // The test's own thread is the second party of the barrier; without it the other thread would
    // wait forever.
    registerInTurn(0);
    other.join();
    EXPECT_EQ(stale.load(), 0);
}

TEST(RTPExtensionRegistry, TakesItsHostsFromTheSetting)
{
    const RTPExtensionUriHosts defaults = GetRTPExtensionUriHosts();
    RTPExtensionUriHosts hosts = defaults;
    hosts.library = "ext.example.net";
    hosts.transportWide = "tw.example.net";
    // The hosts are shared by the whole process. Everything that depends on them is done and
    // copied into strings before the defaults are put back, and the checks follow after that, so
    // later tests see the usual URIs.
    SetRTPExtensionUriHosts(hosts);
    const std::string vid = GetAudioRTPHeaderExtName(RTPEXT_VID);
    const std::string twcc = GetVideoRTPHeaderExtName(RTPEXT_TWCC);
    CRTPHeaderExtManager manager(false, false);
    const Result registered = manager.RegisterExt("http://ext.example.net/virtualid", 1);
    SetRTPExtensionUriHosts(defaults);

    EXPECT_EQ(vid, "http://ext.example.net/virtualid");
    EXPECT_EQ(twcc, "http://tw.example.net/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    EXPECT_EQ(registered, QRTP_ERR_NOERR);
    EXPECT_EQ(std::string(GetAudioRTPHeaderExtName(RTPEXT_VID)), "http://rtp-hdrext.qrtp.example/virtualid");
}

struct DecoderFixture : ::testing::Test {
    DecoderFixture()
    {
        // The tests below rely on these ids: a packet whose element has another id counts as one
        // without the extension.
        manager.RegisterExt(RTPEXT_TWCC, 5);
        manager.RegisterExt(RTPEXT_Timestamp100us, 6);
        manager.RegisterExt(RTPEXT_VID, 7);
    }

    CRTPPacket PacketWith(uint16_t id, const Bytes& data)
    {
        CRTPPacket packet;
        // The element's size is passed as one byte, so data must stay below 256 bytes.
        packet.AddExtensionElement(id, data.data(), static_cast<uint8_t>(data.size()));
        packet.SetPayload(data.data(), 0);
        return packet;
    }

    CRTPHeaderExtManager manager{false, false};
};

TEST_F(DecoderFixture, FindsTheElementOfTheRegisteredId)
{
    uint16_t sequence = 1;
    EXPECT_TRUE(DecodeExtensionTWCCSequence(manager, PacketWith(5, FromHex("0102")), sequence));
    EXPECT_EQ(sequence, 0x0102);

    // The packet is packed and bound to a lazy view to show that the decoders also read received
    // bytes and not just a packet under construction. In the element, 00 is skipped, aaaa is the
    // sequence and the last four bytes are the timestamp.
    CRTPPacket packet = PacketWith(6, FromHex("00aaaa01020304"));
    CCmMessageBlock packed;
    ASSERT_EQ(packet.Pack(packed), QRTP_ERR_NOERR);
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(packed), QRTP_ERR_NOERR);
    uint16_t rovaSequence = 0;
    uint32_t timestamp = 0;
    EXPECT_TRUE(DecodeExtensionRovaSeqTimestamp(manager, view, rovaSequence, timestamp));
    EXPECT_EQ(rovaSequence, 0xAAAA);
    EXPECT_EQ(timestamp, 0x01020304u);
    EXPECT_FALSE(DecodeExtensionTWCCSequence(manager, view, sequence));

    uint8_t vids[4] = {};
    RTPHeaderExtVidInfo info{vids, 4};
    // Two ids arrive for four places: the count says 2 and the other two bytes of the array stay
    // untouched.
    EXPECT_TRUE(DecodeExtensionVidArray(manager, PacketWith(7, FromHex("0908")), info));
    EXPECT_EQ(info.vidCount, 2);
    EXPECT_EQ(ToHex(vids), "09080000");
    EXPECT_FALSE(DecodeExtensionVidArray(manager, PacketWith(8, FromHex("09")), info));
    EXPECT_EQ(info.vidCount, 0);
}

TEST_F(DecoderFixture, TracesOnlyAnElementThatTheParserRefuses)
{
    const test::CTraceCapture trace;
    // The outputs start at 1 so that the zero expected after a failure shows that the decoder
    // resets them.
    uint16_t sequence = 1;
    EXPECT_FALSE(DecodeExtensionTWCCSequence(manager, PacketWith(4, FromHex("0102")), sequence));
    EXPECT_EQ(sequence, 0);
    EXPECT_TRUE(trace.Lines().empty());

    sequence = 1;
    // One byte is too short for the 16-bit sequence. The element is there under the right id, so
    // this time the refusal is traced.
    EXPECT_FALSE(DecodeExtensionTWCCSequence(manager, PacketWith(5, FromHex("01")), sequence));
    EXPECT_EQ(sequence, 0);
    EXPECT_EQ(trace
                  .Lines("DecodeExtensionTWCCSequence: Failed to parse TWCC Sequence header extension: extType=11, "
                         "extId=5, extManager=")
                  .size(),
              1u);

    uint32_t sendTime = 1;
    // No id is registered for this type, so the element with id 5 must not be taken for a send
    // time.
    EXPECT_FALSE(DecodeExtensionABSSendTime(manager, PacketWith(5, FromHex("01")), sendTime));
    EXPECT_EQ(sendTime, 0u);
}

TEST_F(DecoderFixture, ThrottlesEachDecoderOnItsOwnCounter)
{
    ASSERT_EQ(manager.RegisterExt(RTPEXT_AbsSendTime, 9), QRTP_ERR_NOERR);
    const CRTPPacket shortTwcc = PacketWith(5, FromHex("01"));
    const CRTPPacket shortSendTime = PacketWith(9, FromHex("01"));
    const test::CTraceCapture trace;
    // Of any 500 refusals in a row at one statement, one is traced, whatever came before.
    constexpr int kTracePeriod = 500;
    // The two decoders take turns. With one shared counter, the two traces among these 1000
    // refusals would be 500 apart and so both fall to the same decoder, leaving the other with
    // none; separate counters give one each.
    for (int i = 0; i < kTracePeriod; ++i) {
        uint16_t sequence = 0;
        uint32_t sendTime = 0;
        EXPECT_FALSE(DecodeExtensionTWCCSequence(manager, shortTwcc, sequence));
        EXPECT_FALSE(DecodeExtensionABSSendTime(manager, shortSendTime, sendTime));
    }
    EXPECT_EQ(trace.Count("DecodeExtensionTWCCSequence: Failed"), 1u);
    EXPECT_EQ(trace.Count("DecodeExtensionABSSendTime: Failed"), 1u);
}

} // namespace
} // namespace qrtp
