/*
 * Runs two library sessions against each other in one process on virtual time, and supplies the
 * heap and memory readings taken around such runs. Each CEnd sets up its session, feeds media in
 * through Send, and is also the session's transport, copying outgoing packets into a CBenchWire.
 * Nothing crosses a wire until Deliver drains it into the other end's Receive; media then comes
 * out in OnRecvMediaData, where it is counted. A CBenchClock must exist before a call is made,
 * because its constructor initialises the library, and it must outlive the call.
 */
#include "bench_call.h"

#include "util/clock.h"
#include "util/unknown.h"
#include "util/virtual_clock.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Relaxed order is enough throughout: the counter guards no other data, and callers only subtract
// one reading from another.
std::atomic<uint64_t> g_allocations{0};

void* Allocate(size_t size)
{
    // Counted before malloc is tried, so a request that fails is in the total too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // has to return a usable pointer even for size 0.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* AllocateAligned(size_t size, std::align_val_t alignment)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 gives 163 / 64 * 64 = 128. Size 0 rounds to 0 and is replaced by
    // one full alignment below.
    const size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded))
        return memory;
    throw std::bad_alloc();
}

} // namespace

// Every allocation of the library and of the bench goes through these, so that the bench can count them. libsrtp
// and OpenSSL allocate with malloc and are not counted.
void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    // The nothrow forms share the counting path and turn its bad_alloc into null, as an exception
    // leaving a noexcept function would end the process.
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
// All forms of delete end in free, which accepts memory from both malloc and aligned_alloc, so the
// size and alignment arguments are not needed. Replacing new without delete would pair these
// allocations with a foreign deallocator.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, size_t /*size*/) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, size_t /*size*/) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t /*alignment*/) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    std::free(memory);
}

namespace qrtp::bench {
namespace {

constexpr uint32_t kChannelId = 1;
// The four payload types lie in RTP's dynamic range, 96 to 127. Those registered on one session
// must differ, since the payload type is what tells media, FEC and retransmissions apart.
constexpr uint8_t kAudioPayloadType = 111;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kFecPayloadType = 97;
constexpr uint8_t kRtxPayloadType = 98;
// The rtpTimestamp given to Send counts in these units: a step of 960 is 20 ms of audio, a step of
// 3000 is a thirtieth of a second of video.
constexpr uint32_t kAudioClockRate = 48000;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint8_t kTimestampExtensionId = 3;
constexpr uint32_t kRtxKeepMs = 1000;
constexpr std::string_view kTimestampUriEnd = "/timestamp#100us";
/// AES-128-GCM: a 16-byte key and a 12-byte salt.
constexpr size_t kGcmKeyBytes = 28;
/// Room enough that a unit of kVideoUnitBytes leaves in one packet.
constexpr uint16_t kVideoMaxPacketBytes = 1400;
// The low five bits of a NAL header are the unit type: 0x41 & 0x1F = 1, a slice of a non-IDR
// picture.
constexpr uint8_t kH264SliceHeader = 0x41;
constexpr uint8_t kH264IdrHeader = 0x65;

// Deterministic, so that two ends given the same seed hold the same key without exchanging it.
// Seed 1 gives 31, 38, 45 and so on; seed 2 gives 62, 69, 76.
std::array<uint8_t, kGcmKeyBytes> Key(uint8_t seed)
{
    std::array<uint8_t, kGcmKeyBytes> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return key;
}

/// Borrowed bytes handed in as an engine's package. Lives on the stack during the call.
class CBorrowedPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    // Keeps a reference to the packet, not a copy. The wire reuses the buffer for later packets,
    // so the package is good only for the duration of the receiving call.
    CBorrowedPackage(PackageFormat format, const CBenchWire::Packet& packet) : m_format(format), m_packet(packet) {}

    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = m_format;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        // The interface hands out a mutable pointer, while Drain passes the packet as const.
        data = const_cast<uint8_t*>(m_packet.bytes.data());
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = m_packet.length;
        return QRTP_ERR_NOERR;
    }

private:
    PackageFormat m_format;
    const CBenchWire::Packet& m_packet;
};

std::string FindTimestampUri(IRTPSessionClient& session, QRTPSessionType type)
{
    std::string found;
    // Only the end of the URI is compared. The size check comes first because substr throws when
    // its start lies past the end, which the subtraction would cause for a shorter URI. If several
    // match, the last one wins; if none does, the result is empty and Configure fails.
    session.QuerySupportedRTPHeaderExtensions(type, [&found](const char* uri) {
        const std::string_view text(uri);
        if (text.size() >= kTimestampUriEnd.size() &&
            text.substr(text.size() - kTimestampUriEnd.size()) == kTimestampUriEnd)
            found = text;
    });
    return found;
}

} // namespace

uint64_t HeapAllocations()
{
    return g_allocations.load(std::memory_order_relaxed);
}

uint64_t ResidentBytes()
{
    // The first two fields of statm are the total and the resident size, both in pages: 2560
    // resident pages of 4096 bytes are 10485760 bytes. If the file can't be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

CBenchClock::CBenchClock()
{
    QRTPInit();
    CCmVirtualClock::Enable(CCmVirtualClock::kDefaultStartUs);
}

CBenchClock::~CBenchClock()
{
    CCmVirtualClock::Disable();
}

void CBenchClock::AdvanceMs(uint32_t durationMs)
{
    // Widened to 64 bits before the multiplication, so that a long duration in microseconds does
    // not wrap at 32 bits.
    CCmVirtualClock::Advance(uint64_t{durationMs} * kUsPerMs);
}

void CBenchWire::Push(bool rtcp, const uint8_t* data, uint32_t length)
{
    // An oversized packet is dropped without a word to the sender, because Queue returns success
    // either way. The check also keeps the copy below inside the fixed buffer.
    if (length > kMaxPacketBytes)
        return;
    const std::scoped_lock lock(m_mutex);
    // Buffers past m_queuedCount are spares from earlier rounds, and a new one is made only when
    // none is left. Drain swaps two vectors, so both have to grow: with 5 packets a round, the
    // first two rounds allocate 5 buffers each and the third none.
    if (m_queuedCount == m_queued.size())
        m_queued.push_back(std::make_unique<Packet>());
    Packet& packet = *m_queued[m_queuedCount++];
    packet.rtcp = rtcp;
    packet.length = length;
    // Only `length` bytes are overwritten. What follows them may be left from an earlier packet,
    // so readers must go by the length.
    std::copy(data, data + length, packet.bytes.begin());
}

std::vector<uint8_t> MediaPayload(Medium medium, size_t bytes)
{
    std::vector<uint8_t> payload(bytes);
    // Gives 7, 20, 33 and so on, modulo 256. Neighbouring bytes always differ, so the pattern has
    // no run of zeros that could pass for an H.264 start code. For video, byte 0 is then replaced
    // by the slice header.
    for (size_t i = 0; i < bytes; ++i)
        payload[i] = static_cast<uint8_t>(i * 13 + 7);
    if (medium == Medium::Video && bytes > 0)
        payload[0] = kH264SliceHeader;
    return payload;
}

class CBenchCall::CEnd final : public IQmeMediaTransport,
                               public IRTPNetworkStatusObserver,
                               public IMediaSessionFilter,
                               public IRTPMediaDataSink,
                               public IRTPPayloadSpecificIndicationSink {
public:
    // Sets up the session first, then the channel, then for video the stream on that channel. Any
    // failure leaves Ok() false; the pointers stay null for what could not be created, which the
    // destructor allows for.
    CEnd(const CallOptions& options, CBenchWire& out, uint8_t sendKeySeed, uint8_t receiveKeySeed)
        : m_options(options), m_out(out), m_sendKey(Key(sendKeySeed)), m_receiveKey(Key(receiveKeySeed))
    {
        const bool video = options.medium == Medium::Video;
        QRTPSessionParams params;
        params.sessionType = video ? QRTP_SESSION_VIDEO : QRTP_SESSION_AUDIO;
        params.enableRTCP = true;
        params.networkStatusObserver = this;
        m_session = QRTPCreateRTPSessionClient(params, false);
        if (m_session == nullptr)
            return;
        // The end holds a reference of its own to the session, and later to the channel; the
        // destructor gives each back once.
        m_session->IncreaseReference();
        m_ok = Configure(params.sessionType);
        m_channel = m_session->CreateRTPChannel(kChannelId);
        if (m_channel == nullptr) {
            m_ok = false;
            return;
        }
        m_channel->IncreaseReference();
        m_channel->SetMediaDataSink(this);
        if (video)
            m_ok = m_ok && AssignStream();
    }

    CEnd(const CEnd&) = delete;
    CEnd& operator=(const CEnd&) = delete;

    ~CEnd() override
    {
        if (m_channel != nullptr) {
            // The channel is closed and released while the session is still held.
            m_channel->Close();
            m_channel->DecreaseReference();
        }
        if (m_session != nullptr)
            m_session->DecreaseReference();
    }

    bool Ok() const { return m_ok; }

    // Needs Ok() to be true, since the channel is used unchecked. `last` and `keyFrame` matter for
    // video only.
    Result Send(const std::vector<uint8_t>& payload, uint32_t rtpTimestamp, bool last, bool keyFrame)
    {
        MediaDataRecord record;
        record.captureTick = NowMs();
        record.rtpTimestamp = rtpTimestamp;
        // Points into the caller's vector, which must stay alive and unchanged during the call.
        // The codec types set below have to be the ones that Configure registered.
        record.data = payload.data();
        record.size = static_cast<uint32_t>(payload.size());
        if (m_options.medium == Medium::Audio) {
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = CODEC_TYPE_AUDIO_FIRST;
            record.audio.SetLevel(true, 30);
            record.audio.firstTransmission = true;
        } else {
            record.type = MEDIA_TYPE_VIDEO;
            record.codecType = CODEC_TYPE_H264;
            record.marker = last;
            record.keyFrame = keyFrame ? 1 : 0;
            record.resolution = kNoResolution;
        }
        return m_channel->SendMediaData(&record);
    }

    void Receive(const CBenchWire::Packet& packet)
    {
        // RTCP belongs to the session as a whole and goes in as a package, while RTP goes to the
        // channel as plain bytes.
        if (packet.rtcp) {
            CBorrowedPackage package(PACKAGE_FORMAT_RTCP, packet);
            m_session->ReceiveRTCPPacket(&package);
        } else {
            // Counted before the library looks at the packet, so retransmissions and FEC packets
            // are included and the figure can exceed Records().
            ++m_rtpReceived;
            m_channel->ReceiveRTPData(packet.bytes.data(), packet.length, false);
        }
    }

    uint64_t Bytes() const { return m_bytes.load(); }
    uint64_t Records() const { return m_records.load(); }
    uint64_t RtpReceived() const { return m_rtpReceived; }

    // IQmeMediaTransport: called under a lock of the session, so it only copies and queues.
    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, false); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, true); }

    // IRTPNetworkStatusObserver.
    void OnBandwidthNotification(const NetworkStatus& /*status*/) override {}

    // IMediaSessionFilter.
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        *answer = kind == QUERY_MIN_BW ? m_options.maxBytesPerSecond / 2 : m_options.maxBytesPerSecond;
        return QRTP_ERR_NOERR;
    }

    // IRTPMediaDataSink.
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        m_bytes.fetch_add(record.size, std::memory_order_relaxed);
        m_records.fetch_add(1, std::memory_order_relaxed);
    }

    // IRTPPayloadSpecificIndicationSink.
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        // The request is accepted and nothing follows from it: a key frame goes out only when the
        // caller of Send asks for one.
        return QRTP_ERR_NOERR;
    }

private:
    // The length reported by a package is measured from its data pointer and includes the offset:
    // offset 4 and length 104 push 100 bytes.
    Result Queue(qme::IQmeMediaPackage* package, bool rtcp)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        // The check of length against offset keeps the unsigned subtraction below from wrapping to
        // a huge value.
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || data == nullptr || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        m_out.Push(rtcp, data + offset, length - offset);
        return QRTP_ERR_NOERR;
    }

    bool Configure(QRTPSessionType type)
    {
        IRTPSessionClient& session = *m_session;
        const bool video = m_options.medium == Medium::Video;
        const uint32_t clockRate = video ? kVideoClockRate : kAudioClockRate;
        // Each step runs only if all before it succeeded, so the first failure skips the remaining
        // `ok &&` calls and is what Ok() ends up reporting.
        bool ok = session.RegisterCodecInfo(video ? CODEC_TYPE_H264 : CODEC_TYPE_AUDIO_FIRST,
                                            video ? kVideoPayloadType : kAudioPayloadType, clockRate,
                                            STREAM_BOTH) == QRTP_ERR_NOERR;
        ok = ok && session.RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, clockRate, STREAM_BOTH) == QRTP_ERR_NOERR;
        if (m_options.fec)
            ok = ok &&
                 session.RegisterCodecInfo(CODEC_TYPE_FEC, kFecPayloadType, clockRate, STREAM_BOTH) == QRTP_ERR_NOERR;
        const std::string timestampUri = FindTimestampUri(session, type);
        ok = ok && !timestampUri.empty() &&
             session.RegisterRTPExtensionId(timestampUri.c_str(), kTimestampExtensionId, STREAM_BOTH) == QRTP_ERR_NOERR;
        if (video)
            ok = ok && session.SetMaxPacketSize(kVideoMaxPacketBytes) == QRTP_ERR_NOERR;
        if (video)
            ok = ok && session.SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED) == QRTP_ERR_NOERR;

        // One structure serves both directions, with only the key pointer changed between the
        // calls. The keys are members, so the pointers do not refer to locals of this method.
        CryptoConfiguration crypto;
        crypto.suiteType = AEAD_AES_128_GCM;
        crypto.keyLength = kGcmKeyBytes;
        crypto.srtpFecOrder = SRTP_FEC_ORDER_FEC_FIRST;
        crypto.masterKey = m_receiveKey.data();
        ok = ok && session.SetInboundSecurityConfiguration(&crypto) == QRTP_ERR_NOERR;
        crypto.masterKey = m_sendKey.data();
        ok = ok && session.SetOutboundSecurityConfiguration(&crypto) == QRTP_ERR_NOERR;

        RTXInfo rtx;
        rtx.payloadType = kRtxPayloadType;
        rtx.srtpRTXOrder = SRTP_RTX_ORDER_RTX_FIRST;
        rtx.maxBufTimeInMs = kRtxKeepMs;
        ok = ok && session.RegisterRTXInfo(&rtx, STREAM_BOTH) == QRTP_ERR_NOERR;
        // The payload type must be the one registered for CODEC_TYPE_FEC above, under the same
        // option. One description is used for both directions.
        if (m_options.fec) {
            FECInfo fec;
            fec.fecPayloadType = kFecPayloadType;
            fec.srtpFecOrder = SRTP_FEC_ORDER_FEC_FIRST;
            fec.feedbackTypes = {kFecFeedbackRova};
            ok = ok && session.RegisterFECInfo(&fec, &fec, STREAM_BOTH) == QRTP_ERR_NOERR;
        }
        session.SetPayloadSpecificIndicationSink(this);
        // Attached after both keys are set, so no packet can reach the wire through this end
        // before it has an outbound key.
        ok = ok && session.SetMediaTransport(this) == QRTP_ERR_NOERR;

        // The limit reaches the session in one of two ways: directly as its initial bandwidth, or,
        // with QoS, through BandwidthFilterQuery. For a limit of 1,000,000 that method answers
        // 500,000 as the minimum and 1,000,000 otherwise.
        if (!m_options.qos)
            return ok && session.SetInitialBandwidth(m_options.maxBytesPerSecond) == QRTP_ERR_NOERR;
        QoSEnableParams qos;
        qos.mediaSessionFilter = this;
        // The raw bytes of the group key act as the peer's identity. They are read from the member
        // copy of the options, whose address holds for the life of this end.
        qos.peerId = reinterpret_cast<const uint8_t*>(&m_options.groupKey);
        qos.peerIdLength = sizeof m_options.groupKey;
        qos.sideFlags = QOS_SIDE_BOTH;
        qos.createFeedbackGenerator = true;
        return ok && session.EnableQoS(&qos) == QRTP_ERR_NOERR;
    }

    bool AssignStream()
    {
        StreamIdAssignment assignment;
        assignment.channelId = kChannelId;
        assignment.entryCount = 1;
        assignment.entries[0].streamId = 0;
        assignment.entries[0].bandwidth = m_options.maxBytesPerSecond;
        assignment.entries[0].resolution = kNoResolution;
        assignment.entries[0].codecType = CODEC_TYPE_H264;
        return m_session->SetStreamId(&assignment) == QRTP_ERR_NOERR;
    }

    const CallOptions m_options;
    CBenchWire& m_out;
    const std::array<uint8_t, kGcmKeyBytes> m_sendKey;
    const std::array<uint8_t, kGcmKeyBytes> m_receiveKey;
    IRTPSessionClient* m_session = nullptr;
    IRTPChannel* m_channel = nullptr;
    bool m_ok = false;
    // Atomic so that the sink can count on one thread while the bench reads on another.
    // m_rtpReceived is plain because it changes only inside Deliver.
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_records{0};
    uint64_t m_rtpReceived = 0;
};

// The seeds are crossed: A sends under 1 and B receives under 1, and the other way round for 2.
// The wires are declared before the ends, so they exist before a session can send and are
// destroyed after both sessions are gone.
CBenchCall::CBenchCall(const CallOptions& options)
    : m_options(options),
      m_a(std::make_unique<CEnd>(options, m_toB, 1, 2)),
      m_b(std::make_unique<CEnd>(options, m_toA, 2, 1))
{}

CBenchCall::~CBenchCall() = default;

bool CBenchCall::Ok() const
{
    return m_a->Ok() && m_b->Ok();
}

Result CBenchCall::SendFromA(const std::vector<uint8_t>& payload, uint32_t rtpTimestamp, bool last, bool keyFrame)
{
    return m_a->Send(payload, rtpTimestamp, last, keyFrame);
}

void CBenchCall::Deliver()
{
    // B goes first, so whatever it queues while receiving, such as feedback, still reaches A in
    // this call. What A queues in turn waits for the next Deliver.
    m_toB.Drain([this](const CBenchWire::Packet& packet) { m_b->Receive(packet); });
    m_toA.Drain([this](const CBenchWire::Packet& packet) { m_a->Receive(packet); });
}

uint64_t CBenchCall::BytesAtB() const
{
    return m_b->Bytes();
}

uint64_t CBenchCall::RecordsAtB() const
{
    return m_b->Records();
}

uint64_t CBenchCall::RtpPacketsToB() const
{
    return m_b->RtpReceived();
}

} // namespace qrtp::bench
