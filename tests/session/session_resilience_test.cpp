/*
 * Drives a session's FEC and retransmission control through its calls, and checks the result in
 * the context's encoder and decoder managers, in the trace, or in the packets handed to a stream.
 * Every test builds a context and a resilience object with Make(), and most then register FEC or
 * RTX, which creates the managers in the context. Restored packets travel back through the
 * deliverToStream hook, which records them in m_delivered for one SSRC and refuses the others. The
 * context is shared by the test and the object under test, so a test can change the transport or
 * feed a manager directly and then see how the resilience part reacts.
 */
#include "context/session_context.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/session_client.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_test_stream.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/encoder_fec_control.h"
#include "resilience/rtx_sender.h"
#include "security/srtp_test_support.h"
#include "session/session_resilience.h"
#include "session/test_session_key.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace qrtp::test {
namespace {

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0x4444;
constexpr uint32_t kRtxSsrc = 0x5555;

// Returns the packet in wire form, as the managers take it. A failed Pack() is reported by EXPECT,
// which does not stop the test, so the block comes back in that case too.
CCmMessageBlockPtr MakePacket(uint32_t ssrc, uint8_t payloadType, uint16_t seq, const std::vector<uint8_t>& payload)
{
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetPayloadType(payloadType);
    packet.SetSequenceNumber(seq);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    auto block = std::make_unique<CCmMessageBlock>();
    EXPECT_EQ(packet.Pack(*block), QRTP_ERR_NOERR);
    return block;
}

// Copies the bytes, so the result stays valid after the block has gone. The delivery hook relies
// on this, since it gets the block only by reference.
std::vector<uint8_t> BytesOf(const CCmMessageBlock& block)
{
    const auto bytes = block.Bytes();
    return {bytes.begin(), bytes.end()};
}

/// A packet that reached a stream's channel.
struct Delivered {
    // The two flags below do not exclude each other: a retransmission that was itself rebuilt by
    // FEC arrives with both set.
    uint32_t ssrc = 0;
    std::vector<uint8_t> bytes;
    bool recoveredByFec = false;
    bool retransmitted = false;
};

class SessionResilienceTest : public CVirtualClockTest {
protected:
    // May be called repeatedly in one test, and each call starts with a new context and a new
    // resilience object. It does not reset m_streamSsrc or m_delivered, so a loop that counts
    // deliveries has to clear the list itself.
    void Make(QRTPSessionType type)
    {
        m_context = std::make_shared<CRTPSessionContext>(type, 7);
        // Packets then need no resilience timestamp.
        m_context->GetBuiltinRTPHeaderExtManager()->EnableTransportWide(true);
        const uint32_t clockRate = IsAudioSession(type) ? 48000 : 90000;
        // The FEC and RTX payload types must be known in the direction in which they are
        // registered later. Without these four entries RegisterFec() and RegisterRtx() would be
        // refused with QRTP_ERR_UNKNOWN_PAYLOAD_TYPE.
        m_context->GetOutboundConfig()._RegisterCodecInfo({CODEC_TYPE_FEC, kFecPayloadType, clockRate});
        m_context->GetOutboundConfig()._RegisterCodecInfo({CODEC_TYPE_RTX, kRtxPayloadType, clockRate});
        m_context->GetInboundConfig()._RegisterCodecInfo({CODEC_TYPE_FEC, kFecPayloadType, clockRate});
        m_context->GetInboundConfig()._RegisterCodecInfo({CODEC_TYPE_RTX, kRtxPayloadType, clockRate});
        CSessionResilience::Hooks hooks;
        // Both send hooks send nothing and report 100, a positive result like that of a successful
        // send.
        hooks.sendRtxPacket = [](CRTPPacket&, CRTPPacketMetaInfo&) { return 100; };
        hooks.sendFecPacket = [](RTPPacketPtr&, CRTPPacketMetaInfo&) { return 100; };
        // Returning false says that no stream has this SSRC. The resilience part then has to look
        // at the packet itself, which is how a rebuilt retransmission or a retransmitted FEC
        // packet is told from media.
        hooks.deliverToStream = [this](uint32_t ssrc, CCmMessageBlock& packet, bool fec, bool rtx) {
            if (ssrc != m_streamSsrc)
                return false;
            m_delivered.push_back({ssrc, BytesOf(packet), fec, rtx});
            return true;
        };
        m_resilience = std::make_unique<CSessionResilience>(test::TestSessionKey(), m_context, hooks);
    }
    // Hands the same record over for both directions, so one call serves STREAM_IN, STREAM_OUT and
    // STREAM_BOTH. The record is taken by value because its payload type is overwritten here; its
    // other fields stay as the caller set them.
    Result RegisterFec(StreamDirection directions, FECInfo info = {})
    {
        info.fecPayloadType = kFecPayloadType;
        return m_resilience->RegisterFECInfo(&info, &info, directions);
    }
    Result RegisterRtx(StreamDirection directions)
    {
        const RTXInfo info{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000};
        return m_resilience->RegisterRTXInfo(&info, directions);
    }
    // Reads the level from the outbound encoder manager without a null check, so an outbound FEC
    // registration has to come first. RtxOn() needs an outbound RTX registration in the same way.
    int32_t FecLevel() const { return m_context->GetOutboundConfig().GetRovaEncoderManager()->GetFecLevelType(); }
    bool RtxOn() const { return m_context->GetOutboundConfig().GetRTXEncoderManager()->IsRtxEnabled(); }

    std::shared_ptr<CRTPSessionContext> m_context;
    std::unique_ptr<CSessionResilience> m_resilience;
    // The one SSRC that the delivery hook accepts. Tests set it to 0 when no stream is to take the
    // packet.
    uint32_t m_streamSsrc = kMediaSsrc;
    std::vector<Delivered> m_delivered;
};

TEST_F(SessionResilienceTest, RefusesUnknownCodesAndLeavesTheSwitchesAsTheyWere)
{
    Make(QRTP_SESSION_VIDEO);
    FECInfo wrongType;
    // A FEC type outside the supported ones is refused before either side is built, even though
    // both directions were asked for.
    wrongType.fecType = static_cast<FecType>(2);
    EXPECT_EQ(m_resilience->RegisterFECInfo(&wrongType, &wrongType, STREAM_BOTH), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(m_resilience->HasFecEncoder());
    EXPECT_FALSE(m_resilience->HasFecDecoder());

    // Switched off first so that the effect of a registration can be seen: the failed one below
    // must leave FEC off, while the successful one turns it on again.
    m_resilience->EnableFec(false);
    FECInfo unknownPayload;
    unknownPayload.fecPayloadType = 120;
    const CTraceCapture capture;
    EXPECT_EQ(m_resilience->RegisterFECInfo(&unknownPayload, nullptr, STREAM_IN), QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
    EXPECT_TRUE(capture.Contains(kTraceError, "): query codec info failed, CRTPSessionClient::RegisterFECInfo("));
    // The trace prints enum values as numbers, 3 for the video session and 2 for STREAM_IN, so
    // renumbering those enums changes this text.
    EXPECT_TRUE(capture.Contains(kTraceError, "): sessionType=3, direction=2, fecType=1, fecPayloadType=120"));
    EXPECT_FALSE(m_context->IsFecEnabled());
    EXPECT_EQ(RegisterFec(STREAM_BOTH), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_context->IsFecEnabled());
    EXPECT_TRUE(m_resilience->HasFecEncoder());
    EXPECT_TRUE(m_resilience->HasFecDecoder());

    // Payload type 121 is not among those that Make() registers, so the lookup fails. A null
    // record is a different error, QRTP_ERR_INVALID_PARAM, and no decoder is left behind in either
    // case.
    const RTXInfo unknownRtx{.payloadType = 121};
    EXPECT_EQ(m_resilience->RegisterRTXInfo(&unknownRtx, STREAM_IN), QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
    EXPECT_EQ(m_resilience->RegisterRTXInfo(nullptr, STREAM_IN), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_resilience->RegisterFECInfo(nullptr, nullptr, STREAM_BOTH), QRTP_ERR_INVALID_PARAM);
    EXPECT_FALSE(m_resilience->HasRtxDecoder());

    EXPECT_EQ(m_resilience->SetSrtpFecOrder(static_cast<SrtpFecOrder>(2), STREAM_BOTH, false), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_resilience->SetDynamicFecScheme(static_cast<DynamicFecScheme>(2)), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_resilience->GetDynamicFecScheme(nullptr), QRTP_ERR_INVALID_PARAM);
    // Starts with the value that is not expected. Reading ADAPTIVE back shows both that the getter
    // wrote its result and that the refused scheme 2 did not replace the default.
    DynamicFecScheme scheme = DYNAMIC_FEC_SCHEME_STATIC;
    EXPECT_EQ(m_resilience->GetDynamicFecScheme(&scheme), QRTP_ERR_NOERR);
    EXPECT_EQ(scheme, DYNAMIC_FEC_SCHEME_ADAPTIVE);
}

// The first record is the inbound one and the second the outbound one. With STREAM_IN alone the
// second may be null, and no encoder is made.
TEST_F(SessionResilienceTest, AnInboundRegistrationWithoutAnOutboundRecordTakesNoFeedback)
{
    Make(QRTP_SESSION_AUDIO);
    FECInfo inbound;
    inbound.fecPayloadType = kFecPayloadType;
    inbound.srtpFecOrder = SRTP_FEC_ORDER_FEC_FIRST;
    EXPECT_EQ(m_resilience->RegisterFECInfo(&inbound, nullptr, STREAM_IN), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_resilience->HasFecDecoder());
    EXPECT_FALSE(m_resilience->HasFecEncoder());
    // The order comes from the record itself and is marked as negotiated, without a separate
    // SetSrtpFecOrder() call.
    EXPECT_EQ(m_context->GetInboundConfig().GetSrtpFecOrder(), SRTP_FEC_ORDER_FEC_FIRST);
    EXPECT_TRUE(m_context->GetInboundConfig().IsSrtpFecOrderNegotiatedByRova());
}

/// The FEC level and whether retransmission runs, for each kind of session and setting.
TEST_F(SessionResilienceTest, ChoosesTheFecLevelAndRetransmission)
{
    using namespace rova;
    const struct Case {
        QRTPSessionType type;
        // Whether RTX is registered for sending. This also moves the FEC level: audio over TCP
        // ends at NO_FEC with it and at PROBING without it, and an adaptive screen share goes from
        // NO_FEC to DYNAMIC_VIDEO when it is missing.
        bool rtxEncoder;
        DynamicFecScheme scheme;
        bool dynamicAudio;
        // TCP ends FEC and retransmission in the rows that use it. An unknown transport does not:
        // the static video row still gets STATIC_VIDEO with retransmission on.
        TransportType transport;
        bool disabled;
        // Screen share sent through the video pipeline. With RTX registered over UDP it turns
        // NO_FEC with retransmission into DYNAMIC_VIDEO without it.
        bool overVideo;
        int32_t level;
        // Compared only in rows with rtxEncoder set. In the others there is no RTX encoder to ask,
        // so the value has no effect.
        bool rtxOn;
    } cases[] = {
        {QRTP_SESSION_AUDIO, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_HYBRID_AUDIO, true},
        {QRTP_SESSION_AUDIO, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, true, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_DYNAMIC_AUDIO, true},
        {QRTP_SESSION_AUDIO_SLIDE, false, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_DYNAMIC_AUDIO, true},
        {QRTP_SESSION_AUDIO, true, DYNAMIC_FEC_SCHEME_STATIC, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_STATIC_AUDIO, true},
        {QRTP_SESSION_AUDIO, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_TCP, false, false,
         FEC_LEVEL_NO_FEC, false},
        {QRTP_SESSION_AUDIO, false, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_TCP, false, false,
         FEC_LEVEL_PROBING, false},
        {QRTP_SESSION_VIDEO, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_DYNAMIC_VIDEO, true},
        {QRTP_SESSION_VIDEO, true, DYNAMIC_FEC_SCHEME_STATIC, false, TRANSPORT_TYPE_UNKNOWN, false, false,
         FEC_LEVEL_STATIC_VIDEO, true},
        {QRTP_SESSION_VIDEO, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, true, false,
         FEC_LEVEL_PROBING, false},
        {QRTP_SESSION_SCREEN_SHARE, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_NO_FEC, true},
        {QRTP_SESSION_SCREEN_SHARE, false, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, false,
         FEC_LEVEL_DYNAMIC_VIDEO, false},
        {QRTP_SESSION_SCREEN_SHARE, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, false, true,
         FEC_LEVEL_DYNAMIC_VIDEO, false},
        {QRTP_SESSION_SCREEN_SHARE, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_UDP, true, false,
         FEC_LEVEL_PROBING, false},
        {QRTP_SESSION_GAMESTATE, true, DYNAMIC_FEC_SCHEME_ADAPTIVE, false, TRANSPORT_TYPE_TCP, false, false,
         FEC_LEVEL_NO_FEC, false},
    };
    // For example, audio with RTX over UDP and the adaptive scheme gives HYBRID_AUDIO; switching
    // dynamic audio on makes it DYNAMIC_AUDIO, and the static scheme makes it STATIC_AUDIO.
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << ", rtx " << row.rtxEncoder << ", scheme "
                                        << row.scheme << ", dynamic " << row.dynamicAudio << ", transport "
                                        << row.transport << ", disabled " << row.disabled);
        Make(row.type);
        // The transport and the pipeline are set on the context before the registrations, so that
        // the selections made from there on can read them.
        m_context->SetTransportType(row.transport);
        m_context->GetOutboundConfig().SetSharingOverVideoPipeline(row.overVideo);
        // ASSERT rather than EXPECT, because FecLevel() below uses the manager that this
        // registration creates.
        ASSERT_EQ(RegisterFec(STREAM_OUT), QRTP_ERR_NOERR);
        if (row.rtxEncoder) {
            ASSERT_EQ(RegisterRtx(STREAM_OUT), QRTP_ERR_NOERR);
        }
        // These setters run when the encoders already exist. No UpdateResilienceMode() call
        // follows, so they have to bring the encoders to the row's final level by themselves.
        m_resilience->EnableDynamicFecForAudio(row.dynamicAudio);
        m_resilience->SetDynamicFecScheme(row.scheme);
        m_resilience->DisableResilience(row.disabled);
        EXPECT_EQ(FecLevel(), row.level);
        if (row.rtxEncoder) {
            EXPECT_EQ(RtxOn(), row.rtxOn);
        }
    }
}

TEST_F(SessionResilienceTest, ATransportChangeOrLossHandledElsewhereApplyAtTheNextSelection)
{
    Make(QRTP_SESSION_VIDEO);
    RegisterFec(STREAM_OUT);
    RegisterRtx(STREAM_OUT);
    // The registrations select a level on their own; no explicit update is needed to reach it.
    // Adaptive is the default scheme, hence the dynamic level.
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    m_context->SetTransportType(TRANSPORT_TYPE_TCP);
    // The transport is written to the context, past the resilience part, so the selection has to
    // be started by hand. Going to TCP and back shows that nothing of the TCP choice sticks.
    m_resilience->UpdateResilienceMode();
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_NO_FEC);
    EXPECT_FALSE(RtxOn());
    m_context->SetTransportType(TRANSPORT_TYPE_UDP);
    m_resilience->UpdateResilienceMode();
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    EXPECT_TRUE(RtxOn());

    // True says that loss is handled elsewhere, which makes FEC of its own unnecessary and takes
    // the level to NO_FEC. No update call is needed here.
    m_resilience->ResetLossStats(true, 0);
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_NO_FEC);
    m_resilience->ResetLossStats(false, 0);
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    // Resetting the loss counts is not a change of the loss handling.
    m_resilience->ResetLossStats(true, 0);
    // With flags 0 the value false brought the level back to DYNAMIC_VIDEO a few lines above.
    // Staying at NO_FEC here shows that, with kLossResetCounters, the first argument is not
    // applied.
    m_resilience->ResetLossStats(false, kLossResetCounters);
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_NO_FEC);
}

TEST_F(SessionResilienceTest, ADynamicVideoLevelBesideRetransmissionTakesTheHybridMode)
{
    Make(QRTP_SESSION_VIDEO);
    m_resilience->EnableHybridResilience(true);
    // Both kinds of session are switched by the same call, but the permission for retransmission
    // beside a high-rate share is given to the screen share session only.
    EXPECT_EQ(m_context->GetDynamicFecModeWithRTX(), 1U);
    EXPECT_FALSE(m_context->IsRtxForHfpsShareEnabled());
    Make(QRTP_SESSION_SCREEN_SHARE);
    m_resilience->EnableHybridResilience(true);
    EXPECT_TRUE(m_context->IsRtxForHfpsShareEnabled());
    // The same setup without the hybrid switch is a row of the table test above and ends with
    // retransmission off. Here both run together, so the difference comes from
    // EnableHybridResilience() alone.
    m_context->GetOutboundConfig().SetSharingOverVideoPipeline(true);
    RegisterFec(STREAM_OUT);
    RegisterRtx(STREAM_OUT);
    EXPECT_EQ(FecLevel(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    EXPECT_TRUE(RtxOn());
}

TEST_F(SessionResilienceTest, AChangedOutboundOrderEmptiesTheRetransmissionHistory)
{
    Make(QRTP_SESSION_VIDEO);
    ASSERT_EQ(RegisterRtx(STREAM_OUT), QRTP_ERR_NOERR);
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    ASSERT_TRUE(RtxOn());
    // Fills the history with packets 1 to 3. Feedback for a number that is still kept queues one
    // RTX packet, so the queue length tells what the history holds.
    for (uint16_t seq = 1; seq <= 3; ++seq)
        ASSERT_EQ(rtx->CacheOrigPacket(kMediaSsrc, seq, *MakePacket(kMediaSsrc, kMediaPayloadType, seq, {1, 2, 3}), 0,
                                       rtx::kMediaPacket),
                  QRTP_ERR_NOERR);
    // The same order again keeps what was kept.
    m_resilience->SetSrtpRTXOrder(SRTP_RTX_ORDER_RTX_FIRST, STREAM_OUT);
    rtx->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(rtx->GetRtxPacketCount(), 1);

    // Kept in the clear, they would now leave without SRTP of their own.
    m_resilience->SetSrtpRTXOrder(SRTP_RTX_ORDER_SRTP_FIRST, STREAM_OUT);
    EXPECT_EQ(m_context->GetOutboundConfig().GetSrtpRTXOrder(), SRTP_RTX_ORDER_SRTP_FIRST);
    // The change also drops the retransmission of packet 1 that was already queued, as it was
    // built under the old order.
    EXPECT_EQ(rtx->GetRtxPacketCount(), 0);
    // Packets 2 and 3 were not asked for before, so a queue that stays empty can only mean that
    // the history itself has gone.
    rtx->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{2, 3});
    EXPECT_EQ(rtx->GetRtxPacketCount(), 0);

    // An inbound order is only stored.
    m_resilience->SetSrtpRTXOrder(SRTP_RTX_ORDER_SRTP_FIRST, STREAM_IN);
    EXPECT_EQ(m_context->GetInboundConfig().GetSrtpRTXOrder(), SRTP_RTX_ORDER_SRTP_FIRST);
    // The value 2 is neither of the two orders. It changes nothing, so the inbound side keeps what
    // was stored just before.
    m_resilience->SetSrtpRTXOrder(2, STREAM_BOTH);
    EXPECT_EQ(m_context->GetInboundConfig().GetSrtpRTXOrder(), SRTP_RTX_ORDER_SRTP_FIRST);
}

TEST_F(SessionResilienceTest, AChangedOutboundOrderEmptiesTheFecEncoder)
{
    Make(QRTP_SESSION_VIDEO);
    ASSERT_EQ(RegisterFec(STREAM_OUT), QRTP_ERR_NOERR);
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    // A block is four media packets and yields two FEC packets; the counts below rest on this.
    fec->OnFecConfigChange(FixedFecConfig(2, 4), NowMs());
    std::mt19937 random(3);
    uint16_t seq = 1;
    // The sequence number is shared by all calls, so the encoder sees one unbroken run of packets
    // across the changes of order.
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Bytes packet = MakeMediaPacket(kMediaSsrc, seq, 0, 200, random);
            CCmMessageBlock block = CCmMessageBlock::View(packet);
            fec->AddMediaPacket(0, kMediaSsrc, seq++, block, false, 2);
        }
    };
    // Packets 1 to 4 close a block and queue two FEC packets, while 5 and 6 wait in the next one.
    // Both kinds of state are needed to see what a change of order discards.
    send(6);
    ASSERT_EQ(fec->GetFecPacketCount(), 2U) << "one block closed, one open";
    m_resilience->SetSrtpFecOrder(SRTP_FEC_ORDER_SRTP_FIRST, STREAM_OUT, true);
    EXPECT_EQ(fec->GetFecPacketCount(), 2U) << "the same order keeps the queue";
    // The registration's order was negotiated, and holds against one that was not.
    m_resilience->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, STREAM_OUT, false);
    EXPECT_EQ(fec->GetFecPacketCount(), 2U);

    // Different from the order in force and negotiated this time, so it is applied. FEC packets
    // made for the old order must not go out under the new one, which is why the queue is emptied.
    m_resilience->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, STREAM_OUT, true);
    EXPECT_EQ(fec->GetFecPacketCount(), 0U);
    EXPECT_EQ(fec->GetLastFecPacketSize(), 0);
    // The open block went too: two more packets do not close it.
    send(2);
    // Had 5 and 6 survived, 7 and 8 would have completed their block and queued two FEC packets.
    // The next two packets complete a block made of 7 to 10.
    EXPECT_EQ(fec->GetFecPacketCount(), 0U);
    send(2);
    EXPECT_EQ(fec->GetFecPacketCount(), 2U);
}

TEST_F(SessionResilienceTest, NacksReachTheRetransmissionEncoder)
{
    Make(QRTP_SESSION_VIDEO);
    // A NACK may arrive before any RTX encoder exists. It is accepted without an error and has no
    // effect.
    EXPECT_EQ(m_resilience->OnRecvGenericNACK(kMediaSsrc, {1}), QRTP_ERR_NOERR);
    RegisterRtx(STREAM_OUT);
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    rtx->CacheOrigPacket(kMediaSsrc, 7, *MakePacket(kMediaSsrc, kMediaPayloadType, 7, {9}), 0, rtx::kMediaPacket);
    // The number asked for is the one cached just before, so exactly one retransmission is queued.
    EXPECT_EQ(m_resilience->OnRecvGenericNACK(kMediaSsrc, {7}), QRTP_ERR_NOERR);
    EXPECT_EQ(rtx->GetRtxPacketCount(), 1);
}

TEST_F(SessionResilienceTest, SequenceNumbersThatFecCoversAreNotAskedFor)
{
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "covered" : "not covered");
        Make(QRTP_SESSION_AUDIO);
        // At this point there is no RTX decoder to take the notice. It is not remembered for
        // later: the uncovered run still asks for the missing packets after it.
        m_resilience->OnFecPacketNotice(kMediaSsrc, 11, 19);
        ASSERT_EQ(RegisterRtx(STREAM_IN), QRTP_ERR_NOERR);
        const auto decoder = m_context->GetInboundConfig().GetRTXDecoderManager();
        // Receiving 10 and then 20 leaves 11 to 19 missing, exactly the range that the FEC notice
        // names. In the covered run nothing remains to be requested.
        for (const uint16_t seq : {10, 20})
            decoder->ReceivedRtpPacket(*MakePacket(kMediaSsrc, kMediaPayloadType, seq, {5}), rtx::kRecvOrdinary);
        if (covered)
            m_resilience->OnFecPacketNotice(kMediaSsrc, 11, 19);
        AdvanceMs(100);
        std::map<uint32_t, std::vector<uint16_t>> nacks;
        decoder->GetRtxNackSeqs(nacks);
        // operator[] adds an empty list for an SSRC that is missing from the map, so "no entry"
        // and "nothing to ask for" count alike.
        EXPECT_EQ(nacks[kMediaSsrc].empty(), covered);
    }
}

TEST_F(SessionResilienceTest, RestoredPacketsReachTheirStreamMarkedByHowTheyCame)
{
    Make(QRTP_SESSION_AUDIO);
    const auto media = MakePacket(kMediaSsrc, kMediaPayloadType, 10, {1, 2, 3, 4});
    m_resilience->RecoveredPacket(0, kMediaSsrc, 10, *media);
    // The last argument says that the retransmission was itself rebuilt by FEC, so this delivery
    // carries both marks, while the one before has only the FEC mark.
    m_resilience->RetransmittedPacket(kMediaSsrc, *media, true);
    ASSERT_EQ(m_delivered.size(), 2U);
    EXPECT_EQ(m_delivered[0].bytes, BytesOf(*media));
    EXPECT_TRUE(m_delivered[0].recoveredByFec);
    EXPECT_FALSE(m_delivered[0].retransmitted);
    EXPECT_TRUE(m_delivered[1].recoveredByFec);
    EXPECT_TRUE(m_delivered[1].retransmitted);
}

TEST_F(SessionResilienceTest, ARetransmissionThatFecRebuiltGoesToTheRetransmissionDecoder)
{
    const CTraceCapture capture;
    Make(QRTP_SESSION_AUDIO);
    ASSERT_EQ(RegisterRtx(STREAM_IN), QRTP_ERR_NOERR);
    const auto media = MakePacket(kMediaSsrc, kMediaPayloadType, 20, {5, 6, 7, 8});
    // The payload of an RTX packet is the whole media packet, header included. That is what lets
    // the delivered bytes be compared with the original below.
    const auto rtxPacket = MakePacket(kRtxSsrc, kRtxPayloadType, 300, BytesOf(*media));

    // Without FEC for retransmissions the rebuilt packet is dropped.
    m_resilience->RecoveredPacket(0, kRtxSsrc, 300, *rtxPacket);
    EXPECT_TRUE(m_delivered.empty());
    EXPECT_TRUE(capture.Contains("recovered a rtx, but fec is not enabled for rtx"));

    ASSERT_EQ(m_resilience->EnableFECForRTX(true), QRTP_ERR_NOERR);
    // The receiver has seen the media around the lost packet.
    const auto decoder = m_context->GetInboundConfig().GetRTXDecoderManager();
    // Packets 19 and 21 open a gap at 20, so the decoder is waiting for the packet that the
    // retransmission carries.
    for (const uint16_t seq : {19, 21})
        decoder->ReceivedRtpPacket(*MakePacket(kMediaSsrc, kMediaPayloadType, seq, {5}), rtx::kRecvOrdinary);
    // The hook refuses the RTX SSRC, the payload type then marks the packet as a retransmission,
    // and the RTX decoder unwraps it. Packet 20 comes back through the hook under its media SSRC.
    m_resilience->RecoveredPacket(0, kRtxSsrc, 300, *rtxPacket);
    ASSERT_EQ(m_delivered.size(), 1U);
    EXPECT_EQ(m_delivered[0].ssrc, kMediaSsrc);
    EXPECT_EQ(m_delivered[0].bytes, BytesOf(*media));
    EXPECT_TRUE(m_delivered[0].retransmitted);
    EXPECT_TRUE(m_delivered[0].recoveredByFec);

    // A rebuilt packet of another payload type is not a retransmission.
    const auto other = MakePacket(kRtxSsrc, kMediaPayloadType, 301, {1});
    // It has the RTX SSRC but the media payload type, so neither a stream nor the RTX decoder
    // takes it, and the count stays at one.
    m_resilience->RecoveredPacket(0, kRtxSsrc, 301, *other);
    EXPECT_EQ(m_delivered.size(), 1U);
}

TEST_F(SessionResilienceTest, ARetransmittedFecPacketNeedsRetransmissionForFec)
{
    CTraceCapture capture;
    Make(QRTP_SESSION_VIDEO);
    ASSERT_EQ(RegisterFec(STREAM_IN), QRTP_ERR_NOERR);
    m_streamSsrc = 0;
    const auto fecPacket = MakePacket(0x6666, kFecPayloadType, 5, {0, 0, 0, 0});
    m_resilience->RetransmittedPacket(0x6666, *fecPacket, false);
    EXPECT_TRUE(capture.Contains("recovered a fec, but rtx is not enabled for fec"));
    // The first message would still be found without this, and the check after enabling the switch
    // would then fail.
    capture.Clear();
    m_resilience->EnableRTXForFEC(true);
    m_resilience->RetransmittedPacket(0x6666, *fecPacket, false);
    // Shows only that the packet got past the switch; the four zero bytes of payload are not
    // checked for any repair result.
    EXPECT_FALSE(capture.Contains("rtx is not enabled for fec"));
}

/// Under inbound SRTP a restored packet of the other kind is unprotected only in the order in which it was protected
/// on its own: a rebuilt retransmission when FEC covered SRTP packets (both orders 0), a retransmitted FEC packet
/// when retransmission carried SRTP packets (both orders 1). A plain packet then fails and is dropped.
TEST_F(SessionResilienceTest, ARestoredPacketOfTheOtherKindIsUnprotectedInItsOrder)
{
    // SRTP has to be initialised before the inbound security configuration in the loop can set up
    // a session.
    InitSrtpOnce();
    const struct {
        bool rebuiltRetransmission;
        SrtpFecOrder fecOrder;
        SrtpRtxOrder rtxOrder;
        // Whether an unprotect attempt is expected. The packets here were never protected, so an
        // attempt fails authentication and shows up as a warning.
        bool unprotected;
    } cases[] = {
        {true, SRTP_FEC_ORDER_SRTP_FIRST, SRTP_RTX_ORDER_RTX_FIRST, true},
        {true, SRTP_FEC_ORDER_FEC_FIRST, SRTP_RTX_ORDER_RTX_FIRST, false},
        {true, SRTP_FEC_ORDER_SRTP_FIRST, SRTP_RTX_ORDER_SRTP_FIRST, false},
        {false, SRTP_FEC_ORDER_FEC_FIRST, SRTP_RTX_ORDER_SRTP_FIRST, true},
        {false, SRTP_FEC_ORDER_SRTP_FIRST, SRTP_RTX_ORDER_SRTP_FIRST, false},
        {false, SRTP_FEC_ORDER_FEC_FIRST, SRTP_RTX_ORDER_RTX_FIRST, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "rebuilt retransmission " << row.rebuiltRetransmission << ", orders "
                                        << row.fecOrder << " " << row.rtxOrder);
        // Made anew for each row, so that a warning from an earlier row is not counted.
        const CTraceCapture capture;
        Make(QRTP_SESSION_AUDIO);
        m_streamSsrc = 0;
        ASSERT_EQ(m_context->SetInboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
        ASSERT_EQ(RegisterFec(STREAM_IN), QRTP_ERR_NOERR);
        ASSERT_EQ(RegisterRtx(STREAM_IN), QRTP_ERR_NOERR);
        // Both switches are on in all rows. Otherwise the packet would be dropped before the
        // orders matter.
        m_resilience->EnableFECForRTX(true);
        m_resilience->EnableRTXForFEC(true);
        // Passed as negotiated because the FEC registration has already fixed an order, which one
        // that was not negotiated does not replace.
        m_resilience->SetSrtpFecOrder(row.fecOrder, STREAM_IN, true);
        m_resilience->SetSrtpRTXOrder(row.rtxOrder, STREAM_IN);
        if (row.rebuiltRetransmission) {
            const auto media = MakePacket(kMediaSsrc, kMediaPayloadType, 20, {5, 6, 7, 8});
            m_resilience->RecoveredPacket(0, kRtxSsrc, 300,
                                          *MakePacket(kRtxSsrc, kRtxPayloadType, 300, BytesOf(*media)));
        } else {
            m_resilience->RetransmittedPacket(0x6666, *MakePacket(0x6666, kFecPayloadType, 5, {0, 0, 0, 0}), false);
        }
        EXPECT_EQ(capture.Contains(kTraceWarning, "UnprotectRTP fail, ret="), row.unprotected);
    }
}

TEST_F(SessionResilienceTest, TheOverheadLimitReachesTheFecEncoder)
{
    Make(QRTP_SESSION_VIDEO);
    // Set while there is no encoder yet, so the limit has to be kept and applied when the
    // registration makes one. The second call must reach the encoder that is already running.
    m_resilience->SetMaxFecOverhead(25);
    RegisterFec(STREAM_OUT);
    const double made = m_context->GetOutboundConfig().GetRovaEncoderManager()->GetMaxFecToRtpRatio();
    m_resilience->SetMaxFecOverhead(50);
    const double changed = m_context->GetOutboundConfig().GetRovaEncoderManager()->GetMaxFecToRtpRatio();
    EXPECT_LT(made, changed);
    // The limit is a share of all packets, while the encoder holds the ratio of FEC to media. 25
    // percent is 0.25 / 0.75, about 0.33, and 50 percent is 0.5 / 0.5, or 1.
    EXPECT_NEAR(made, 0.25 / 0.75, 1e-9);
    EXPECT_NEAR(changed, 1.0, 1e-9);
}

/// The managers live in the context and may outlive the session part, or call while the session is torn down.
TEST_F(SessionResilienceTest, CallbacksAfterTheCloseOrTheSessionPartDoNothing)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        Make(QRTP_SESSION_AUDIO);
        // Make() keeps the recorded deliveries, and the check at the end of each round needs an
        // empty list.
        m_delivered.clear();
        ASSERT_EQ(RegisterRtx(STREAM_IN), QRTP_ERR_NOERR);
        ASSERT_EQ(m_resilience->EnableFECForRTX(true), QRTP_ERR_NOERR);
        const auto decoder = m_context->GetInboundConfig().GetRTXDecoderManager();
        for (const uint16_t seq : {19, 21})
            decoder->ReceivedRtpPacket(*MakePacket(kMediaSsrc, kMediaPayloadType, seq, {5}), rtx::kRecvOrdinary);
        // The context still holds the RTX decoder in both cases, so the decoder can call back into
        // a part that has gone or has been closed.
        if (destroy)
            m_resilience.reset();
        else
            m_resilience->CloseCallbacks();
        const auto media = MakePacket(kMediaSsrc, kMediaPayloadType, 20, {5});
        auto rtxPacket = MakePacket(kRtxSsrc, kRtxPayloadType, 300, BytesOf(*media));
        // Packet 20 fills the gap between 19 and 21, so the decoder has something to hand on.
        // Nothing may be recorded, because its callback must no longer reach the hook.
        decoder->ReceivedRtpPacket(*rtxPacket, rtx::kRecvOrdinary);
        EXPECT_TRUE(m_delivered.empty());
    }
}

} // namespace
} // namespace qrtp::test
