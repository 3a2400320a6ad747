// Races between threads of the engine inside one session: transport-type updates against sends and transport swaps,
// and receive streams of shared SSRCs made and dropped against BYEs in several sessions. Run under TSan too.

#include "base/ssrc_registry.h"
#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "session/rtp_session_client.h"
#include "support/virtual_clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

constexpr CodecInfo kOpus{CODEC_TYPE_AUDIO_FIRST, 111, 48000};
constexpr auto kRunTime = std::chrono::milliseconds(1500);
/// Far beyond what the runs take under any sanitizer; a deadlock shows as a failure and not as a hang.
constexpr auto kDeadlockTime = std::chrono::seconds(120);

/// Runs each body on a thread of its own until `kRunTime` has passed. A run that does not end in time is taken for a
/// deadlock: it is reported and the program stops, since its threads can no longer be joined.
void RunTogether(const std::vector<std::function<void()>>& bodies)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies)
        threads.emplace_back([&stop, &body] {
            while (!stop.load())
                body();
        });
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    auto joined = std::async(std::launch::async, [&threads] {
        for (std::thread& thread : threads)
            thread.join();
    });
    if (joined.wait_for(kDeadlockTime) != std::future_status::ready) {
        std::cerr << "deadlock: the racing threads did not end\n";
        std::_Exit(EXIT_FAILURE);
    }
}

IRTPSessionClient* MakeSession(QRTPSessionType type)
{
    QRTPSessionParams params;
    params.sessionType = type;
    IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, false);
    if (session != nullptr)
        session->IncreaseReference();
    return session;
}

/// A media transport of one kind that, from inside its answers and its sends, asks its session to learn the
/// transport type again, as an engine's transport events may. It re-enters once per call, not from its own re-entry.
class CReenteringTransport final : public IQmeMediaTransport {
public:
    explicit CReenteringTransport(TransportKind kind) : m_kind(kind) {}

    void SetSession(IRTPSessionClient* session) { m_session = session; }

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = m_kind;
        AskForUpdate();
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* /*package*/) override
    {
        AskForUpdate();
        return QRTP_ERR_NOERR;
    }
    Result SendRTCPPackage(qme::IQmeMediaPackage* /*package*/) override { return QRTP_ERR_NOERR; }

private:
    void AskForUpdate()
    {
        thread_local bool inside = false;
        IRTPSessionClient* session = m_session.load();
        if (inside || session == nullptr)
            return;
        inside = true;
        session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0);
        inside = false;
    }

    const TransportKind m_kind;
    std::atomic<IRTPSessionClient*> m_session{nullptr};
};

class SessionRaces : public test::CVirtualClockTest {
protected:
    SessionRaces() { QRTPInit(); }
};

TEST_F(SessionRaces, TransportTypeUpdatesAskedFromInsideTheTransportRaceSendsAndSwapsWithoutDeadlock)
{
    CReenteringTransport datagram(TRANSPORT_KIND_DATAGRAM);
    CReenteringTransport stream(TRANSPORT_KIND_STREAM);
    IRTPSessionClient* session = MakeSession(QRTP_SESSION_AUDIO);
    ASSERT_NE(session, nullptr);
    auto* client = dynamic_cast<CRTPSessionClient*>(session);
    ASSERT_NE(client, nullptr);
    datagram.SetSession(session);
    stream.SetSession(session);
    session->RegisterCodecInfo(kOpus.codecType, kOpus.payloadType, kOpus.clockRate, STREAM_BOTH);
    // Asked from inside its own answer, the update is applied once and the session learns the kind.
    ASSERT_EQ(session->SetMediaTransport(&datagram), QRTP_ERR_NOERR);
    EXPECT_EQ(client->GetTransportType(), TRANSPORT_TYPE_UDP);
    IRTPChannel* channel = session->CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();

    const std::array<uint8_t, 4> payload = {1, 2, 3, 4};
    RunTogether({
        [&] {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = kOpus.codecType;
            record.data = payload.data();
            record.size = payload.size();
            channel->SendMediaData(&record);
        },
        [&] {
            session->SetMediaTransport(&stream);
            session->SetMediaTransport(&datagram);
        },
        [&] { session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0); },
    });

    // Whatever the order of the racing updates, the last answer is the one that stands, in the client and the context.
    ASSERT_EQ(session->SetMediaTransport(&stream), QRTP_ERR_NOERR);
    EXPECT_EQ(client->GetTransportType(), TRANSPORT_TYPE_TCP);
    EXPECT_EQ(client->Context()->GetTransportType(), TRANSPORT_TYPE_TCP);
    channel->Close();
    channel->DecreaseReference();
    session->SetMediaTransport(nullptr);
    session->DecreaseReference();
}

TEST_F(SessionRaces, ASsrcIsInUseWhileAnyLiveStreamHoldsItsEntryAsStreamsComeAndGoInSeveralSessions)
{
    constexpr std::array<uint32_t, 2> kShared = {0x5EED0101, 0x5EED0102};
    constexpr int kSessions = 2;
    std::array<IRTPSessionClient*, kSessions> interfaces{};
    std::array<CRTPSessionClient*, kSessions> sessions{};
    for (int index = 0; index < kSessions; ++index) {
        interfaces[index] = MakeSession(QRTP_SESSION_AUDIO);
        ASSERT_NE(interfaces[index], nullptr);
        sessions[index] = dynamic_cast<CRTPSessionClient*>(interfaces[index]);
        ASSERT_NE(sessions[index], nullptr);
    }

    std::atomic<uint32_t> readAsFree{0};
    std::atomic<uint32_t> handedOut{0};
    std::atomic<uint32_t> checks{0};
    // Builds or finds the stream; while it holds the session's entry, its SSRC must read as in use. A stream never
    // gets its entry back once a BYE took it, so an entry that is the stream's before and after a look was so
    // throughout.
    const auto receive = [&](CRTPSessionClient& session, uint32_t ssrc) {
        const std::shared_ptr<CRTPStream> held = session.BuildRemoteStream(ssrc, kOpus);
        const auto holdsEntry = [&] { return held && session.GetRemoteStream(ssrc) == held; };
        if (!holdsEntry())
            return;
        const bool inUse = IsSSRCInUse(ssrc);
        const bool generated = GenerateSSRCFrom([ssrc] { return ssrc; }) == ssrc;
        if (generated)
            RemoveSSRC(ssrc);
        if (!holdsEntry())
            return;
        checks.fetch_add(1);
        readAsFree.fetch_add(inUse ? 0 : 1);
        handedOut.fetch_add(generated ? 1 : 0);
    };
    std::vector<std::function<void()>> bodies;
    for (CRTPSessionClient* session : sessions) {
        for (const uint32_t ssrc : kShared) {
            // Two threads share each stream, so that either may be its last owner.
            bodies.emplace_back([&receive, session, ssrc] { receive(*session, ssrc); });
            bodies.emplace_back([&receive, session, ssrc] { receive(*session, ssrc); });
        }
        bodies.emplace_back([session, &kShared] {
            for (const uint32_t ssrc : kShared)
                session->OnRecvBYE(ssrc);
        });
    }
    RunTogether(bodies);

    EXPECT_GT(checks.load(), 0U);
    EXPECT_EQ(readAsFree.load(), 0U);
    EXPECT_EQ(handedOut.load(), 0U);

    // A stream that outlives its session frees nothing that another session still receives.
    std::shared_ptr<CRTPStream> orphan = sessions[0]->BuildRemoteStream(kShared[0], kOpus);
    const std::shared_ptr<CRTPStream> kept = sessions[1]->BuildRemoteStream(kShared[0], kOpus);
    ASSERT_NE(orphan, nullptr);
    ASSERT_NE(kept, nullptr);
    interfaces[0]->DecreaseReference();
    EXPECT_TRUE(IsSSRCInUse(kShared[0]));
    orphan.reset();
    EXPECT_TRUE(IsSSRCInUse(kShared[0]));
    interfaces[1]->DecreaseReference();
    for (const uint32_t ssrc : kShared)
        EXPECT_FALSE(IsSSRCInUse(ssrc)) << ssrc;
}

} // namespace
} // namespace qrtp
