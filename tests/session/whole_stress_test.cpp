// Sessions of every type made, used and released on several threads at once, on the real clock, with traffic in
// flight: sending, rekeying, failing over and swapping the transport run side by side. Nothing may deadlock, no
// callback may come after the last release, and the library's own threads end with the last session.

#include "qrtp/qrtp.h"
#include "support/link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using Clock = std::chrono::steady_clock;

// Codec number that the pairs register and send with for game state; CodecOf hands it out when a
// type is neither video nor audio.
constexpr CodecType kGameCodec = 60;
constexpr uint8_t kRtxPayloadType = 98;
constexpr uint8_t kFecPayloadType = 97;
constexpr uint64_t kFirstEpoch = 1;
constexpr uint16_t kSenderBits = 8;
constexpr uint16_t kSframeSuite = 4;
constexpr uint16_t kSframeEpochBits = 8;
constexpr uint32_t kSframeVersion = 1;
// A loop starts no new pair after this time, but a pair already running is finished, so a loop
// lasts somewhat longer.
constexpr std::chrono::milliseconds kLoopTime{2500};

// One packet in flight. The flag is kept beside the bytes because Receive hands RTCP to the
// session and everything else to the channel.
struct Packet {
    bool rtcp = false;
    std::vector<uint8_t> bytes;
};
using Link = test::CLink<Packet>;

// Steady-clock milliseconds cut to 32 bits, which wrap after about 49 days. Queue stamps packets
// with this clock and Deliver reads it too, so a link's delay is measured on one time base.
uint32_t WallMs()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

/// The engine's side of one session. Every call that it takes after the session's last release is counted.
class CStressPeer final : public IQmeMediaTransport,
                          public IRTPMediaDataSink,
                          public IRTPNetworkStatusObserver,
                          public IRTPPayloadSpecificIndicationSink,
                          public IRTPSendEventSink,
                          public IMediaSessionFilter {
public:
    // Keeps a reference to the link, which therefore has to outlive the peer.
    explicit CStressPeer(Link& out) : m_out(out) {}

    void SetKind(TransportKind kind) { m_kind = kind; }
    // Call this only after the session's last release, because from here on each callback counts
    // as late.
    void MarkReleased() { m_released = true; }
    uint32_t LateCalls() const { return m_lateCalls.load(); }
    uint32_t Received() const { return m_received.load(); }

    // May be asked on one thread while SetKind changes the answer on another, hence the atomic
    // field.
    Result QueryTransportKind(TransportKind& kind) override
    {
        Note();
        kind = m_kind;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, false); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, true); }

    void OnRecvMediaData(const MediaDataRecord& /*record*/, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        Note();
        ++m_received;
    }
    void OnBandwidthNotification(const NetworkStatus& /*status*/) override { Note(); }
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        Note();
        return QRTP_ERR_NOERR;
    }
    void OnFrameSendEvent(const StreamIdentityRecord& /*stream*/, FrameSendDecision /*decision*/,
                          uint32_t /*frameBytes*/, const FrameSendInfo* /*info*/, uint32_t /*infoSize*/) override
    {
        Note();
    }
    void OnSendBufferStatus(const StreamIdentityRecord& /*stream*/, uint32_t /*bufferedBytes*/, uint32_t /*frameCount*/,
                            uint32_t /*capacityBytes*/) override
    {
        Note();
    }
    // Answers 4000 for the minimum and 60000 for any other kind of query, so the minimum stays
    // below the rest.
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        Note();
        *answer = kind == QUERY_MIN_BW ? 4000 : 60000;
        return QRTP_ERR_NOERR;
    }

private:
    // Each callback of this class passes through here, the two send calls by way of Queue. A new
    // override has to call it as well, or its late calls go unseen.
    void Note()
    {
        if (m_released)
            ++m_lateCalls;
    }

    // Puts a copy of the package's bytes on the link, so the link needs nothing of the package
    // once this returns.
    Result Queue(qme::IQmeMediaPackage* package, bool rtcp)
    {
        Note();
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        // The length counts from the start of the buffer, not from the offset: offset 12 and
        // length 100 give the 88 bytes from 12 to 99. A length below the offset would make a
        // reversed range, so it is refused.
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        m_out.Send(Packet{rtcp, std::vector<uint8_t>(data + offset, data + length)}, WallMs());
        return QRTP_ERR_NOERR;
    }

    Link& m_out;
    // Atomic because callbacks can arrive on other threads than the ones that set or read these
    // fields.
    std::atomic<TransportKind> m_kind{TRANSPORT_KIND_DATAGRAM};
    std::atomic<bool> m_released{false};
    std::atomic<uint32_t> m_lateCalls{0};
    std::atomic<uint32_t> m_received{0};
};

// Presents received RTCP bytes as a media package. It refers to the vector without copying it, so
// the vector must stay alive and keep its size while the package is in use.
class CRtcpPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    explicit CRtcpPackage(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = PACKAGE_FORMAT_RTCP;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return QRTP_ERR_NOERR;
    }
    // With offset zero, the length below covers the whole vector.
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = static_cast<uint32_t>(m_bytes.size());
        return QRTP_ERR_NOERR;
    }

private:
    std::vector<uint8_t>& m_bytes;
};

/// One session with two engine sides, so that the transport can be swapped for the other.
struct StressEnd {
    // Held by pointer so that a peer's address stays the same when the end is moved out of
    // MakeEnd; the session has been given that address as sink, observer and transport.
    std::unique_ptr<CStressPeer> peer;
    std::unique_ptr<CStressPeer> otherPeer;
    // Session and channel each carry one reference taken in MakeEnd and given back in Release.
    // Either is null if it could not be made.
    IRTPSessionClient* session = nullptr;
    IRTPChannel* channel = nullptr;
};

struct StressSetting {
    QRTPSessionType type;
    bool freshApi;
};

bool IsVideo(QRTPSessionType type)
{
    return type == QRTP_SESSION_VIDEO || type == QRTP_SESSION_SCREEN_SHARE;
}

bool IsAudio(QRTPSessionType type)
{
    return type == QRTP_SESSION_AUDIO || type == QRTP_SESSION_AUDIO_SLIDE;
}

CodecType CodecOf(QRTPSessionType type)
{
    return IsVideo(type) ? CODEC_TYPE_H264 : IsAudio(type) ? CODEC_TYPE_AUDIO_FIRST : kGameCodec;
}

// Both ends derive the same key from the same generation. Generation 0 gives bytes 0 to 29 and
// generation 1 gives 31 to 60; the cast keeps the low eight bits, so generation 256 would repeat
// generation 0.
std::array<uint8_t, 30> SrtpKey(uint32_t generation)
{
    std::array<uint8_t, 30> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(generation * 31 + i);
    return key;
}

/// Two sessions of one type over two links, and the pumps that move their packets.
class CStressPair {
public:
    // Each end sends into the link that leads to the other. There is no destructor that releases
    // the sessions, so the owner must call Release before the pair goes, or the sessions would be
    // left pointing at destroyed peers.
    explicit CStressPair(const StressSetting& setting) : m_setting(setting)
    {
        m_a = MakeEnd(m_toB, 1);
        m_b = MakeEnd(m_toA, 2);
    }
    CStressPair(const CStressPair&) = delete;
    CStressPair& operator=(const CStressPair&) = delete;

    // A pair that was not made can still hold a session or one good end, so Release is needed for
    // it too.
    bool Made() const { return m_a.channel != nullptr && m_b.channel != nullptr; }
    StressEnd& A() { return m_a; }
    StressEnd& B() { return m_b; }

    /// Hands in what has arrived, both ways. One thread at a time.
    void Deliver()
    {
        // One reading of the clock serves both directions. What A sent comes out of m_toB and goes
        // to B, and the reverse.
        const uint32_t nowMs = WallMs();
        m_toB.Deliver(nowMs, [this](Packet& packet) { Receive(m_b, packet); });
        m_toA.Deliver(nowMs, [this](Packet& packet) { Receive(m_a, packet); });
    }

    Result Send(StressEnd& end, uint32_t frame)
    {
        // Video gets 4000 bytes on frames 0, 30, 60 and 900 bytes on those between; the other
        // types get 120 bytes. The fill is the frame number's low byte.
        std::vector<uint8_t> bytes(IsVideo(m_setting.type) ? (frame % 30 == 0 ? 4000 : 900) : 120,
                                   static_cast<uint8_t>(frame));
        // An H.264 unit starts with its header byte: 0x65 marks an IDR slice and 0x41 a non-IDR
        // one. Audio and game state keep their fill byte.
        bytes[0] = IsVideo(m_setting.type) ? (frame % 30 == 0 ? 0x65 : 0x41) : bytes[0];
        MediaDataRecord record;
        record.type = IsVideo(m_setting.type)   ? MEDIA_TYPE_VIDEO
                      : IsAudio(m_setting.type) ? MEDIA_TYPE_AUDIO
                                                : MEDIA_TYPE_GAMESTATE;
        record.codecType = CodecOf(m_setting.type);
        // Points into the local vector, which is gone once this method returns.
        record.data = bytes.data();
        record.size = static_cast<uint32_t>(bytes.size());
        // A step of 3000 is one thirtieth of a second at 90 kHz; all types use it here, so frame 2
        // carries 6000.
        record.rtpTimestamp = frame * 3000;
        record.captureTick = WallMs();
        record.marker = true;
        record.keyFrame = frame % 30 == 0 ? 1 : 0;
        record.resolution = kNoResolution;
        return end.channel->SendMediaData(&record);
    }

    /// New SRTP keys from A to B, while packets under the old ones are still on their way.
    void RekeySrtp(uint32_t generation)
    {
        // The configuration holds only a pointer to the key, so this local has to live through
        // both calls below.
        const auto key = SrtpKey(generation);
        CryptoConfiguration crypto;
        crypto.masterKey = key.data();
        crypto.keyLength = static_cast<uint32_t>(key.size());
        // A changes first, so for a moment it can send under the new key while B still expects the
        // old one. The direction from B to A keeps its generation 0 key.
        m_a.session->SetOutboundSecurityConfiguration(&crypto);
        m_b.session->SetInboundSecurityConfiguration(&crypto);
    }

    // Gives both ends the same secret for the epoch but each its own sender id, the same ids as in
    // MakeEnd.
    void RekeySframe(uint64_t epoch)
    {
        std::array<uint8_t, 32> secret{};
        // Epoch 2 gives 32 bytes of value 2. Only the low byte of the epoch counts here.
        secret.fill(static_cast<uint8_t>(epoch));
        for (auto [end, senderId] : {std::pair{&m_a, 1U}, std::pair{&m_b, 2U}}) {
            // Now and then a new context under the running call, which the new key then fills.
            if (epoch % 5 == 0)
                end->session->InitSframe(kSframeSuite, kSframeEpochBits, kSframeVersion);
            // The key goes in before SetUseEpoch, so the epoch exists when it is chosen for
            // sending.
            end->session->UpdateEpochKey(epoch, secret.data(), static_cast<uint32_t>(secret.size()), true, senderId,
                                         kSenderBits);
            end->session->SetUseEpoch(epoch);
            // MakeEnd installs a first key but does not make this call, so the first rekey makes
            // it with traffic already flowing.
            end->session->EnableSframe(true);
            // Epoch 8 purges with 7 as its bound, so that an epoch just before the new one is not
            // dropped with the older ones. The smallest epoch to get here is 4, so the subtraction
            // cannot wrap.
            if (epoch % 4 == 0)
                end->session->PurgeKeyBefore(epoch - 1);
        }
    }

    /// Alternates between the end's two engine sides, each time of the other transport kind.
    void SwapTransport(StressEnd& end, uint32_t round)
    {
        // Even rounds pick the second engine side and odd rounds the first. Round 5, for example,
        // picks the first side and, as 5 % 4 is 1, makes it a stream transport.
        CStressPeer* next = round % 2 == 0 ? end.otherPeer.get() : end.peer.get();
        // Set before the session is given this side, so a query made during the swap already sees
        // the new kind.
        next->SetKind(round % 4 < 2 ? TRANSPORT_KIND_STREAM : TRANSPORT_KIND_DATAGRAM);
        // In every third round the session is first left with no transport at all, while the other
        // thread goes on sending.
        if (round % 3 == 0)
            end.session->SetMediaTransport(nullptr);
        end.session->SetMediaTransport(next);
        end.session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0);
    }

    /// Releases as an engine does, with packets still on the links, and marks the engine sides released.
    void Release()
    {
        // The caller must have stopped all other threads that use the pair, as the pointers are
        // cleared without a lock. Within an end the channel is closed and released before its
        // session. Clearing the pointers makes a second call harmless to the references.
        for (StressEnd* end : {&m_a, &m_b}) {
            if (end->channel != nullptr) {
                end->channel->Close();
                end->channel->DecreaseReference();
                end->channel = nullptr;
            }
            if (end->session != nullptr) {
                end->session->DecreaseReference();
                end->session = nullptr;
            }
            // Marked only after this end's session is released, so callbacks made during the
            // release itself do not count as late. The other end may still be live, but it has its
            // own peers.
            end->peer->MarkReleased();
            end->otherPeer->MarkReleased();
        }
    }

    // All four engine sides are asked, since a swapped-out side must stay silent as well.
    uint32_t LateCalls() const
    {
        return m_a.peer->LateCalls() + m_a.otherPeer->LateCalls() + m_b.peer->LateCalls() + m_b.otherPeer->LateCalls();
    }
    // The first engine side is the media sink for good: SwapTransport changes the transport only,
    // so the second side receives no records.
    uint32_t Received() const { return m_a.peer->Received() + m_b.peer->Received(); }

private:
    static void Receive(StressEnd& end, Packet& packet)
    {
        // Nothing is handed to an end that has been released or was not made.
        if (end.session == nullptr)
            return;
        if (packet.rtcp) {
            CRtcpPackage package(packet.bytes);
            end.session->ReceiveRTCPPacket(&package);
        } else {
            end.channel->ReceiveRTPData(packet.bytes.data(), static_cast<uint32_t>(packet.bytes.size()), false);
        }
    }

    // Sets up one end in full before any traffic. On failure it returns what it has so far, with
    // the missing pointers null, for Made to notice and Release to give back.
    StressEnd MakeEnd(Link& out, uint32_t senderId)
    {
        StressEnd end;
        // Both peers are made before anything can fail, because Release and the counters use them
        // without a null check.
        end.peer = std::make_unique<CStressPeer>(out);
        end.otherPeer = std::make_unique<CStressPeer>(out);
        QRTPSessionParams params;
        params.sessionType = m_setting.type;
        params.networkStatusObserver = end.peer.get();
        end.session = QRTPCreateRTPSessionClient(params, m_setting.freshApi);
        if (end.session == nullptr)
            return end;
        IRTPSessionClient& session = *end.session;
        // This reference is the one that Release returns.
        session.IncreaseReference();
        // Audio runs at 48 kHz; video and game state both take 90 kHz here.
        const uint32_t clockRate = IsAudio(m_setting.type) ? 48000 : 90000;
        session.RegisterCodecInfo(CodecOf(m_setting.type), IsVideo(m_setting.type) ? 96 : 111, clockRate, STREAM_BOTH);
        session.RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, clockRate, STREAM_BOTH);
        RTXInfo rtx;
        rtx.payloadType = kRtxPayloadType;
        session.RegisterRTXInfo(&rtx, STREAM_BOTH);
        session.RegisterCodecInfo(CODEC_TYPE_FEC, kFecPayloadType, clockRate, STREAM_BOTH);
        FECInfo fec;
        fec.fecPayloadType = kFecPayloadType;
        session.RegisterFECInfo(&fec, &fec, STREAM_BOTH);
        // Both ends begin with generation 0 in both directions. The configurator counts from 1, so
        // its first SRTP rekey brings a different key.
        const auto key = SrtpKey(0);
        CryptoConfiguration crypto;
        crypto.masterKey = key.data();
        crypto.keyLength = static_cast<uint32_t>(key.size());
        session.SetOutboundSecurityConfiguration(&crypto);
        session.SetInboundSecurityConfiguration(&crypto);
        session.SetPayloadSpecificIndicationSink(end.peer.get());
        session.SetSendEventSink(end.peer.get());
        session.SetMediaTransport(end.peer.get());
        // The same group key goes to each session of each pair, so sessions on different threads
        // all name one QoS peer at the same time.
        static constexpr uint8_t kGroupKey[] = {'s', 't', 'r', 'e', 's', 's'};
        QoSEnableParams qos;
        qos.mediaSessionFilter = end.peer.get();
        qos.peerId = kGroupKey;
        qos.peerIdLength = sizeof kGroupKey;
        qos.createFeedbackGenerator = true;
        session.EnableQoS(&qos);
        std::array<uint8_t, 32> secret{};
        secret.fill(static_cast<uint8_t>(kFirstEpoch));
        // As in RekeySframe, the key must be there before its epoch is chosen.
        session.UpdateEpochKey(kFirstEpoch, secret.data(), static_cast<uint32_t>(secret.size()), true, senderId,
                               kSenderBits);
        session.SetUseEpoch(kFirstEpoch);
        end.channel = session.CreateRTPChannel(1);
        // The session stays in the returned end even without a channel, so that Release can drop
        // its reference.
        if (end.channel == nullptr)
            return end;
        end.channel->IncreaseReference();
        end.channel->SetMediaDataSink(end.peer.get());
        // Video alone needs the packetization mode and a stream with its bandwidth; audio and game
        // state send without them.
        if (IsVideo(m_setting.type)) {
            session.SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED);
            StreamIdAssignment assignment;
            assignment.channelId = 1;
            assignment.entryCount = 1;
            assignment.entries[0] = {
                .streamId = 0, .bandwidth = 200'000, .resolution = kNoResolution, .codecType = CODEC_TYPE_H264};
            session.SetStreamId(&assignment);
        }
        return end;
    }

    // The order of these members matters. The setting and the links must exist before the
    // constructor makes the ends, and the ends are destroyed before the links that their peers
    // refer to.
    StressSetting m_setting;
    Link m_toB{test::LinkProfile{.delayMs = 5, .lossRatio = 0.05}, 3};
    Link m_toA{test::LinkProfile{.delayMs = 5, .lossRatio = 0.05}, 4};
    StressEnd m_a;
    StressEnd m_b;
};

/// The names of this process's threads.
std::multiset<std::string> ThreadNames()
{
    // A multiset, because several threads can carry the same name and each must count.
    std::multiset<std::string> names;
    // Linux lists one directory per thread here. If it cannot be opened the result is empty, which
    // the test's check for more than zero library threads would show.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread can end between the listing and this open. The name then stays empty and
        // matches none of the names that are counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

// Counts by name over the whole process, so threads that serve another loop's pair are included.
size_t LibraryThreads()
{
    const auto names = ThreadNames();
    return names.count("rtcp") + names.count("smoothsend") + names.count("low-pri-stat");
}

// What one loop saw. The test adds up the counts but takes the maximum of libraryThreads, as the
// loops look at the same process.
struct LoopCounts {
    uint32_t pairs = 0;
    uint32_t received = 0;
    uint32_t lateCalls = 0;
    uint32_t failedToMake = 0;
    /// The most of the library's threads seen while a pair lived.
    size_t libraryThreads = 0;
};

/// One thread's loop: pairs of the settings in turn, each used for a moment while a second thread configures it.
LoopCounts RunLoop(const std::vector<StressSetting>& settings, uint32_t seed)
{
    LoopCounts counts;
    std::mt19937 random(seed);
    const auto end = Clock::now() + kLoopTime;
    // The clock is checked only between pairs, so no pair is cut off halfway.
    for (uint32_t round = 0; Clock::now() < end; ++round) {
        // The seed shifts the starting point. With ten settings, seeds 1, 4 and 7 start at audio,
        // video and screen share, so the loops work on different types side by side.
        const StressSetting& setting = settings[(seed + round) % settings.size()];
        CStressPair pair(setting);
        if (!pair.Made()) {
            ++counts.failedToMake;
            // One end, or a session without its channel, may exist all the same and has to be
            // given back.
            pair.Release();
            continue;
        }
        std::atomic<bool> sending{true};
        // The new seed is drawn on this thread while the capture is built, so the two threads do
        // not share a generator.
        std::thread configurator([&pair, &sending, seed = random()] {
            std::mt19937 choose(seed);
            // The step rises whichever case is chosen, so SRTP generations and epochs grow but may
            // skip numbers. Epochs start at 2, above the one from MakeEnd.
            for (uint32_t step = 1; sending; ++step) {
                switch (choose() % 5) {
                case 0: pair.RekeySrtp(step); break;
                case 1: pair.RekeySframe(kFirstEpoch + step); break;
                case 2: pair.A().session->Failover(); break;
                case 3: pair.SwapTransport(pair.A(), step); break;
                default: pair.SwapTransport(pair.B(), step); break;
                }
                // Pauses 2 to 9 ms, so changes fall at varying points between the frames, which
                // are about 2 ms apart.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + choose() % 8));
            }
        });
        // From 20 to 59 frames, so a pair lives for at least 40 ms. Pairs with more than 30 frames
        // send a second key frame.
        const uint32_t frames = 20 + random() % 40;
        for (uint32_t frame = 0; frame < frames; ++frame) {
            pair.Send(pair.A(), frame);
            pair.Send(pair.B(), frame);
            // Only this thread delivers, which keeps to Deliver's rule of one thread at a time.
            pair.Deliver();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Taken while the sessions are still alive; after Release this pair's threads might be
        // gone.
        counts.libraryThreads = std::max(counts.libraryThreads, LibraryThreads());
        sending = false;
        // The configurator uses the session pointers that Release clears, so it must have ended
        // first.
        configurator.join();
        // Released with its last packets still on the links and the library's threads busy.
        pair.Release();
        // The counters belong to the peers, which live as long as the pair, so they can still be
        // read after the release.
        counts.received += pair.Received();
        counts.lateCalls += pair.LateCalls();
        ++counts.pairs;
    }
    return counts;
}

// Five session types, each with both values of freshApi, give ten settings.
std::vector<StressSetting> EverySetting()
{
    std::vector<StressSetting> settings;
    for (const auto type : {QRTP_SESSION_AUDIO, QRTP_SESSION_AUDIO_SLIDE, QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE,
                            QRTP_SESSION_GAMESTATE})
        for (const bool freshApi : {false, true})
            settings.push_back({type, freshApi});
    return settings;
}

TEST(WholeStress, SessionsOnSeveralThreadsEndCleanlyWithTrafficInFlight)
{
    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    const auto settings = EverySetting();
    // The loops run behind one outer future, so that this thread can wait for all of them with a
    // time limit.
    auto run = std::async(std::launch::async, [&settings] {
        std::vector<std::future<LoopCounts>> loops;
        for (uint32_t thread = 0; thread < 3; ++thread)
            loops.push_back(std::async(std::launch::async, RunLoop, settings, thread * 3 + 1));
        LoopCounts total;
        for (auto& loop : loops) {
            // Waits for the loop, and would pass on an exception thrown in it.
            const LoopCounts counts = loop.get();
            total.pairs += counts.pairs;
            total.received += counts.received;
            total.lateCalls += counts.lateCalls;
            total.failedToMake += counts.failedToMake;
            total.libraryThreads = std::max(total.libraryThreads, counts.libraryThreads);
        }
        return total;
    });
    // A deadlock shows as a loop that never ends; waiting for it would only hang the run.
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::cerr << "deadlock: the loops have not ended after 120 s\n";
        // A plain return would not help: the destructor of a future from std::async waits for its
        // task, so the test would hang there.
        std::abort();
    }
    const LoopCounts total = run.get();
    std::cout << "pairs " << total.pairs << ", records received " << total.received << ", library threads at most "
              << total.libraryThreads << "\n";
    // Guards the last check. If the names could not be read, LibraryThreads would give 0 and that
    // check would pass without proving anything.
    EXPECT_GT(total.libraryThreads, 0U) << "the thread names are read";
    EXPECT_EQ(total.failedToMake, 0U);
    // Three loops, so this asks for one pair per loop on average.
    EXPECT_GE(total.pairs, 3U);
    EXPECT_GT(total.received, 0U);
    EXPECT_EQ(total.lateCalls, 0U) << "callbacks after the last release";
    // All pairs have been released by now, since the loops' results are in.
    EXPECT_EQ(LibraryThreads(), 0U) << "the library's threads outlive its last session";
}

} // namespace
} // namespace qrtp
