// The first steps with the library: two audio sessions of one process, each with its SRTP keys, a transport that
// queues what the session sends, and a sink for what arrives. Side A sends fifty packets to side B, which checks them
// byte for byte, and then one that is altered on the way, which B's SRTP must refuse. It uses the public headers
// and the examples' received package only; examples/call adds video, FEC, retransmission and QoS.

#include "host/received_package.h"
#include "qrtp/qrtp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace qrtp;

constexpr uint8_t kAudioPayloadType = 111;
constexpr uint32_t kAudioClockRate = 48000;
constexpr uint32_t kSamplesPerPacket = 960;
constexpr uint32_t kChannelId = 1;
constexpr int kPackets = 50;
constexpr size_t kPacketBytes = 80;

/// The master key and salt of AES_CM_128_HMAC_SHA1_80.
using SrtpKey = std::array<uint8_t, 30>;

/// What a session sends. The library calls it under a lock of its session, so it only copies and queues: a packet is
/// handed to the peer later, outside the call.
class CQueueTransport final : public IQmeMediaTransport {
public:
    struct Packet {
        bool rtcp = false;
        std::vector<uint8_t> bytes;
    };

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Queue(*package, false); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Queue(*package, true); }

    std::deque<Packet> Take()
    {
        const std::scoped_lock lock(m_mutex);
        return std::exchange(m_queue, {});
    }

private:
    Result Queue(qme::IQmeMediaPackage& package, bool rtcp)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        if (package.GetDataPointer(data) != QRTP_ERR_NOERR || package.GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package.GetDataLength(length) != QRTP_ERR_NOERR || data == nullptr || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        const std::scoped_lock lock(m_mutex);
        m_queue.push_back({rtcp, std::vector<uint8_t>(data + offset, data + length)});
        return QRTP_ERR_NOERR;
    }

    std::mutex m_mutex;
    std::deque<Packet> m_queue;
};

/// The content of packet `index`, which the receiver can tell from any other.
std::vector<uint8_t> Payload(uint32_t index)
{
    std::vector<uint8_t> bytes(kPacketBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(index * 7 + i);
    return bytes;
}

/// Counts the packets that arrive intact, each once; one that arrives again, or that was never sent, is corrupt. The
/// record is valid only during the call.
class CCheckingSink final : public IRTPMediaDataSink {
public:
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        const uint32_t index = record.rtpTimestamp / kSamplesPerPacket;
        if (record.rtpTimestamp % kSamplesPerPacket != 0 || index >= m_arrived.size() || m_arrived[index]) {
            ++corrupt;
            return;
        }
        const std::vector<uint8_t> expected = Payload(index);
        if (record.data == nullptr || record.size != expected.size() ||
            !std::equal(expected.begin(), expected.end(), record.data)) {
            ++corrupt;
            return;
        }
        m_arrived[index] = true;
        ++intact;
    }

    int intact = 0;
    int corrupt = 0;

private:
    std::vector<bool> m_arrived = std::vector<bool>(kPackets);
};

/// One end: the engine's objects, and the session and channel that the library gives it.
struct Side {
    CQueueTransport transport;
    CCheckingSink sink;
    IRTPSessionClient* session = nullptr;
    IRTPChannel* channel = nullptr;
};

/// Sets up an audio session in the order that the library needs: codecs, then SRTP, then the transport.
bool Open(Side& side, const SrtpKey& sendKey, const SrtpKey& receiveKey)
{
    QRTPSessionParams params;
    params.sessionType = QRTP_SESSION_AUDIO;
    params.enableRTCP = true;
    side.session = QRTPCreateRTPSessionClient(params, /*freshApi=*/false);
    if (side.session == nullptr)
        return false;
    side.session->IncreaseReference(); // a new session's count is 0

    if (side.session->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, kAudioPayloadType, kAudioClockRate, STREAM_BOTH) !=
        QRTP_ERR_NOERR)
        return false;

    CryptoConfiguration crypto;
    crypto.suiteType = AES_CM_128_HMAC_SHA1_80;
    crypto.keyLength = sizeof(SrtpKey);
    crypto.masterKey = receiveKey.data();
    if (side.session->SetInboundSecurityConfiguration(&crypto) != QRTP_ERR_NOERR)
        return false;
    crypto.masterKey = sendKey.data();
    if (side.session->SetOutboundSecurityConfiguration(&crypto) != QRTP_ERR_NOERR)
        return false;

    // After SRTP, so that nothing leaves in the clear.
    if (side.session->SetMediaTransport(&side.transport) != QRTP_ERR_NOERR)
        return false;

    side.channel = side.session->CreateRTPChannel(kChannelId);
    if (side.channel == nullptr)
        return false;
    side.channel->IncreaseReference();
    side.channel->SetMediaDataSink(&side.sink);
    return true;
}

/// One audio packet is one record, sent on the calling thread.
Result SendPacket(Side& side, uint32_t index)
{
    const std::vector<uint8_t> payload = Payload(index);
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = CODEC_TYPE_AUDIO_FIRST;
    record.rtpTimestamp = index * kSamplesPerPacket;
    record.captureTick = NowMs();
    record.marker = index == 0; // the start of a talk spurt
    record.data = payload.data();
    record.size = static_cast<uint32_t>(payload.size());
    return side.channel->SendMediaData(&record);
}

/// Hands the peer what `from` sent: RTP to its channel, RTCP to its session.
void Deliver(Side& from, Side& to)
{
    for (auto& packet : from.transport.Take()) {
        host::CReceivedPackage package(packet.rtcp ? PACKAGE_FORMAT_RTCP : PACKAGE_FORMAT_RTP, packet.bytes);
        if (packet.rtcp)
            to.session->ReceiveRTCPPacket(&package);
        else
            to.channel->ReceiveRTPPacket(&package);
    }
}

/// The channel goes first, then the session; both may still send (a BYE), so the transport outlives them.
void Close(Side& side)
{
    if (side.channel != nullptr) {
        side.channel->Close();
        side.channel->DecreaseReference();
        side.channel = nullptr;
    }
    if (side.session != nullptr) {
        side.session->DecreaseReference();
        side.session = nullptr;
    }
}

/// Shows that SRTP is in force: a packet that is altered on the way is refused and counted so, where the sink would
/// take it, and count it corrupt, if it travelled in the clear.
bool RefusesAlteredPacket(Side& from, Side& to)
{
    if (SendPacket(from, kPackets) != QRTP_ERR_NOERR)
        return false;
    const int corruptBefore = to.sink.corrupt;
    bool refused = false;
    for (auto& packet : from.transport.Take()) {
        host::CReceivedPackage package(packet.rtcp ? PACKAGE_FORMAT_RTCP : PACKAGE_FORMAT_RTP, packet.bytes);
        if (packet.rtcp) {
            to.session->ReceiveRTCPPacket(&package);
            continue;
        }
        packet.bytes[packet.bytes.size() / 2] ^= 0xFF; // within the payload, with or without the SRTP tag
        // Every refusal gives this one code; the reason is in the security statistics.
        refused = to.channel->ReceiveRTPPacket(&package) == QRTP_ERR_SRTP_UNPROTECT_FAILED;
    }
    SecurityState state;
    return refused && to.session->GetSecurityConfiguration(&state) == QRTP_ERR_NOERR && state.srtpEnabled &&
           state.failures.rtpAuthFail == 1 && to.sink.corrupt == corruptBefore;
}

SrtpKey RandomKey(std::random_device& random)
{
    SrtpKey key{};
    for (auto& byte : key)
        byte = static_cast<uint8_t>(random());
    return key;
}

} // namespace

int main()
{
    if (const Result result = QRTPInit(); result != QRTP_ERR_NOERR) {
        std::fprintf(stderr, "first_call: QRTPInit failed with %u\n", static_cast<unsigned>(result));
        return 1;
    }
    // Each direction has its own key, which the engine would have agreed with its peer.
    std::random_device random;
    const SrtpKey aToB = RandomKey(random);
    const SrtpKey bToA = RandomKey(random);
    Side a;
    Side b;
    bool sent = Open(a, aToB, bToA) && Open(b, bToA, aToB);
    for (uint32_t index = 0; sent && index < kPackets; ++index) {
        sent = SendPacket(a, index) == QRTP_ERR_NOERR;
        Deliver(a, b);
        Deliver(b, a);
    }
    const bool protectedBySrtp = sent && RefusesAlteredPacket(a, b);
    Close(a);
    Close(b);
    QRTPUninit();

    std::printf("first_call: %d of %d packets arrived intact, %d corrupt\n", b.sink.intact, kPackets, b.sink.corrupt);
    if (sent && !protectedBySrtp)
        std::fprintf(stderr, "first_call: an altered packet was not refused by SRTP\n");
    return sent && protectedBySrtp && b.sink.intact == kPackets && b.sink.corrupt == 0 ? 0 : 1;
}
