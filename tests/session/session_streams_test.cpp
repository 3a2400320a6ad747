// The streams that a session builds, and what their owners' deleter leaves behind.

#include "base/ssrc_registry.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "qrtp/rtp_packet.h"
#include "session/rtp_session_client.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <array>
#include <gtest/gtest.h>
#include <span>
#include <utility>

namespace qrtp {
namespace {

constexpr uint32_t kRemoteSsrc = 0x5EED0001;
constexpr CodecInfo kOpus{CODEC_TYPE_AUDIO_FIRST, 111, 48000};

using OutboundKey = std::array<uint8_t, 30>;
// The two keys differ, so going from the first to the second is a real key change. Bytes not
// listed in an initializer are zero.
const OutboundKey kKeys[] = {{1, 2, 3}, {4, 5, 6}};

// The configuration only points at the caller's array, so the key has to stay alive at least until
// the call returns. The arrays in kKeys last for the whole run.
Result SetOutboundKey(IRTPSessionClient& session, const OutboundKey& key)
{
    CryptoConfiguration crypto;
    crypto.suiteType = AES_CM_128_HMAC_SHA1_80;
    crypto.masterKey = key.data();
    crypto.keyLength = static_cast<uint32_t>(key.size());
    crypto.rtpService = crypto.rtcpService = SECURITY_SERVICE_BOTH;
    return session.SetOutboundSecurityConfiguration(&crypto);
}

// Gives each test a running audio session that Make can replace and Release can end early. Both
// pointers name the same object, and the one counted reference belongs to m_interface, so
// m_session must not be used once Release has run.
class SessionStreams : public test::CVirtualClockTest {
protected:
    SessionStreams() { Make(QRTP_SESSION_AUDIO); }
    ~SessionStreams() override { Release(); }

    // Replaces the session of the fixture. If the factory gives null, both pointers stay null,
    // because Release cleared them first.
    void Make(QRTPSessionType type, bool enableRTCP = true)
    {
        Release();
        QRTPSessionParams params;
        params.sessionType = type;
        params.enableRTCP = enableRTCP;
        m_interface = QRTPCreateRTPSessionClient(params, false);
        if (m_interface == nullptr)
            return;
        // This is the reference that Release gives back; each successful Make takes exactly one.
        m_interface->IncreaseReference();
        m_session = dynamic_cast<CRTPSessionClient*>(m_interface);
    }
    // Can be called repeatedly: tests end the session in mid-test and the destructor calls this
    // again. Clearing the pointers is what keeps the second call from giving back a reference
    // twice.
    void Release()
    {
        if (m_interface != nullptr)
            m_interface->DecreaseReference();
        m_interface = nullptr;
        m_session = nullptr;
    }

    IRTPSessionClient* m_interface = nullptr;
    CRTPSessionClient* m_session = nullptr;
};

TEST_F(SessionStreams, ARemoteStreamIsBuiltOnceAndItsSsrcIsInUseWhileItLives)
{
    bool created = false;
    auto first = m_session->BuildRemoteStream(kRemoteSsrc, kOpus, created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));
    // While the first stream lives, a second build for the same SSRC hands out that stream and
    // resets the flag to false.
    auto again = m_session->BuildRemoteStream(kRemoteSsrc, kOpus, created);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(created);
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), first);

    // Both pointers have to go before the stream ends, since each one owns it. The session's
    // lookup doesn't keep it alive, so the last reset runs the deleter, which takes the stream out
    // of the lookup and frees the SSRC.
    first.reset();
    again.reset();
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), nullptr);
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
}

TEST_F(SessionStreams, AStreamOfACollidingSsrcIsTracedAndBuiltAllTheSame)
{
    const test::CTraceCapture trace(kTraceWarning);
    // Using one generated SSRC for both directions makes the collision certain instead of leaving
    // it to chance.
    const uint32_t local = GenerateSSRC();
    auto sending = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(sending, nullptr);
    auto receiving = m_session->BuildRemoteStream(local, kOpus);
    ASSERT_NE(receiving, nullptr);
    // The directions are kept apart: the receiving build must not hand out the sending stream that
    // has the same number.
    EXPECT_NE(receiving, sending);
    EXPECT_TRUE(trace.Contains("BuildRemoteStream, local and remote SSRC collision!!! ssrc=" + std::to_string(local)));
}

TEST_F(SessionStreams, ADyingStreamLeavesTheNewerStreamOfItsSsrcAlone)
{
    auto older = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    ASSERT_NE(older, nullptr);
    // A BYE takes the stream out of the map while a channel still holds it; the SSRC then comes back.
    m_session->OnRecvBYE(kRemoteSsrc);
    auto newer = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(newer, older);

    // The older stream's deleter runs while the map entry of this SSRC already belongs to the
    // newer one. A deleter that erased by SSRC alone would take the newer stream out and free a
    // number still in use.
    older.reset();
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), newer);
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));
    newer.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
}

TEST_F(SessionStreams, ARemoteSsrcStaysInUseWhileAnySessionStillReceivesIt)
{
    QRTPSessionParams params;
    params.sessionType = QRTP_SESSION_VIDEO;
    IRTPSessionClient* otherInterface = QRTPCreateRTPSessionClient(params, false);
    ASSERT_NE(otherInterface, nullptr);
    // This second session is outside the fixture, so its reference is taken and given back by
    // hand.
    otherInterface->IncreaseReference();
    auto* other = dynamic_cast<CRTPSessionClient*>(otherInterface);
    ASSERT_NE(other, nullptr);

    auto ours = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    auto theirs = other->BuildRemoteStream(kRemoteSsrc, kOpus);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    // A BYE and then the stream's end give the SSRC back twice in one session; the other session still holds it.
    m_session->OnRecvBYE(kRemoteSsrc);
    ours.reset();
    // Holds have to be kept apart by session. With a bare counter, two sessions would make 2, the
    // BYE 1 and the stream's end 0, and the SSRC would look free while the other session still
    // receives it.
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));
    // The source proposes just this one number, so the generator can't move on to another, and 0
    // is its answer when it finds none free.
    EXPECT_EQ(GenerateSSRCFrom([] { return kRemoteSsrc; }), 0U);

    // A session that ends gives back what its streams still hold.
    otherInterface->DecreaseReference();
    // The SSRC is free here although `theirs` still owns a stream; the end of the session is
    // enough.
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
    // This stream ends after its session, so its deleter has no session left to work on and the
    // SSRC must simply stay free.
    theirs.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
}

/// The bytes of one audio packet from `ssrc`.
std::vector<uint8_t> AudioPacket(uint32_t ssrc, uint16_t sequence)
{
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetSequenceNumber(sequence);
    packet.SetPayloadType(kOpus.payloadType);
    // The timestamp grows by 960 a packet, which is 20 ms at 48000 Hz: sequence 1 gives 960 and
    // sequence 2 gives 1920.
    packet.SetTimestamp(960U * sequence);
    const uint8_t payload[] = {1, 2, 3, 4};
    packet.SetPayload(payload, sizeof payload);
    CCmMessageBlock block;
    // An ASSERT would not compile in a function that returns a value, hence EXPECT.
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    const std::span<const uint8_t> bytes = block.Bytes();
    // The bytes are copied out because the span looks into a block that ends with this function.
    return {bytes.begin(), bytes.end()};
}

TEST_F(SessionStreams, AChannelDroppingItsReceiveStreamsLeavesTheNewerStreamOfTheirSsrcAlone)
{
    constexpr uint32_t kOtherSsrc = 0x5EED0002;
    // A packet names only its payload type; this registration ties 111 to the codec and the clock
    // rate that a receive stream is built with.
    m_interface->RegisterCodecInfo(kOpus.codecType, kOpus.payloadType, kOpus.clockRate, STREAM_BOTH);
    IRTPChannel* first = m_interface->CreateRTPChannel(1);
    IRTPChannel* second = m_interface->CreateRTPChannel(2);
    first->IncreaseReference();
    second->IncreaseReference();
    const auto deliver = [](IRTPChannel* channel, const std::vector<uint8_t>& bytes) {
        return channel->ReceiveRTPData(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    };

    ASSERT_EQ(deliver(first, AudioPacket(kRemoteSsrc, 1)), QRTP_ERR_NOERR);
    // After a BYE the SSRC comes back in the second channel, with a stream of its own.
    m_session->OnRecvBYE(kRemoteSsrc);
    ASSERT_EQ(deliver(second, AudioPacket(kRemoteSsrc, 2)), QRTP_ERR_NOERR);
    const auto newer = m_session->GetRemoteStream(kRemoteSsrc);
    ASSERT_NE(newer, nullptr);

    // The first channel drops its older stream at its next packet.
    m_session->ClearStreams(STREAM_IN);
    // The packet has another SSRC on purpose. One from kRemoteSsrc would involve the first channel
    // with that number again and blur what dropping the older stream did.
    ASSERT_EQ(deliver(first, AudioPacket(kOtherSsrc, 1)), QRTP_ERR_NOERR);
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), newer);
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));

    first->Close();
    second->Close();
    // The references taken after CreateRTPChannel are given back only after both channels are
    // closed.
    first->DecreaseReference();
    second->DecreaseReference();
}

TEST_F(SessionStreams, AStreamThatOutlivesItsSessionOnlyFreesItsSsrc)
{
    auto receiving = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    const uint32_t local = GenerateSSRC();
    auto sending = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(receiving, nullptr);
    ASSERT_NE(sending, nullptr);
    // Ends the session while the test still owns a stream of each direction, so both deleters run
    // with no session behind them. What is left for them is to give back the numbers.
    Release();
    receiving.reset();
    sending.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
    // A freed local SSRC can be reserved again.
    EXPECT_TRUE(RegisterGeneratedSSRC(local));
    // The successful registration above reserved the number once more. The registry isn't part of
    // the session, so the test gives the number back itself.
    RemoveSSRC(local);
}

TEST_F(SessionStreams, StreamsAreFoundInTheirDirectionOnly)
{
    auto stream = m_session->BuildStream(GenerateSSRC(), 48000, STREAM_OUT);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_OUT), stream);
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_IN), nullptr);
    // STREAM_NONE matches neither direction; it is not a way to search both.
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_NONE), nullptr);
}

TEST_F(SessionStreams, ASendingStreamRemovedWhileItLivesGivesBackItsSsrcAndLeavesANewerStreamAlone)
{
    const uint32_t local = GenerateSSRC();
    auto older = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(older, nullptr);
    // The stream is removed by SSRC while `older` still owns it, so the later end of that object
    // must find nothing left to do.
    m_session->RemoveStream(local, STREAM_OUT, StreamRemovalReason::Released);
    EXPECT_EQ(m_session->GetLocalStream(local), nullptr);
    // Given back to the generator, the SSRC can be reserved again, here by a newer stream of the session.
    ASSERT_TRUE(RegisterGeneratedSSRC(local));
    auto newer = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(newer, nullptr);

    // Same number, different object: the older stream's end may neither erase the newer stream's
    // entry nor free its reservation.
    older.reset();
    EXPECT_EQ(m_session->GetLocalStream(local), newer);
    EXPECT_FALSE(RegisterGeneratedSSRC(local)) << "the newer stream still holds the SSRC";
    newer.reset();
    EXPECT_TRUE(RegisterGeneratedSSRC(local));
    RemoveSSRC(local);
}

// Outbound SRTP refuses an ended stream's SSRC for the rest of its key, so the generator must not hand it out again
// meanwhile: a stream that drew it would send nothing.
TEST_F(SessionStreams, AnEndedSendingStreamKeepsItsSsrcFromTheGeneratorUntilTheOutboundKeyChanges)
{
    const auto setKey = [this](const OutboundKey& key) { return SetOutboundKey(*m_interface, key); };
    // The library is initialized before the first key is set, as in the other tests here that turn
    // SRTP on.
    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    ASSERT_EQ(setKey(kKeys[0]), QRTP_ERR_NOERR);
    const uint32_t local = GenerateSSRC();
    auto stream = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(stream, nullptr);
    stream.reset();
    EXPECT_FALSE(RegisterGeneratedSSRC(local));
    // Removing a stream that has already ended must not open a second way to free the number; it
    // stays reserved as long as the key does.
    m_session->RemoveStream(local, STREAM_OUT, StreamRemovalReason::Released);
    EXPECT_FALSE(RegisterGeneratedSSRC(local));

    ASSERT_EQ(setKey(kKeys[1]), QRTP_ERR_NOERR);
    EXPECT_TRUE(RegisterGeneratedSSRC(local));
    RemoveSSRC(local);

    // The session's end lets the last key's SSRCs go too.
    const uint32_t last = GenerateSSRC();
    // Nothing keeps the returned pointer, so this stream ends with the statement. The next line
    // already sees the SSRC of an ended stream under the second key.
    ASSERT_NE(m_session->BuildStream(last, kOpus.clockRate, STREAM_OUT), nullptr);
    EXPECT_FALSE(RegisterGeneratedSSRC(last));
    Release();
    EXPECT_TRUE(RegisterGeneratedSSRC(last));
    RemoveSSRC(last);
}

// A sending stream removed while it lives gives its SSRC back then, and its end gives nothing back again, before or
// after its session's: the SSRC may have gone to another owner meanwhile, here a stream of another session, and must
// stay reserved for it.
TEST_F(SessionStreams, ASendingStreamRemovedWhileItLivesGivesItsSsrcBackOnlyOnce)
{
    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    // Four rounds cover both choices of SRTP and both orders of the stream's and the session's
    // end.
    for (const auto& [srtp, outlivesSession] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(srtp ? "with outbound SRTP and a key change" : "without SRTP");
        SCOPED_TRACE(outlivesSession ? "the stream ends after its session" : "the stream ends before its session");
        Make(QRTP_SESSION_AUDIO);
        if (srtp) {
            ASSERT_EQ(SetOutboundKey(*m_interface, kKeys[0]), QRTP_ERR_NOERR);
        }
        const uint32_t local = GenerateSSRC();
        auto older = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
        ASSERT_NE(older, nullptr);
        m_session->RemoveStream(local, STREAM_OUT, StreamRemovalReason::Released);
        // Under SRTP the removed stream's number stays reserved until the key changes. Without
        // this second key the draw below would give 0 instead of the number.
        if (srtp) {
            ASSERT_EQ(SetOutboundKey(*m_interface, kKeys[1]), QRTP_ERR_NOERR);
        }

        QRTPSessionParams params;
        params.sessionType = QRTP_SESSION_AUDIO;
        IRTPSessionClient* otherInterface = QRTPCreateRTPSessionClient(params, false);
        ASSERT_NE(otherInterface, nullptr);
        otherInterface->IncreaseReference();
        auto* other = dynamic_cast<CRTPSessionClient*>(otherInterface);
        ASSERT_NE(other, nullptr);
        // Proposes the one number only, so the draw either reserves it and returns it or returns 0
        // because someone holds it.
        const auto drawLocal = [local] { return GenerateSSRCFrom([local] { return local; }); };
        ASSERT_EQ(drawLocal(), local);
        auto theirs = other->BuildStream(local, kOpus.clockRate, STREAM_OUT);
        ASSERT_NE(theirs, nullptr);

        // Decides which end comes first. When the session goes here, the Release further down
        // finds null pointers and does nothing; otherwise that later call ends the session after
        // the stream.
        if (outlivesSession)
            Release();
        older.reset();
        EXPECT_EQ(drawLocal(), 0U) << "the other session's stream holds the SSRC";
        Release();
        EXPECT_EQ(drawLocal(), 0U) << "the other session's stream holds the SSRC";

        theirs.reset();
        otherInterface->DecreaseReference();
        EXPECT_TRUE(RegisterGeneratedSSRC(local));
        // Leaves the number free, so a round hands no reservation on to the next.
        RemoveSSRC(local);
    }
}

/// A receiver report of one SSRC, with no report block.
std::vector<uint8_t> ReceiverReport()
{
    return {0x80, 201, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
}

TEST_F(SessionStreams, ReceivedRtcpIsUnprotectedFirstAndRefusedWithoutAnRtcpHandler)
{
    const test::CTraceCapture trace(kTraceVerbose);
    // Replaces the fixture's session by one without RTCP handling.
    Make(QRTP_SESSION_AUDIO, false);
    std::vector<uint8_t> bytes = ReceiverReport();
    CCmMessageBlock compound = CCmMessageBlock::View(bytes);
    EXPECT_EQ(m_session->HandleRecvedRTCPPacket(compound), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CRTPSessionBase::HandleRecvedRTCPPacket: receiving an RTCP packet, but "
                                              "RTCP module isn't enabled."));

    // Under SRTP the unauthenticated compound fails its unprotect, and that failure is what the engine gets.
    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    std::array<uint8_t, 30> key{};
    key.fill(0x5A);
    CryptoConfiguration config;
    config.masterKey = key.data();
    config.keyLength = static_cast<uint32_t>(key.size());
    ASSERT_EQ(m_interface->SetInboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    bytes = ReceiverReport();
    // Assigning the vector may move its storage, so the second report needs a view of its own.
    CCmMessageBlock protectedCompound = CCmMessageBlock::View(bytes);
    const Result refused = m_session->HandleRecvedRTCPPacket(protectedCompound);
    EXPECT_NE(refused, QRTP_ERR_NOERR);
    // With no handler a compound that got past the unprotect would end as not supported. Another
    // failure shows that the unprotect comes first.
    EXPECT_NE(refused, QRTP_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains(kTraceVerbose, "CRTPSessionBase::HandleRecvedRTCPPacket: Failed to unprotect the RTCP "
                                              "packet, err: " +
                                                  std::to_string(refused)));
    // Still the one line from the first compound, as the second was refused before it reached the
    // handler check.
    EXPECT_EQ(trace.Count("RTCP module isn't enabled"), 1U);
}

TEST_F(SessionStreams, OnlyTheFirstReceivedPacketIsTracedUntilAFailover)
{
    const test::CTraceCapture trace(kTraceInfo);
    RTPPacketRecvInfo info;
    info.ssrc = kRemoteSsrc;
    info.sequence = 7;
    info.clockRate = 48000;
    m_session->NotifyRTPPacketReceived(info, 0, 0);
    info.sequence = 8;
    m_session->NotifyRTPPacketReceived(info, 0, 0);
    EXPECT_EQ(trace.Count("Session starting to receive RTP packet. Session info: ssrc = " +
                          std::to_string(kRemoteSsrc) + ", seq = 7, timestamp = 0"),
              1U);
    // The packet with sequence 8 added no line, since the session had already announced its start
    // with sequence 7.
    EXPECT_EQ(trace.Count("Session starting to receive RTP packet"), 1U);

    ASSERT_EQ(m_interface->Failover(), QRTP_ERR_NOERR);
    info.sequence = 9;
    m_session->NotifyRTPPacketReceived(info, 0, 0);
    m_session->NotifyRTPPacketReceived(info, 0, 0);
    // Failover arms the line again for one packet: the first call with sequence 9 raises the count
    // from 1 to 2 and the repeated call leaves it there.
    EXPECT_EQ(trace.Count("Session starting to receive RTP packet"), 2U);
    EXPECT_TRUE(trace.Contains("ssrc = " + std::to_string(kRemoteSsrc) + ", seq = 9"));
}

TEST_F(SessionStreams, AnAudioSessionRefusesPictureLossRequests)
{
    const test::CTraceCapture trace(kTraceWarning);
    EXPECT_EQ(m_session->OnPictureLossIndication(kRemoteSsrc, PictureLossIndicationRecord{}), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CRTPSessionBase::OnPictureLossIndication: PLI not supported, err: " +
                                                  std::to_string(QRTP_ERR_NOT_SUPPORTED)));
}

} // namespace
} // namespace qrtp
