/*
 * Drives the record-level protection of CRTPChannel with fakes on both sides. A record given to
 * PrepareToSendMediaData ends in TestChannel::sent, and one given to HandleRecvMediaData ends in a
 * media sink, so the tests compare bytes at both ends without building a stream. The content
 * cipher, SFrame and the loss of the session are each switched through FakeSession or the
 * channel's setters. The channels get plain pointers to the cipher and the sink, so both must
 * outlive them. Further tests cover the vid check and the payload type cache, which read the
 * context that session and channel share.
 */
#include "channel/fake_cipher.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FakeCipher;

/// A session that answers what the channel's protection and checks ask, and nothing else.
class FakeSession final : public IChannelSession {
public:
    void AddChannelUser() override {}
    void ReleaseChannelUser() override {}
    void RemoveChannel(CRTPChannel& /*channel*/) override {}
    std::shared_ptr<CRTPSessionContext> GetSessionContext() const override { return context; }
    // Both builders give null, so a path that needs a stream cannot be run with this session.
    std::shared_ptr<CRTPStream> BuildStream(uint32_t, uint32_t, StreamDirection) override { return nullptr; }
    std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t, const CodecInfo&) override { return nullptr; }
    void RemoveStream(uint32_t, StreamDirection, StreamRemovalReason) override {}
    void RemoveReceiveStream(const CRTPStream&, StreamRemovalReason) override {}
    std::recursive_mutex& ReceiveMutex() override { return m_receiveMutex; }
    bool HasRTCPHandler() const override { return false; }
    void NotifyRTPPacketReceived(const RTPPacketRecvInfo&, uint32_t, uint32_t) override {}
    bool GetRecvLossRatio(float& ratio) const override
    {
        ratio = 0;
        return false;
    }
    // The values are fixed and nonzero, so a sink can tell a filled TimeSyncInfo from a default
    // one. The tick is not set here.
    bool GetTimeSyncInfo(TimeSyncInfo& info, uint32_t /*nowMs*/) const override
    {
        info.sendLossRatio = 0.25F;
        info.recvLossRatio = 0.5F;
        info.rttMs = 80;
        return true;
    }
    bool IsSFrameEnabled() const override { return sframe; }
    /// SFrame without a key: every protection fails.
    std::span<uint8_t> EncryptFrame(std::span<const uint8_t> /*payload*/, std::span<uint8_t> /*output*/) override
    {
        // The count shows that a failure came from this call and not from a check before it.
        ++encryptedFrames;
        return {};
    }
    std::span<uint8_t> DecryptFrame(std::span<const uint8_t> /*payload*/, std::span<uint8_t> /*output*/) override
    {
        return {};
    }
    Result LogAndSendRTPPacket(CCmMessageBlock&, const CRTPPacketMetaInfo&, const RTPPacketSendInfo&) override
    {
        return QRTP_ERR_NOERR;
    }
    void NotifyRTPPacketSent(const RTPPacketSendInfo&, uint32_t, bool) override {}
    uint32_t HandleT0FrameDropped(uint32_t) override { return 0; }
    uint32_t OnSendBufferMaxDelay(uint32_t) override { return 0; }
    bool PostToSendingThread(std::function<void()>) override { return false; }
    void WaitForSendingThread() override {}
    Result GetRemoteStatistics(uint32_t, RemoteVidStatsRecord&) override { return QRTP_ERR_NOERR; }
    Result GetLocalStatistics(LocalVidStatsRecord*, uint32_t&, bool) override { return QRTP_ERR_NOERR; }
    bool IsVoIPMetricsReportEnabled() const override { return false; }
    Result RegisterDefaultPayloadType(uint8_t, CodecType) override { return QRTP_ERR_NOERR; }

    // TestChannel hands this same context to its base class, so a codec or extension registered
    // here by a test is seen by the channel.
    std::shared_ptr<CRTPSessionContext> context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
    bool sframe = false;
    int encryptedFrames = 0;

private:
    std::recursive_mutex m_receiveMutex;
};

/// A channel whose sending keeps the content that it would packetize.
class TestChannel final : public CRTPChannel {
public:
    TestChannel(FakeSession& session, uint32_t clearLength)
        : CRTPChannel(session, session.context, 1), m_clearLength(clearLength)
    {}

    using CRTPChannel::CheckVid;
    using CRTPChannel::GetPayloadTypeByCodecType;
    using CRTPChannel::HandleRecvMediaData;
    using CRTPChannel::PrepareToSendMediaData;

    Result UpdateCSI(uint32_t /*csi*/) override { return QRTP_ERR_NOERR; }
    std::shared_ptr<CRTPStream> GetStream(uint32_t, uint32_t) override { return nullptr; }
    void ClearLocalStreams() override {}
    void GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& /*streams*/) override {}
    Result CheckMediaData(const MediaDataRecord*) override { return QRTP_ERR_NOERR; }
    // The bytes are copied during the call, because the record need not point at them afterwards.
    // The answer is always success, so an error out of PrepareToSendMediaData arose before this
    // step.
    Result TryToSendMediaData(MediaDataRecord& record) override
    {
        sent.assign(record.data, record.data + record.size);
        return QRTP_ERR_NOERR;
    }
    std::shared_ptr<CRTPStream> BuildStreamToSendMedia(const MediaDataRecord&) override { return nullptr; }
    // With 12, the first 12 bytes of a record stay readable and the cipher gets the rest; with 0
    // it gets the whole record.
    uint32_t GetClearHeaderLength() const override { return m_clearLength; }
    void ResetPayloadTypeCache() override { ResetChannelPayloadTypeCache(); }

    // Each send replaces the content, so this holds the last record, and it stays empty if none
    // got this far.
    Bytes sent;

private:
    const uint32_t m_clearLength;
};

// Both vectors grow by one for each delivery, so the same index in them means the same record.
// There is no lock: use it only where one thread delivers.
class RecordingMediaSink final : public IRTPMediaDataSink {
public:
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& timeSync) override
    {
        contents.emplace_back(record.data, record.data + record.size);
        timeSyncs.push_back(timeSync);
    }

    std::vector<Bytes> contents;
    std::vector<TimeSyncInfo> timeSyncs;
};

// Content(30) is 1, 2, ... 30. Neighbouring bytes differ, so a shifted or misplaced part shows in
// a comparison; past 255 the values wrap to 0.
Bytes Content(size_t size)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// The session, cipher and sink are members of the fixture, so they are still alive when a channel
// local to a test body is destroyed.
class ChannelPayloadProtectionTest : public test::CVirtualClockTest {
protected:
    // The cipher is set even for the SFrame tests, which lets them show that it is left out there.
    std::shared_ptr<TestChannel> MakeChannel(uint32_t clearLength)
    {
        auto channel = std::make_shared<TestChannel>(m_session, clearLength);
        channel->SetMediaContentCipher(&m_cipher);
        channel->SetMediaDataSink(&m_sink);
        return channel;
    }

    FakeSession m_session;
    FakeCipher m_cipher;
    RecordingMediaSink m_sink;
};

// Runs once with no clear bytes and once with 12, where bytes 1 to 12 must leave as they are and
// the other 18 encrypted.
TEST_F(ChannelPayloadProtectionTest, FrameModeSendsTheContentEncryptedAfterItsClearBytes)
{
    const Bytes content = Content(30);
    for (const uint32_t clearLength : {0U, 12U}) {
        auto channel = MakeChannel(clearLength);
        Bytes bytes = content;
        MediaDataRecord record;
        record.data = bytes.data();
        record.size = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(channel->PrepareToSendMediaData(record), QRTP_ERR_NOERR);

        Bytes expected(content.begin(), content.begin() + clearLength);
        // The tail is encrypted as a message of its own, so the clear bytes must not be part of
        // the cipher's input.
        const Bytes tail = FakeCipher::Encrypted(Bytes(content.begin() + clearLength, content.end()));
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(channel->sent, expected);
        // After the send the record must name the caller's own buffer and size again, whatever it
        // pointed to meanwhile.
        EXPECT_EQ(record.data, bytes.data());
        EXPECT_EQ(record.size, 30U);
    }
}

// With SFrame on, neither the cipher nor the clear length of 12 may change a record, in either
// direction.
TEST_F(ChannelPayloadProtectionTest, WithSFrameOnTheRecordsPassAsTheyCame)
{
    m_session.sframe = true;
    auto channel = MakeChannel(12);
    Bytes bytes = Content(30);
    MediaDataRecord record;
    record.data = bytes.data();
    record.size = 30;
    ASSERT_EQ(channel->PrepareToSendMediaData(record), QRTP_ERR_NOERR);
    EXPECT_EQ(channel->sent, Content(30));
    // The buffer that was just sent goes back in, so the last comparison would also fail if
    // sending had altered it.
    channel->HandleRecvMediaData(record, {});
    ASSERT_EQ(m_sink.contents.size(), 1U);
    EXPECT_EQ(m_sink.contents[0], Content(30));
}

// The forged record comes first on purpose: the first good one must still get its time sync, so a
// dropped record must not use up the turn of that second.
TEST_F(ChannelPayloadProtectionTest, AForgedRecordNeverReachesTheSinkAndTimeSyncComesOnceASecond)
{
    auto channel = MakeChannel(12);
    const Bytes plain = Content(40);
    Bytes received(plain.begin(), plain.begin() + 12);
    const Bytes tail = FakeCipher::Encrypted(Bytes(plain.begin() + 12, plain.end()));
    received.insert(received.end(), tail.begin(), tail.end());
    Bytes forged = received;
    // Index 20 lies behind the 12 clear bytes, so the flipped bit is in the encrypted tail, where
    // decryption has to notice it.
    forged[20] ^= 1;

    // Each delivery gets a new record, so nothing that the channel does to one record carries over
    // to the next.
    const auto deliver = [&](Bytes& bytes) {
        MediaDataRecord record;
        record.data = bytes.data();
        record.size = static_cast<uint32_t>(bytes.size());
        channel->HandleRecvMediaData(record, {});
    };
    deliver(forged);
    EXPECT_TRUE(m_sink.contents.empty());
    deliver(received);
    // Counted from the first good record, the deliveries come at 0, 999 and 1000 ms. The first and
    // third carry time sync; the second is 1 ms too early and gets zeros.
    AdvanceMs(999);
    deliver(received);
    AdvanceMs(1);
    deliver(received);

    ASSERT_EQ(m_sink.contents.size(), 3U);
    EXPECT_EQ(m_sink.contents[0], plain);
    EXPECT_FLOAT_EQ(m_sink.timeSyncs[0].recvLossRatio, 0.5F);
    EXPECT_EQ(m_sink.timeSyncs[0].rttMs, 80U);
    EXPECT_EQ(m_sink.timeSyncs[1].rttMs, 0U);
    EXPECT_EQ(m_sink.timeSyncs[1].tick, 0U);
    EXPECT_EQ(m_sink.timeSyncs[2].rttMs, 80U);
    // The session leaves the tick alone, so this value must have been stamped on the way to the
    // sink.
    EXPECT_EQ(m_sink.timeSyncs[2].tick, NowMs());
}

/// The fake cipher, callable from several threads.
class LockedCipher final : public IRTPMediaContentCipher {
public:
    // Every forwarder takes the same mutex, so m_cipher sees one call at a time.
    uint32_t AddRef() override
    {
        const std::lock_guard lock(m_mutex);
        return m_cipher.AddRef();
    }
    uint32_t Release() override
    {
        const std::lock_guard lock(m_mutex);
        return m_cipher.Release();
    }
    Result Encrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        const std::lock_guard lock(m_mutex);
        return m_cipher.Encrypt(input, inputLength, output, outputLength);
    }
    Result Decrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        const std::lock_guard lock(m_mutex);
        return m_cipher.Decrypt(input, inputLength, output, outputLength);
    }
    // The lock covers single calls, not the span from Decrypt to FreeBuffer, so this wrapper does
    // not stop two threads from holding output buffers at once.
    void FreeBuffer(uint8_t* buffer) override
    {
        const std::lock_guard lock(m_mutex);
        m_cipher.FreeBuffer(buffer);
    }

private:
    std::mutex m_mutex;
    FakeCipher m_cipher;
};

/// Counts the records whose content is not `expected` of their first byte.
class CheckingMediaSink final : public IRTPMediaDataSink {
public:
    explicit CheckingMediaSink(std::vector<Bytes> expected) : m_expected(std::move(expected)) {}

    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        const Bytes content(record.data, record.data + record.size);
        // The order of the tests matters: front() needs a content that is not empty, and the index
        // must be in range before m_expected is read. A content that starts with 1 must equal
        // m_expected[1] in length and in every byte.
        const bool known =
            !content.empty() && content.front() < m_expected.size() && content == m_expected[content.front()];
        (known ? delivered : mixed).fetch_add(1);
    }

    // The counters are atomic because both receive threads enter the sink; m_expected is const and
    // needs no lock.
    std::atomic<int> delivered{0};
    std::atomic<int> mixed{0};

private:
    const std::vector<Bytes> m_expected;
};

// Two streams of a channel decrypt on their own receive threads; the channel has one block for the plain content.
TEST_F(ChannelPayloadProtectionTest, RecordsDecryptedOnTwoThreadsAtOnceEachReachTheSinkWhole)
{
    constexpr uint32_t kClear = 4;
    constexpr int kRecords = 2000;
    std::vector<Bytes> plain;
    std::vector<Bytes> received;
    for (uint8_t source = 0; source < 2; ++source) {
        // Source 0 gives 300 bytes of 0x40 and source 1 gives 350 of 0x41, so a content mixed from
        // both differs in its bytes or its length. The first byte is then replaced by the source
        // number, by which the sink finds what to compare with.
        Bytes content(300 + source * 50, static_cast<uint8_t>(0x40 + source));
        content.front() = source;
        plain.push_back(content);
        Bytes bytes(content.begin(), content.begin() + kClear);
        const Bytes tail = FakeCipher::Encrypted(Bytes(content.begin() + kClear, content.end()));
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        received.push_back(bytes);
    }
    LockedCipher cipher;
    CheckingMediaSink sink(plain);
    // Declared after the cipher and the sink, so it is destroyed before them and its pointers stay
    // valid to the end.
    auto channel = std::make_shared<TestChannel>(m_session, kClear);
    channel->SetMediaContentCipher(&cipher);
    channel->SetMediaDataSink(&sink);

    std::atomic<int> ready{0};
    const auto receive = [&](size_t source) {
        ready.fetch_add(1);
        // Each thread spins until the other has arrived, so the two loops overlap instead of
        // running one after the other.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kRecords; ++i) {
            // The channel works on a fresh copy each time. The shared `received` is only read, so
            // the threads need no lock for it.
            Bytes bytes = received[source];
            MediaDataRecord record;
            record.data = bytes.data();
            record.size = static_cast<uint32_t>(bytes.size());
            channel->HandleRecvMediaData(record, {});
        }
    };
    std::thread first(receive, 0);
    std::thread second(receive, 1);
    first.join();
    second.join();
    channel->SetMediaContentCipher(nullptr);
    EXPECT_EQ(sink.mixed.load(), 0);
    // A record lost to a failed decryption would leave `mixed` at 0; only the total of 4000
    // reveals it.
    EXPECT_EQ(sink.delivered.load(), 2 * kRecords);
}

TEST_F(ChannelPayloadProtectionTest, AChannelWithoutItsSessionSendsNothing)
{
    m_session.sframe = true;
    auto channel = MakeChannel(12);
    // Taking one reference and giving it back is what releases the channel; the shared pointer
    // keeps the object alive for the calls below.
    channel->IncreaseReference();
    channel->DecreaseReference(); // the release leaves the session

    const CCmMessageBlockPtr payload = CCmMessageBlock::CopyOf(Content(20));
    CCmMessageBlockPtr result;
    EXPECT_EQ(channel->EncryptPayloadBySFrame(*payload, result), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(channel->EncryptRtpPayload(*payload, result), QRTP_ERR_WRONG_STATE);
    EXPECT_FALSE(result);
    Bytes bytes = Content(20);
    MediaDataRecord record;
    record.data = bytes.data();
    record.size = 20;
    // With SFrame on, a record would otherwise pass without any cipher, so the refusal can come
    // only from the missing session.
    EXPECT_EQ(channel->PrepareToSendMediaData(record), QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(channel->sent.empty());
}

TEST_F(ChannelPayloadProtectionTest, AFailedSFrameProtectionSendsNothing)
{
    m_session.sframe = true;
    auto channel = MakeChannel(12);
    const CCmMessageBlockPtr payload = CCmMessageBlock::CopyOf(Content(20));
    CCmMessageBlockPtr result;
    // The session's empty span must turn into a dropped packet, with no output block that a caller
    // could send unprotected.
    EXPECT_EQ(channel->EncryptPayloadBySFrame(*payload, result), QRTP_ERR_PACKET_DROPPED);
    EXPECT_EQ(m_session.encryptedFrames, 1);
    EXPECT_FALSE(result);
}

TEST_F(ChannelPayloadProtectionTest, RecordsWithoutVidsAreRefusedOnceTheVidExtensionIsInUse)
{
    auto channel = MakeChannel(12);
    // One array serves two cases: with a count of 1 it is a single vid, with 2 it holds a
    // duplicate.
    const uint8_t vids[] = {3, 3};
    MediaDataRecord withVids;
    withVids.vidArray = vids;
    withVids.vidCount = 1;
    const MediaDataRecord withoutVids{};

    const test::CTraceCapture traces;
    EXPECT_EQ(channel->CheckVid(withoutVids, 100, 96), QRTP_ERR_NOERR);
    withVids.vidCount = 2;
    // Vids without the registered extension are reported by an assertion trace, but the record is
    // still accepted. The duplicate vids further down are treated the same way.
    EXPECT_EQ(channel->CheckVid(withVids, 100, 96), QRTP_ERR_NOERR);
    EXPECT_TRUE(traces.Contains("QRTP_ASSERT failed: !md->vidCount"));

    m_session.context->GetOutboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_VID, 1);
    // The refusals are traced as one run: the first as [BEGIN], the 500th and 1000th as
    // [CONTINUE], and the other 997 not at all.
    for (int record = 0; record < 1000; ++record)
        EXPECT_EQ(channel->CheckVid(withoutVids, 100, 96), QRTP_ERR_INVALID_PARAM);
    // An accepted record ends the run and brings the [END] trace with the total, so it has to come
    // before the traces are counted.
    EXPECT_EQ(channel->CheckVid(withVids, 100, 96), QRTP_ERR_NOERR);

    const std::string start =
        "CheckVid: can not find request with specificed codec type, codecType = 100, payloadType=96";
    EXPECT_EQ(traces.Count(start + ", [BEGIN]"), 1U);
    EXPECT_EQ(traces.Count(start + ", count=500, [CONTINUE]"), 1U);
    EXPECT_EQ(traces.Count(start + ", count=1000, [CONTINUE]"), 1U);
    EXPECT_EQ(traces.Count(start + ", total count=1000, [END]"), 1U);
    EXPECT_TRUE(traces.Contains("QRTP_ASSERT failed: !CheckVIDDup(md->vidArray, md->vidCount)"));
}

TEST_F(ChannelPayloadProtectionTest, AFailedPayloadTypeLookUpIsNotAnsweredFromTheCacheLater)
{
    auto channel = MakeChannel(12);
    COutboundConfig& outbound = m_session.context->GetOutboundConfig();
    outbound._RegisterCodecInfo({100, 96, 90000});
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 100), 96);
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 104), 0);
    // The repeated question is the point: the failed look-up must give 0 again and not the 96
    // found earlier for codec type 100.
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 104), 0);
    // The cache answers a hit without asking: a change of the registration shows only after a reset.
    outbound._RegisterCodecInfo({100, 98, 90000});
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 100), 98); // 104 was cached last
    outbound._RegisterCodecInfo({100, 97, 90000});
    // 98 is now the cached answer for 100, so it is given although 97 is registered. The reset
    // then forces a new look-up.
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 100), 98);
    channel->ResetPayloadTypeCache();
    EXPECT_EQ(channel->GetPayloadTypeByCodecType(0, 100), 97);
}

} // namespace
} // namespace qrtp
