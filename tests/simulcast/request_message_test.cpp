/*
 * Tests the channel request message from the engine's traits and codec capabilities to bytes and
 * back. The fixture keeps one sending message and two policy maps that mirror each other: the
 * sender looks up an id by source and type, the receiver a type by source and id. A test adds
 * requests to `m_sender`, encodes them for a version through `Sender` or `Blocks`, and either
 * compares hex or hands the bytes to `Receive`, which leaves its result in `m_decodeResult`.
 * `MergeTest` adds a step between adding and encoding, in which neighbouring requests are joined
 * into shared blocks.
 */
#include "simulcast/codec_capability.h"
#include "simulcast/request_message.h"
#include "simulcast_test_support.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace qrtp {
namespace {

using test::Bytes;
using test::CFakeCodecRegistry;
using test::DecodeMessage;
using test::EncodeMessage;
using test::FromHex;
using test::ToHex;

constexpr uint8_t kSource = 1;
// In the expected hex, payload type 102 reads 66 and 104 reads 68.
constexpr uint8_t kH264PayloadType = 102;
constexpr uint8_t kAv1PayloadType = 104;

/// Both ends agree on policy id 10 + type for every policy of source 1, and 7 for a selected source.
PolicyIdMap SenderPolicies()
{
    PolicyIdMap map;
    // The loop yields ids 12 to 18, which the expected blocks show as 000c to 0012. An active
    // speaker, for example, is type 2 and travels as 000c.
    for (uint32_t type = 2; type <= 8; ++type)
        map[kSource][type] = static_cast<uint16_t>(10 + type);
    map[kSource][POLICY_RECEIVER_SELECTED_SOURCE] = 7;
    return map;
}

PolicyTypeMap ReceiverPolicies()
{
    PolicyTypeMap map;
    // Swaps type and id within a source. This works because no two types of the source share an
    // id; with a shared id one type would overwrite the other and blocks would decode as the wrong
    // policy.
    for (const auto& [source, types] : SenderPolicies()) {
        for (const auto& [type, id] : types)
            map[source][id] = type;
    }
    return map;
}

RequestCodecCapability Common(uint8_t payloadType, bool cvo = false)
{
    // The capability type keeps its default, which the tests below see arrive as common. Callers
    // that want another codec set `type` themselves.
    RequestCodecCapability capability;
    capability.commonCodecCap.payloadType = payloadType;
    capability.commonCodecCap.cvo = cvo;
    return capability;
}

template <class Trait>
Trait MakeTrait(uint8_t channel, uint32_t bitrate = 100000)
{
    // Works for any trait with these three fields. The default bitrate of 100000 is the 000186a0
    // found in most expected blocks.
    Trait trait;
    trait.subsessionChannelId = channel;
    trait.sourceId = kSource;
    trait.bitrate = bitrate;
    return trait;
}

class RequestMessageTest : public ::testing::Test {
protected:
    // The receiver starts out knowing H.264 alone. A test that expects AV1 or audio to be
    // recognised has to register its payload type before it calls `Receive`.
    RequestMessageTest() { m_codecs->Register(CODEC_TYPE_H264, kH264PayloadType); }

    CSubsessionChannelRequestMsg& Sender(uint8_t version)
    {
        // Changes the shared message and returns a reference to it, so the version stays set for
        // later uses of `m_sender` in the same test.
        m_sender.SetVersion(version);
        m_sender.SetSequence(1);
        return m_sender;
    }

    /// The block bytes of an encoded message.
    Bytes Blocks(uint8_t version)
    {
        const Bytes bytes = EncodeMessage(Sender(version));
        // Drops the 8 header bytes, so offsets into the result count from the first block. In hex,
        // the length field of that block is at digits 4 to 7.
        return Bytes(bytes.begin() + kFciHeaderLength, bytes.end());
    }

    std::unique_ptr<CSubsessionChannelRequestMsg> Receive(const Bytes& bytes)
    {
        // A new message per call, so nothing decoded earlier can show up in a later check. It is
        // given the address of the fixture's policy map and must not outlive the fixture.
        auto message = std::make_unique<CSubsessionChannelRequestMsg>(&m_receiverPolicies, m_codecs);
        m_decodeResult = DecodeMessage(*message, bytes);
        return message;
    }

    // Declared before `m_sender`, which is given its address: members are built in this order and
    // destroyed in reverse, so the map exists for the whole life of the message.
    PolicyIdMap m_senderPolicies = SenderPolicies();
    PolicyTypeMap m_receiverPolicies = ReceiverPolicies();
    std::shared_ptr<CFakeCodecRegistry> m_codecs = std::make_shared<CFakeCodecRegistry>();
    CSubsessionChannelRequestMsg m_sender{&m_senderPolicies};
    Result m_decodeResult = QRTP_ERR_NOERR;
};

TEST_F(RequestMessageTest, EmptyMessageIsTheHeader)
{
    // `Sender(5)` has to run first, since the lines below read the version and sequence it leaves
    // in `m_sender`.
    EXPECT_EQ(Sender(5).GetLength(), 8);
    EXPECT_EQ(ToHex(EncodeMessage(m_sender)), "4d53545200150001");
    EXPECT_EQ(m_sender.ToString(), "SCR: seq=1, requestCount=0, version=5 {}");
}

TEST_F(RequestMessageTest, NonePolicyRequestHasItsWireBytes)
{
    auto trait = MakeTrait<NonePolicyRequestTrait>(3, 1000000);
    trait.preferBitrate = 2000000;
    m_sender.AddChannelRequest(trait, Common(96));
    // Channel 03, source 01, length 0014 = 20, bitrate 000f4240 = 1000000, preferred bitrate
    // 001e8480 = 2000000. The none policy has id 0 and body length 0, and payload type 60 with an
    // empty body ends the block. Version 1 has no preferred bitrate, so its block is 16 bytes
    // long.
    EXPECT_EQ(ToHex(EncodeMessage(Sender(5))), "4d53545200150001"
                                               "03010014000f4240001e848000000000"
                                               "60000000");
    EXPECT_EQ(ToHex(Blocks(1)), "03010010000f4240"
                                "0000"
                                "0000"
                                "60000000");
}

TEST_F(RequestMessageTest, SelectedSourceRequestHasItsWireBytes)
{
    auto trait = MakeTrait<SelectedSourceRequestTrait>(2, 500000);
    trait.captureSourceId = 5;
    auto capability = Common(97);
    capability.commonCodecCap.landscape = true;
    m_sender.AddChannelRequest(trait, capability);
    // Policy id 7 with a 4-byte body, the capture source. The length is 8 + 4 + 4 + 4 = 20, or
    // 0014. In the payload info 61 is type 97, and 01 is the landscape flag.
    EXPECT_EQ(ToHex(Blocks(1)), "020100140007a1200007000400000005"
                                "61010000");
}

TEST_F(RequestMessageTest, ActiveSpeakerBodiesFollowTheVersion)
{
    auto trait = MakeTrait<ActiveSpeakerRequestTrait>(4);
    trait.priority = 3;
    trait.groupingAdjacencyId = 2;
    trait.screenId = 1;
    trait.duplicationFlag = true;
    trait.receiverSelectedFlag = true;
    trait.preferLiveVideoFlag = true;
    m_sender.AddChannelRequest(trait, Common(96));
    // Block header of 12 or 16 bytes, then policy id, policy length and body.
    EXPECT_EQ(ToHex(Blocks(1)).substr(16, 16), "000c0004"
                                               "0302c000");
    EXPECT_EQ(ToHex(Blocks(4)).substr(24, 16), "000c0004"
                                               "0321e000");
    EXPECT_EQ(ToHex(Blocks(5)).substr(24, 16), "000c0004"
                                               "0321e000");

    // Channel 4 has to be freed first, because adding a request to an occupied channel keeps the
    // old one.
    m_sender.RemoveChannelRequest(4);
    trait.requestViewCount = 2;
    trait.requestViews = {REQUEST_VIEW_SPEAKER, REQUEST_VIEW_STEREOSCOPIC};
    m_sender.AddChannelRequest(trait, Common(96));
    // Two views turn the 4-byte body into 8: the count 02 ends its first word, and the views 01
    // and 02 are padded to four bytes. The block grows to 16 + 8 + 4 = 28 bytes, or 001c.
    EXPECT_EQ(ToHex(Blocks(5)).substr(4, 4), "001c");
    EXPECT_EQ(ToHex(Blocks(5)).substr(24, 24), "000c0008"
                                               "0321e002"
                                               "01020000");
}

TEST_F(RequestMessageTest, OtherPoliciesHaveTheirBodies)
{
    auto trivue = MakeTrait<TrivueOutRequestTrait>(1);
    trivue.bBinocularOutput = true;
    trivue.uCSI = 7;
    m_sender.AddChannelRequest(trivue, Common(96));
    auto named = MakeTrait<NamedMediaSourceRequestTrait>(2);
    named.namedMediaGroupId = 9;
    m_sender.AddChannelRequest(named, Common(96));
    RequestCodecCapability gamestate = Common(100);
    gamestate.type = REQUEST_CODEC_TYPE_GAMESTATE;
    m_sender.AddChannelRequest(MakeTrait<TrivueGamestateRequestTrait>(3), gamestate);
    // The three blocks take 24, 20 and 16 bytes, since their policy bodies hold 8, 4 and 0. The
    // binocular flag fills a word of its own in front of the csi.
    EXPECT_EQ(ToHex(Blocks(1)), "01010018000186a0"
                                "000e0008"
                                "0000000100000007"
                                "60000000"
                                "02010014000186a0"
                                "000d0004"
                                "00000009"
                                "60000000"
                                "03010010000186a0"
                                "000f0000"
                                "64000000");
    // Version 4 adds the 4-byte preferred bitrate to the 24, 20 and 16 bytes of version 1, and the
    // message header adds 8.
    EXPECT_EQ(Sender(4).GetLength(), 8 + 28 + 24 + 20);

    // Each written block traces its policy id and body; the none policy has neither.
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(4), Common(96));
    // The capture must exist before the encode it observes. `Blocks(1)` is called for its traces
    // alone, so the lengths they show are those of version 1.
    const test::CTraceCapture trace;
    Blocks(1);
    EXPECT_TRUE(trace.Contains("TrivueOutRequestTrait trait.subsessionChannelId1 trait.sourceId 1 length 24 "
                               "trait.bitrate 100000 policyId 14 bBinocular 1 csi 7"));
    EXPECT_TRUE(trace.Contains("NamedMediaSourceRequestTrait trait.subsessionChannelId2 trait.sourceId 1 length 20 "
                               "trait.bitrate 100000 policyId 13 trait.namedMediaGroupId 9"));
    EXPECT_TRUE(trace.Contains("TrivueGamestateRequestTrait trait.subsessionChannelId3 trait.sourceId 1 length 16 "
                               "trait.bitrate 100000 policyId 15 ["));
    EXPECT_TRUE(trace.Contains("NonePolicyRequestTrait trait.subsessionChannelId4 trait.sourceId 1 length 16 "
                               "trait.bitrate 100000 ["));
}

TEST_F(RequestMessageTest, BlocksTravelInChannelOrderAndTheFirstRequestForAChannelStays)
{
    for (const uint8_t channel : {5, 2, 9})
        m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(channel), Common(96));
    // Channel 2 is taken, so this request with bitrate 7 is dropped and the first block still
    // shows 000186a0, the old 100000.
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(2, 7), Common(96));
    const std::string hex = ToHex(Blocks(1));
    // A block of this kind has 16 bytes in version 1, or 32 digits, so the channels are found at
    // offsets 0, 32 and 64.
    ASSERT_EQ(hex.size(), 3 * 32U);
    EXPECT_EQ(hex.substr(0, 2), "02");
    EXPECT_EQ(hex.substr(8, 8), "000186a0");
    EXPECT_EQ(hex.substr(32, 2), "05");
    EXPECT_EQ(hex.substr(64, 2), "09");
    // Removing a channel that was never added changes nothing.
    m_sender.RemoveChannelRequest(77);
    EXPECT_EQ(m_sender.Requests().size(), 3U);
}

TEST_F(RequestMessageTest, UnregisteredPolicyFailsTheEncode)
{
    auto trait = MakeTrait<SelectedSourceRequestTrait>(2);
    // The policy map has entries for source 1 alone, so no id can be found for source 9. The
    // encode then fails as a whole and reports 0 bytes.
    trait.sourceId = 9;
    m_sender.AddChannelRequest(trait, Common(96));
    Bytes bytes(m_sender.GetLength());
    auto length = static_cast<uint16_t>(bytes.size());
    EXPECT_EQ(m_sender.EncodeTo(bytes.data(), length), QRTP_ERR_FAILED);
    EXPECT_EQ(length, 0);
}

TEST_F(RequestMessageTest, CodecCapabilitiesHaveTheirPayloadInfos)
{
    struct Case {
        const char* name;
        uint8_t version;
        RequestCodecCapability capability;
        const char* payloadInfos;
    };
    // The maximums have distinct bytes, so a swapped field or byte order would show in the hex.
    // The variants below copy this capability and change what their name says.
    RequestCodecCapability h264 = Common(0);
    h264.type = REQUEST_CODEC_TYPE_H264;
    h264.h264CodecCap.payloadType = kH264PayloadType;
    h264.h264CodecCap.maxMBPS = 0x01020304;
    h264.h264CodecCap.maxFS = 0x0506;
    h264.h264CodecCap.maxFPS = 0x0708;
    auto refFrames = h264;
    refFrames.h264CodecCap.optionalParams.maxRefFrames = 2;
    auto sizes = h264;
    // A value of 0 for the reference frames leaves that parameter out. The sizes follow as type,
    // length and value: 02 04 00000280 is 640 and 03 04 000001e0 is 480. With 9 bytes before them
    // that makes 21, padded to 24, or 0018.
    sizes.h264CodecCap.optionalParams = {0, 640, 480};
    auto layers = h264;
    // Six layers are announced and the array has four, so the block carries the count 04 and four
    // 16-bit values.
    layers.h264CodecCap.temporalLayerCount = 6;
    layers.h264CodecCap.temporalLayers = {1, 2, 3, 4};
    auto av1 = h264;
    av1.type = REQUEST_CODEC_TYPE_H264_AV1;
    av1.AV1CodecCap.payloadType = kAv1PayloadType;
    av1.AV1CodecCap.level = 8;
    av1.AV1CodecCap.temporalLayerCount = 2;
    av1.AV1CodecCap.temporalLayers = {30, 60};
    auto avatar = Common(96);
    avatar.commonCodecCap.mAvatar = true;
    RequestCodecCapability audio;
    audio.type = REQUEST_CODEC_TYPE_AUDIO;
    audio.commonCodecCap.payloadType = 111;
    audio.norcodecHPCap.payloadType = 112;
    // Cut to the ten version numbers that are sent. The count byte and ten numbers make 11 bytes,
    // and one byte of padding brings the body to 12, or 000c.
    audio.norcodecHPCap.numberVersion = 12;
    audio.norcodecHPCap.versionNums = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    audio.norcodecULPCap.payloadType = 113;
    audio.norcodecULPCap.mAvatar = true;
    audio.payloadTypes = {111, 112, 113};
    audio.payloadTypeCount = 3;
    RequestCodecCapability audioAvatar;
    audioAvatar.type = REQUEST_CODEC_TYPE_AUDIO;
    audioAvatar.commonCodecCap = {.payloadType = 111, .mAvatar = true};
    audioAvatar.payloadTypes = {111};
    audioAvatar.payloadTypeCount = 1;

    // A payload info is a payload type, a flag byte, a 16-bit body length and the body, padded to
    // a multiple of four. H.264 ends in 000000 in version 1, which is padding; from version 3 on
    // the reference frame parameter, 010101, fills the same three bytes. An avatar sets both low
    // flag bits, 03, in the common info, but 04 in the ULP info.
    const Case cases[] = {
        {"common", 1, Common(96, true), "60020000"},
        {"avatar", 1, avatar, "60030000"},
        {"h264 v1", 1, h264,
         "6600000c"
         "0102030405060708"
         "00"
         "000000"},
        {"h264 v3", 3, h264,
         "6600000c"
         "0102030405060708"
         "00"
         "010101"},
        {"h264 v5", 5, h264,
         "6600000c"
         "0102030405060708"
         "00"
         "010101"},
        {"refFrames", 5, refFrames,
         "6600000c"
         "0102030405060708"
         "00"
         "010102"},
        {"sizes", 5, sizes,
         "66000018"
         "0102030405060708"
         "00"
         "020400000280"
         "0304000001e0"
         "000000"},
        {"layers", 1, layers,
         "66000014"
         "0102030405060708"
         "04"
         "0001000200030004"
         "000000"},
        {"av1", 1, av1,
         "6600000c"
         "0102030405060708"
         "00"
         "000000"
         "6800001c"
         "0800"
         "0000"
         "0000"
         "0000"
         "00000000"
         "0000000000000000"
         "02"
         "001e"
         "003c"
         "000000"},
        {"audio", 1, audio,
         "6f000000"
         "7000000c"
         "0a"
         "0102030405060708090a"
         "00"
         "71040004"
         "00000000"},
        {"audio avatar", 1, audioAvatar, "6f030000"},
    };
    for (const auto& [name, version, capability, payloadInfos] : cases) {
        // The cases reuse channel 1, so without this the first capability would stay and be
        // encoded again for the others.
        m_sender.RemoveAllChannelRequest();
        m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), capability);
        const std::string hex = ToHex(Blocks(version));
        // Digits before the first payload info: 12 bytes of block and policy header, or 16 from
        // version 3 on, where the preferred bitrate is included.
        const size_t header = version >= 3 ? 32 : 24;
        EXPECT_EQ(hex.substr(header), payloadInfos) << name;
        // The length field counts bytes and the string has two digits per byte. As the message
        // holds one block, the field has to cover all of it, padding included.
        EXPECT_EQ(std::stoul(hex.substr(4, 4), nullptr, 16) * 2, hex.size()) << name;
    }
}

TEST_F(RequestMessageTest, LengthFieldCountsExactlyThePayloadInfosWritten)
{
    RequestCodecCapability audio;
    audio.type = REQUEST_CODEC_TYPE_AUDIO;
    audio.payloadTypes = {0};
    audio.payloadTypeCount = 1;
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), audio);
    // Payload type 0 is a valid entry as long as the count includes it: four zero bytes are
    // written and the length 0010 counts them.
    EXPECT_EQ(ToHex(Blocks(1)), "01010010000186a000000000"
                                "00000000");

    // Nothing to write, or a game-state request with more than one empty payload info: nothing is sent.
    const auto refused = [&](const RequestCodecCapability& capability, bool gamestate) {
        m_sender.RemoveAllChannelRequest();
        if (gamestate)
            m_sender.AddChannelRequest(MakeTrait<TrivueGamestateRequestTrait>(1), capability);
        else
            m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), capability);
        // The buffer has the size the message asks for, so a failure comes from the capability and
        // not from a lack of space.
        Bytes bytes(m_sender.GetLength());
        auto length = static_cast<uint16_t>(bytes.size());
        return m_sender.EncodeTo(bytes.data(), length) == QRTP_ERR_FAILED;
    };
    RequestCodecCapability unknown;
    unknown.type = static_cast<RequestCodecType>(9);
    EXPECT_TRUE(refused(unknown, false));
    RequestCodecCapability noAudio;
    noAudio.type = REQUEST_CODEC_TYPE_AUDIO;
    EXPECT_TRUE(refused(noAudio, false));
    // H.264 and AV1 both keep their default payload type here. With the two equal, neither payload
    // info can be written.
    RequestCodecCapability samePayloadTypes;
    samePayloadTypes.type = REQUEST_CODEC_TYPE_H264_AV1;
    EXPECT_TRUE(refused(samePayloadTypes, false));
    RequestCodecCapability video;
    video.type = REQUEST_CODEC_TYPE_H264;
    // A game-state block takes a single payload info without a body, so H.264 is refused and the
    // common capability below passes.
    EXPECT_TRUE(refused(video, true));
    EXPECT_FALSE(refused(Common(5), true));

    // AV1 without a payload type sends the H.264 payload info alone, and says so.
    RequestCodecCapability h264Only;
    h264Only.type = REQUEST_CODEC_TYPE_H264_AV1;
    h264Only.h264CodecCap.payloadType = kH264PayloadType;
    m_sender.RemoveAllChannelRequest();
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), h264Only);
    // 12 bytes of headers and 16 of H.264 payload info make 28, or 001c; no bytes are reserved for
    // the AV1 part left out.
    EXPECT_EQ(ToHex(Blocks(1)).size(), (12 + 16) * 2U);
    EXPECT_EQ(ToHex(Blocks(1)).substr(4, 4), "001c");
}

TEST_F(RequestMessageTest, RequestsRoundTrip)
{
    auto speaker = MakeTrait<ActiveSpeakerRequestTrait>(1);
    speaker.priority = 3;
    speaker.groupingAdjacencyId = 2;
    speaker.screenId = 1;
    speaker.receiverSelectedFlag = true;
    speaker.preferLiveVideoFlag = true;
    speaker.IGVUFlag = true;
    speaker.requestViewCount = 2;
    speaker.requestViews = {REQUEST_VIEW_SPEAKER, REQUEST_VIEW_DEFAULT};
    RequestCodecCapability h264;
    h264.type = REQUEST_CODEC_TYPE_H264;
    h264.h264CodecCap.payloadType = kH264PayloadType;
    h264.h264CodecCap.cvo = true;
    h264.h264CodecCap.maxMBPS = 108000;
    h264.h264CodecCap.temporalLayerCount = 2;
    h264.h264CodecCap.temporalLayers = {15, 30};
    h264.h264CodecCap.optionalParams = {3, 1280, 720};
    m_sender.AddChannelRequest(speaker, h264);
    auto selected = MakeTrait<SelectedSourceRequestTrait>(2, 300000);
    selected.captureSourceId = 0xCAFE;
    selected.preferBitrate = 400000;
    m_sender.AddChannelRequest(selected, Common(kH264PayloadType));
    auto trivue = MakeTrait<TrivueOutRequestTrait>(3);
    trivue.uCSI = 8;
    m_sender.AddChannelRequest(trivue, Common(kH264PayloadType));

    // The sender's map turns types into ids and the receiver's turns them back, so a mismatch
    // between the two maps would already fail here.
    const auto received = Receive(EncodeMessage(Sender(5)));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    ASSERT_EQ(received->Requests().size(), 3U);
    const auto& first = *received->Requests().at(1);
    EXPECT_EQ(first.GetPolicyType(), POLICY_TYPE_ACTIVE_SPEAKER);
    const auto& decodedSpeaker = first.ActiveSpeaker();
    EXPECT_EQ(decodedSpeaker.priority, 3);
    EXPECT_EQ(decodedSpeaker.groupingAdjacencyId, 2);
    EXPECT_EQ(decodedSpeaker.screenId, 1);
    EXPECT_TRUE(decodedSpeaker.receiverSelectedFlag);
    EXPECT_TRUE(decodedSpeaker.preferLiveVideoFlag);
    EXPECT_TRUE(decodedSpeaker.IGVUFlag);
    // This flag was not set while its neighbours were, which shows that the flag bits are read
    // separately.
    EXPECT_FALSE(decodedSpeaker.DFlag2);
    EXPECT_EQ(decodedSpeaker.requestViewCount, 2);
    // The sequence of the whole message, set to 1 by `Sender`, is handed to the decoded request.
    EXPECT_EQ(decodedSpeaker.requestSeq, 1);
    // Video sends the avatar flag as both flags, so a set flag arrives as an avatar too.
    auto expected = h264;
    expected.h264CodecCap.mAvatar = true;
    EXPECT_TRUE(CodecCapabilitiesEqual(first.GetCodecCapability(), expected));
    // Filled in by the decoder: the sending capability never set a payload type count.
    EXPECT_EQ(first.GetCodecCapability().payloadTypeCount, 1);

    const auto& second = *received->Requests().at(2);
    EXPECT_EQ(second.SelectedSource().captureSourceId, 0xCAFEU);
    EXPECT_EQ(second.SelectedSource().preferBitrate, 400000U);
    // Payload type 102 is registered as H.264, yet a payload info without a body arrives as a
    // common capability.
    EXPECT_EQ(second.GetCodecCapability().type, REQUEST_CODEC_TYPE_COMMON);
    EXPECT_EQ(received->Requests().at(3)->TrivueOut().uCSI, 8U);
}

TEST_F(RequestMessageTest, AnAudioRequestArrivesWithEachOfItsCapabilities)
{
    // The receiver sorts payload infos by what is registered for their type, so the three audio
    // types must be known before decoding.
    m_codecs->Register(CODEC_TYPE_AUDIO_FIRST, 111);
    m_codecs->Register(CODEC_TYPE_NORCODEC_HP, 112);
    m_codecs->Register(CODEC_TYPE_NORCODEC_ULP, 113);
    RequestCodecCapability audio;
    audio.type = REQUEST_CODEC_TYPE_AUDIO;
    audio.commonCodecCap = {.payloadType = 111, .landscape = true};
    audio.norcodecHPCap.payloadType = 112;
    audio.norcodecHPCap.cvo = true;
    audio.norcodecHPCap.numberVersion = 2;
    audio.norcodecHPCap.versionNums = {7, 9};
    audio.norcodecULPCap.payloadType = 113;
    audio.norcodecULPCap.mAvatar = true;
    audio.payloadTypes = {111, 112, 113};
    audio.payloadTypeCount = 3;
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), audio);

    const auto received = Receive(EncodeMessage(Sender(5)));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    ASSERT_EQ(received->Requests().size(), 1U);
    const RequestCodecCapability& decoded = received->Requests().at(1)->GetCodecCapability();
    EXPECT_EQ(decoded.type, REQUEST_CODEC_TYPE_AUDIO);
    EXPECT_EQ(decoded.payloadTypeCount, 3);
    EXPECT_EQ(decoded.payloadTypes, audio.payloadTypes);
    // The flags were set on different capabilities, landscape on the common one, cvo on HP and
    // avatar on ULP, so a flag applied to the wrong one would break the equality.
    EXPECT_TRUE(CodecCapabilitiesEqual(decoded, audio));

    // The common payload info writes mAvatar as both other flags, which the audio rule reads as just those.
    RequestCodecCapability avatar = audio;
    avatar.commonCodecCap = {.payloadType = 111, .mAvatar = true};
    m_sender.RemoveAllChannelRequest();
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), avatar);
    const auto again = Receive(EncodeMessage(Sender(5)));
    ASSERT_EQ(again->Requests().size(), 1U);
    const CommonCodecCapability& common = again->Requests().at(1)->GetCodecCapability().commonCodecCap;
    EXPECT_TRUE(common.landscape);
    EXPECT_TRUE(common.cvo);
    EXPECT_FALSE(common.mAvatar);
}

TEST_F(RequestMessageTest, Av1ToAReceiverWithoutAv1ArrivesAsH264AndTheNextBlockIsIntact)
{
    RequestCodecCapability both;
    both.type = REQUEST_CODEC_TYPE_H264_AV1;
    both.h264CodecCap.payloadType = kH264PayloadType;
    both.h264CodecCap.maxMBPS = 244800;
    both.h264CodecCap.maxFS = 8160;
    both.AV1CodecCap.payloadType = kAv1PayloadType;
    both.AV1CodecCap.maxPicSize = 2073600;
    both.AV1CodecCap.maxDecodeRate = 124416000;
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(1), both);
    // The second block shows whether the decoder steps over the unknown payload info by its full
    // length. One byte off, and channel 2 would not be read correctly.
    m_sender.AddChannelRequest(MakeTrait<NonePolicyRequestTrait>(2), Common(96, true));

    const auto received = Receive(EncodeMessage(Sender(5)));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    const auto& capability = received->Requests().at(1)->GetCodecCapability();
    // Payload type 104 is not registered yet, so the AV1 part is dropped, the type becomes plain
    // H.264 and the count covers the one payload type kept.
    EXPECT_EQ(capability.type, REQUEST_CODEC_TYPE_H264);
    EXPECT_EQ(capability.h264CodecCap.maxMBPS, 244800U);
    EXPECT_EQ(capability.h264CodecCap.maxFS, 8160);
    EXPECT_EQ(capability.payloadTypeCount, 1);
    const auto& next = received->Requests().at(2)->GetCodecCapability();
    EXPECT_EQ(next.type, REQUEST_CODEC_TYPE_COMMON);
    EXPECT_EQ(next.commonCodecCap.payloadType, 96);
    EXPECT_TRUE(next.commonCodecCap.cvo);

    // The registry is shared with the messages that `Receive` builds, so the same request now
    // decodes with both codecs and a count of 2.
    m_codecs->Register(CODEC_TYPE_AV1, kAv1PayloadType);
    const auto withAv1 = Receive(EncodeMessage(Sender(5)));
    const auto& av1 = withAv1->Requests().at(1)->GetCodecCapability();
    EXPECT_EQ(av1.type, REQUEST_CODEC_TYPE_H264_AV1);
    EXPECT_EQ(av1.AV1CodecCap.maxPicSize, 2073600U);
    EXPECT_EQ(av1.AV1CodecCap.maxDecodeRate, 124416000U);
    EXPECT_EQ(av1.payloadTypeCount, 2);
}

TEST_F(RequestMessageTest, ReceivedBlocksAreHeldToTheirLengths)
{
    const std::string header = "4d53545200150001";
    // A complete block for channel 2: 12 bytes up to the preferred bitrate, 4 for the empty none
    // policy and 4 for the payload info give 20, or 0014.
    const std::string intact = "02010014000186a000000000"
                               "00000000"
                               "60020000";
    struct Case {
        const char* name;
        std::string blocks;
        bool decodes;
    };
    // A message without blocks is valid. The first refused length claims 0018, 24 bytes, where 20
    // follow. The second claims 000f, 15 bytes, one fewer than the 16 that the block and policy
    // headers take in version 5.
    const Case cases[] = {
        {"no block", "", true},
        {"one block", intact, true},
        {"length past the message",
         "01010018000186a00000000000000000"
         "60000000",
         false},
        {"length below the header",
         "0101000f000186a000000000"
         "00000000",
         false},
        {"unknown policy id",
         "01010018000186a000000000"
         "00630000"
         "60000000",
         false},
        {"merged policy type",
         "01010018000186a000000000"
         "00110008"
         "60000000",
         false},
        {"none policy with a body",
         "0101001c000186a000000000"
         "00000004"
         "00000000"
         "60000000",
         false},
        // A payload info that runs past its block is dropped; with no other the block fails.
        {"payload info past the block",
         "01010018000186a000000000"
         "00000000"
         "66000004" +
             intact,
         false},
    };
    for (const auto& [name, blocks, decodes] : cases) {
        const auto received = Receive(FromHex(header + blocks));
        EXPECT_EQ(m_decodeResult == QRTP_ERR_NOERR, decodes) << name;
    }

    // A refused payload info changes nothing, and the block goes on behind it.
    const auto received = Receive(FromHex(header +
                                          "0101001c000186a000000000"
                                          "00000000"
                                          "66000004"
                                          "ffffffff" +
                                          "60020000" + intact));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    const auto& capability = received->Requests().at(1)->GetCodecCapability();
    EXPECT_EQ(capability.type, REQUEST_CODEC_TYPE_COMMON);
    // The refused payload type 66 is neither counted nor stored; 60 takes the first place.
    EXPECT_EQ(capability.payloadTypeCount, 1);
    EXPECT_EQ(capability.payloadTypes[0], 0x60);
    EXPECT_TRUE(received->Requests().count(2));
}

TEST_F(RequestMessageTest, OptionalParametersEndAtAZeroTypeThatPrecedesTheirPadding)
{
    const auto block = [](const std::string& payloadInfo) {
        // 16 bytes of headers plus the payload info. Two digits of the length are written, so the
        // block must stay below 256 bytes: the first case has 16 + 16 = 32, or 0020.
        const size_t length = 16 + payloadInfo.size() / 2;
        const char digits[] = "0123456789abcdef";
        return "4d53545200150001"
               "0101" +
               std::string{'0', '0', digits[length >> 4], digits[length & 0xF]} +
               "000186a000000000"
               "00000000" +
               payloadInfo;
    };
    struct Case {
        const char* name;
        std::string payloadInfo;
        bool decodes;
    };
    // 9 fixed bytes and the 3 of one parameter fill the 12 of the first case. The second adds a
    // zero type, which ends the list, and three bytes of padding. In the third, seven bytes follow
    // the zero type, which is more than padding to a multiple of four can need; the only payload
    // info is refused and the block fails with it.
    const Case cases[] = {
        {"no padding",
         "6600000c"
         "0102030405060708"
         "00"
         "010102",
         true},
        {"end mark and three zeros",
         "66000010"
         "0102030405060708"
         "00"
         "010102"
         "00000000",
         true},
        {"end mark and seven zeros",
         "66000014"
         "0102030405060708"
         "00"
         "010102"
         "00000000"
         "00000000",
         false},
    };
    for (const auto& [name, payloadInfo, decodes] : cases) {
        const auto received = Receive(FromHex(block(payloadInfo)));
        ASSERT_EQ(m_decodeResult == QRTP_ERR_NOERR, decodes) << name;
        if (!decodes)
            continue;
        const auto& h264 = received->Requests().at(1)->GetCodecCapability().h264CodecCap;
        EXPECT_EQ(h264.maxMBPS, 0x01020304U) << name;
        EXPECT_EQ(h264.optionalParams.maxRefFrames, 2) << name;
    }
}

TEST_F(RequestMessageTest, ViewsAreKeptOnceAndAtMostEight)
{
    // Version 5 active speaker with twelve distinct views, then one whose views repeat.
    std::string twelve = "01010024000186a000000000"
                         "000c0010"
                         "0000000c";
    // Appends the views 00 to 0b, one byte each. With the 4 bytes before them they fill the policy
    // length 0010, and the block has 12 + 4 + 16 + 4 = 36 bytes, or 0024.
    for (int view = 0; view < 12; ++view)
        twelve += "0" + std::string(1, "0123456789ab"[view]);
    twelve += "60000000";
    // The count says three views, 01, 01 and 02; the last 00 is padding. The repeated 01 is
    // dropped, so two remain in their order of arrival.
    const std::string repeated = "0201001c000186a000000000"
                                 "000c0008"
                                 "00000003"
                                 "01010200"
                                 "60000000";
    const auto received = Receive(FromHex("4d53545200150001" + twelve + repeated));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    // Surplus views are no decoding error: the first eight distinct ones fill the array and the
    // others are ignored.
    EXPECT_EQ(received->Requests().at(1)->ActiveSpeaker().requestViewCount, 8);
    const auto& views = received->Requests().at(2)->ActiveSpeaker();
    EXPECT_EQ(views.requestViewCount, 2);
    EXPECT_EQ(views.requestViews[0], REQUEST_VIEW_SPEAKER);
    EXPECT_EQ(views.requestViews[1], REQUEST_VIEW_STEREOSCOPIC);

    // The engine's counts are cut on entry.
    auto speaker = MakeTrait<ActiveSpeakerRequestTrait>(1);
    speaker.requestViewCount = 12;
    m_sender.AddChannelRequest(speaker, Common(96));
    EXPECT_EQ(m_sender.Requests().at(1)->ActiveSpeaker().requestViewCount, 8);
}

TEST_F(RequestMessageTest, EngineCountsAreCutToTheirArraysOnEntry)
{
    // The counts are cut when the request is added, to 4 layers, 3 payload types and 8 views. Code
    // that later walks a stored request can then rely on them as array bounds.
    RequestCodecCapability capability;
    capability.type = REQUEST_CODEC_TYPE_H264_AV1;
    capability.h264CodecCap.temporalLayerCount = 200;
    capability.AV1CodecCap.temporalLayerCount = 9;
    capability.payloadTypeCount = 40;
    auto selected = MakeTrait<SelectedSourceRequestTrait>(2);
    selected.requestViewCount = 30;
    m_sender.AddChannelRequest(selected, capability);
    const auto& stored = *m_sender.Requests().at(2);
    EXPECT_EQ(stored.SelectedSource().requestViewCount, 8);
    const auto& cut = stored.GetCodecCapability();
    EXPECT_EQ(cut.h264CodecCap.temporalLayerCount, 4);
    EXPECT_EQ(cut.AV1CodecCap.temporalLayerCount, 4);
    EXPECT_EQ(cut.payloadTypeCount, 3);
}

class MergeTest : public RequestMessageTest {
protected:
    // The switch only permits merging. The merged blocks are built by `MergeChannelRequest`, which
    // a test has to call after its last change to the requests.
    MergeTest() { m_sender.SetMergeSwitch(true); }

    void AddSpeaker(uint8_t channel, uint8_t priority = 0)
    {
        auto trait = MakeTrait<ActiveSpeakerRequestTrait>(channel);
        trait.priority = priority;
        m_sender.AddChannelRequest(trait, Common(96));
    }

    void AddSelected(uint8_t channel, uint32_t csi, uint8_t views = 0)
    {
        auto trait = MakeTrait<SelectedSourceRequestTrait>(channel);
        trait.captureSourceId = csi;
        trait.requestViewCount = views;
        m_sender.AddChannelRequest(trait, Common(96));
    }

    std::vector<RequestPolicyType> MergedPolicies()
    {
        // Builds the merged list from the current requests, so it can be called again after they
        // change. The policies come back in block order.
        m_sender.MergeChannelRequest();
        std::vector<RequestPolicyType> policies;
        for (const auto& merged : m_sender.MergedRequests())
            policies.push_back(merged->GetPolicyType());
        return policies;
    }
};

TEST_F(MergeTest, ConsecutiveActiveSpeakersBecomeOneBlockUntilMergingStops)
{
    for (const uint8_t channel : {4, 5, 6})
        AddSpeaker(channel);
    // Three equal requests on channels 4, 5 and 6 become one block that names the first channel
    // and a count of 3.
    ASSERT_EQ(MergedPolicies(), std::vector{POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE});
    const auto& merged = m_sender.MergedRequests()[0]->ActiveSpeakerMultiple();
    EXPECT_EQ(merged.subsessionChannelId, 4);
    EXPECT_EQ(merged.numSsci, 3);
    EXPECT_EQ(merged.numChannels, 3);
    // The bitrate stays 000186a0, the value of one request and not the sum of three. Both counts
    // of 3 are in the second word of the 12-byte body, and the block has 12 + 4 + 12 + 4 = 32
    // bytes, or 0020.
    EXPECT_EQ(ToHex(Blocks(5)), "04010020000186a000000000"
                                "0011000c"
                                "00000000"
                                "03030000"
                                "00000000"
                                "60000000");

    m_sender.SetMergeSwitch(false);
    m_sender.RemoveChannelRequest(6);
    // With the switch off this call discards the merged block. The two remaining speakers then
    // travel separately, in 24 bytes each.
    m_sender.MergeChannelRequest();
    const auto received = Receive(EncodeMessage(Sender(5)));
    ASSERT_EQ(m_decodeResult, QRTP_ERR_NOERR);
    EXPECT_EQ(received->Requests().size(), 2U);
    EXPECT_EQ(m_sender.GetLength(), 8 + 2 * 24);
}

TEST_F(MergeTest, GapsAndDifferencesSplitActiveSpeakers)
{
    // Channels 4 and 6 are not neighbours, and a merged block can only describe a run through its
    // first channel and a count.
    AddSpeaker(4);
    AddSpeaker(6);
    EXPECT_EQ(MergedPolicies().size(), 2U);
    m_sender.RemoveAllChannelRequest();
    AddSpeaker(4, 1);
    AddSpeaker(5, 2);
    EXPECT_EQ(MergedPolicies().size(), 2U);
    // A speaker without a partner still uses the merged policy, with a count of 1.
    EXPECT_EQ(m_sender.MergedRequests()[1]->ActiveSpeakerMultiple().numSsci, 1);

    // A run of all 256 channels does not fit one count byte: the last channel starts a block of its own.
    m_sender.RemoveAllChannelRequest();
    // The counter is wider than a channel number: a `uint8_t` would wrap from 255 to 0 and the
    // loop would never end. The first block covers channels 0 to 254, a count of 255.
    for (uint32_t channel = 0; channel <= 255; ++channel)
        AddSpeaker(static_cast<uint8_t>(channel));
    ASSERT_EQ(MergedPolicies().size(), 2U);
    const auto& run = m_sender.MergedRequests()[0]->ActiveSpeakerMultiple();
    EXPECT_EQ(run.subsessionChannelId, 0);
    EXPECT_EQ(run.numSsci, 255);
    EXPECT_EQ(run.numChannels, 255);
    const auto& last = m_sender.MergedRequests()[1]->ActiveSpeakerMultiple();
    EXPECT_EQ(last.subsessionChannelId, 255);
    EXPECT_EQ(last.numSsci, 1);
}

TEST_F(MergeTest, SelectedSourcesOfOneSourceShareABlock)
{
    AddSelected(1, 5);
    AddSelected(2, 6);
    ASSERT_EQ(MergedPolicies(), std::vector{POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE});
    // Selected sources differ in what they select, so the body lists a pair of channel and capture
    // source for each: two pairs of 8 bytes make 0010. The block takes the first channel and the
    // bitrate of one request.
    EXPECT_EQ(ToHex(Blocks(5)), "01010024000186a000000000"
                                "00100010"
                                "0000000100000005"
                                "0000000200000006"
                                "60000000");
    EXPECT_EQ(m_sender.GetLength(), 8 + 36);
}

TEST_F(MergeTest, ViewsChooseTheMergedPolicyInVersion5)
{
    // The version has to be set before merging, because it decides whether the policy with views
    // may be chosen.
    m_sender.SetVersion(5);
    AddSelected(1, 5, 1);
    AddSelected(2, 6, 1);
    AddSelected(3, 7);
    EXPECT_EQ(MergedPolicies(),
              (std::vector{POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS, POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE}));
    EXPECT_EQ(m_sender.MergedRequests()[0]->SelectedMultipleWithViews().selectedSources.size(), 2U);

    m_sender.RemoveAllChannelRequest();
    AddSelected(1, 5);
    AddSelected(2, 6, 1);
    // The order matters. A run that starts with views does not take in a source without them, as
    // above, but a run that starts without views takes in one that has them. The 16-byte body then
    // has room for the two pairs alone, so the view of channel 2 is not sent.
    EXPECT_EQ(MergedPolicies(), std::vector{POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE});
    EXPECT_EQ(ToHex(Blocks(5)).substr(24, 8), "00100010");

    // Views travel only in version 5.
    m_sender.RemoveAllChannelRequest();
    AddSelected(1, 5, 4);
    EXPECT_EQ(MergedPolicies(), std::vector{POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS});
    EXPECT_EQ(ToHex(Blocks(5)), "01010024000186a000000000"
                                "00120010"
                                "0000000100000005"
                                "04000000"
                                "00000000"
                                "60000000");
    // The version changes after the merge, so the block with views is still in place. It has no
    // form in version 4, and the encode fails instead of leaving the views out.
    m_sender.SetVersion(4);
    Bytes bytes(m_sender.GetLength());
    auto length = static_cast<uint16_t>(bytes.size());
    EXPECT_EQ(m_sender.EncodeTo(bytes.data(), length), QRTP_ERR_FAILED);
}

TEST_F(MergeTest, NothingMergesWithTheSwitchOff)
{
    m_sender.SetMergeSwitch(false);
    AddSpeaker(4);
    AddSpeaker(5);
    // `MergeChannelRequest` runs but builds nothing, and the length is that of two separate blocks
    // of 24 bytes behind the header.
    EXPECT_TRUE(MergedPolicies().empty());
    EXPECT_EQ(m_sender.GetLength(), 8 + 2 * 24);
}

} // namespace
} // namespace qrtp
