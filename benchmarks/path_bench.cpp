// What a packet costs through the whole library, from SendMediaData on one session to the media sink of its peer,
// against a bare libsrtp protect and unprotect of a packet of the same size; and what many calls at once cost
// against one. CPU time is that of the whole process, since video is paced out on a thread of the session.

#include "bench_call.h"
#include "ratios.h"

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <array>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp::bench {
namespace {

constexpr uint32_t kTickMs = 10;
/// At a saturated rate, each tick carries this many packets.
constexpr uint32_t kPacketsPerTick = 2000;
constexpr uint32_t kVideoUnitsPerFrame = 20;
constexpr uint32_t kVideoTimestampStep = 3000;
constexpr uint32_t kAudioTimestampStep = 960;
constexpr uint32_t kWarmUpMs = 3000;
/// Room behind a packet for the authentication tag.
constexpr size_t kTagRoomBytes = 64;
constexpr size_t kGcmKeyBytes = 28;

/// Counts the allocations and the packets of the timed loop, and puts both on the benchmark.
class CPacketCounter {
public:
    explicit CPacketCounter(const CBenchCall& call) : m_call(call), m_allocations(HeapAllocations())
    {
        m_packets = call.RtpPacketsToB();
        m_records = call.RecordsAtB();
    }

    void Report(benchmark::State& state, uint64_t recordsSent) const
    {
        const uint64_t packets = m_call.RtpPacketsToB() - m_packets;
        const uint64_t records = m_call.RecordsAtB() - m_records;
        state.SetItemsProcessed(static_cast<int64_t>(packets));
        state.counters["allocs_per_packet"] =
            packets == 0 ? 0 : static_cast<double>(HeapAllocations() - m_allocations) / static_cast<double>(packets);
        state.counters["delivered"] =
            recordsSent == 0 ? 0 : static_cast<double>(records) / static_cast<double>(recordsSent);
    }

private:
    const CBenchCall& m_call;
    uint64_t m_allocations;
    uint64_t m_packets = 0;
    uint64_t m_records = 0;
};

/// A video source that sends frames of kVideoUnitsPerFrame NAL units, each of which fills a packet.
class CVideoSource {
public:
    explicit CVideoSource(CBenchCall& call) : m_call(call), m_unit(MediaPayload(Medium::Video, kVideoUnitBytes))
    {
        m_keyUnit = m_unit;
        m_keyUnit[0] = 0x65;
    }

    /// Returns the units sent.
    uint64_t SendFrames(uint32_t frames)
    {
        for (uint32_t frame = 0; frame < frames; ++frame) {
            const bool key = m_frames++ == 0;
            for (uint32_t unit = 0; unit < kVideoUnitsPerFrame; ++unit)
                m_call.SendFromA(key ? m_keyUnit : m_unit, m_timestamp, unit + 1 == kVideoUnitsPerFrame, key);
            m_timestamp += kVideoTimestampStep;
        }
        // The receiver hands each unit over in a record of its own.
        return uint64_t{frames} * kVideoUnitsPerFrame;
    }

private:
    CBenchCall& m_call;
    std::vector<uint8_t> m_unit;
    std::vector<uint8_t> m_keyUnit;
    uint32_t m_timestamp = 1000;
    uint64_t m_frames = 0;
};

class CAudioSource {
public:
    explicit CAudioSource(CBenchCall& call) : m_call(call), m_payload(MediaPayload(Medium::Audio, kAudioPayloadBytes))
    {}

    uint64_t SendPackets(uint32_t packets)
    {
        for (uint32_t i = 0; i < packets; ++i) {
            m_call.SendFromA(m_payload, m_timestamp, false, false);
            m_timestamp += kAudioTimestampStep;
        }
        return packets;
    }

private:
    CBenchCall& m_call;
    std::vector<uint8_t> m_payload;
    uint32_t m_timestamp = 1000;
};

void Tick(CBenchCall& call)
{
    CBenchClock::AdvanceMs(kTickMs);
    call.Deliver();
}

void BM_VideoPath(benchmark::State& state)
{
    const CBenchClock clock;
    CBenchCall call({.medium = Medium::Video, .qos = false});
    if (!call.Ok()) {
        state.SkipWithError("the call did not start");
        return;
    }
    CVideoSource source(call);
    constexpr uint32_t kFramesPerTick = kPacketsPerTick / kVideoUnitsPerFrame;
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kTickMs) {
        source.SendFrames(kFramesPerTick);
        Tick(call);
    }
    const CPacketCounter counter(call);
    uint64_t sent = 0;
    for (auto _ : state) {
        sent += source.SendFrames(kFramesPerTick);
        Tick(call);
    }
    counter.Report(state, sent);
}
BENCHMARK(BM_VideoPath)->MeasureProcessCPUTime();

void BM_AudioPath(benchmark::State& state)
{
    const CBenchClock clock;
    CBenchCall call({.medium = Medium::Audio});
    if (!call.Ok()) {
        state.SkipWithError("the call did not start");
        return;
    }
    CAudioSource source(call);
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kTickMs) {
        source.SendPackets(kPacketsPerTick);
        Tick(call);
    }
    const CPacketCounter counter(call);
    uint64_t sent = 0;
    for (auto _ : state) {
        sent += source.SendPackets(kPacketsPerTick);
        Tick(call);
    }
    counter.Report(state, sent);
}
BENCHMARK(BM_AudioPath)->MeasureProcessCPUTime();

void InitSrtp()
{
    static std::once_flag once;
    std::call_once(once, [] { srtp_init(); });
}

/// One sender and one receiver under AES-128-GCM, as a session keys them.
class CBareSrtpPair {
public:
    CBareSrtpPair()
    {
        InitSrtp();
        std::array<uint8_t, kGcmKeyBytes> key{};
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(i * 7 + 31);
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        policy.key = key.data();
        policy.window_size = 1024;
        policy.ssrc = {ssrc_any_outbound, 0};
        srtp_create(&m_sender, &policy);
        policy.ssrc = {ssrc_any_inbound, 0};
        srtp_create(&m_receiver, &policy);
    }
    CBareSrtpPair(const CBareSrtpPair&) = delete;
    CBareSrtpPair& operator=(const CBareSrtpPair&) = delete;
    ~CBareSrtpPair()
    {
        srtp_dealloc(m_sender);
        srtp_dealloc(m_receiver);
    }

    srtp_t Sender() const { return m_sender; }
    srtp_t Receiver() const { return m_receiver; }

private:
    srtp_t m_sender = nullptr;
    srtp_t m_receiver = nullptr;
};

/// The argument is the size of the RTP packet, header included.
void BM_BareSrtpGcmRoundTrip(benchmark::State& state)
{
    const auto packetBytes = static_cast<size_t>(state.range(0));
    const CBareSrtpPair pair;
    std::vector<uint8_t> packet(packetBytes, 0x5A);
    packet[0] = 0x80;
    packet[1] = 96;
    std::vector<uint8_t> buffer(packetBytes + kTagRoomBytes);
    uint16_t sequence = 0;
    for (auto _ : state) {
        std::copy(packet.begin(), packet.end(), buffer.begin());
        buffer[2] = static_cast<uint8_t>(sequence >> 8);
        buffer[3] = static_cast<uint8_t>(sequence);
        ++sequence;
        auto length = static_cast<int>(packetBytes);
        if (srtp_protect(pair.Sender(), buffer.data(), &length) != srtp_err_status_ok ||
            srtp_unprotect(pair.Receiver(), buffer.data(), &length) != srtp_err_status_ok)
            state.SkipWithError("SRTP failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
/// The RTP packets of the two paths as SRTP takes them: 1200 and 204 bytes on the wire with the tag.
constexpr int64_t kVideoPacketBytes = 1184;
constexpr int64_t kAudioPacketBytes = 188;
BENCHMARK(BM_BareSrtpGcmRoundTrip)->Arg(kVideoPacketBytes)->Arg(kAudioPacketBytes)->MeasureProcessCPUTime();

/// Calls of audio and video, each sending at the same modest rate: an audio packet and a video frame of a few
/// packets every tick.
void BM_ManyCalls(benchmark::State& state)
{
    constexpr uint32_t kCallTickMs = 20;
    constexpr uint32_t kUnitsPerFrame = 4;
    const auto count = static_cast<size_t>(state.range(0));
    const CBenchClock clock;
    constexpr uint32_t kCallBytesPerSecond = 1'000'000;
    std::vector<std::unique_ptr<CBenchCall>> calls;
    for (size_t i = 0; i < 2 * count; ++i) {
        calls.push_back(std::make_unique<CBenchCall>(CallOptions{.medium = i % 2 == 0 ? Medium::Audio : Medium::Video,
                                                                 .maxBytesPerSecond = kCallBytesPerSecond,
                                                                 .groupKey = static_cast<uint32_t>(i / 2)}));
        if (!calls.back()->Ok()) {
            state.SkipWithError("a call did not start");
            return;
        }
    }
    const std::vector<uint8_t> audio = MediaPayload(Medium::Audio, kAudioPayloadBytes);
    std::vector<uint8_t> video = MediaPayload(Medium::Video, kVideoUnitBytes);
    uint32_t tick = 0;
    const auto step = [&] {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (i % 2 == 0) {
                calls[i]->SendFromA(audio, tick * kAudioTimestampStep, false, false);
            } else {
                for (uint32_t unit = 0; unit < kUnitsPerFrame; ++unit)
                    calls[i]->SendFromA(video, tick * kVideoTimestampStep, unit + 1 == kUnitsPerFrame, false);
            }
        }
        ++tick;
        CBenchClock::AdvanceMs(kCallTickMs);
        for (auto& call : calls)
            call->Deliver();
    };
    video[0] = 0x65;
    step();
    video[0] = 0x41;
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kCallTickMs)
        step();

    const uint64_t allocations = HeapAllocations();
    uint64_t packetsBefore = 0;
    for (auto& call : calls)
        packetsBefore += call->RtpPacketsToB();
    for (auto _ : state)
        step();
    uint64_t packets = 0;
    for (auto& call : calls)
        packets += call->RtpPacketsToB();
    packets -= packetsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["allocs_per_packet"] =
        packets == 0 ? 0 : static_cast<double>(HeapAllocations() - allocations) / static_cast<double>(packets);
}
BENCHMARK(BM_ManyCalls)->Arg(1)->Arg(100)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

/// The resident memory that an endpoint adds, with FEC and retransmission on, after a few seconds of media.
void BM_EndpointMemory(benchmark::State& state)
{
    constexpr size_t kCalls = 20;
    constexpr uint32_t kRunMs = 3000;
    constexpr uint32_t kCallTickMs = 20;
    const Medium medium = state.range(0) == 0 ? Medium::Audio : Medium::Video;
    for (auto _ : state) {
        const CBenchClock clock;
        // What the runs before this one freed goes back to the system first.
        malloc_trim(0);
        const uint64_t before = ResidentBytes();
        std::vector<std::unique_ptr<CBenchCall>> calls;
        for (size_t i = 0; i < kCalls; ++i)
            calls.push_back(std::make_unique<CBenchCall>(CallOptions{
                .medium = medium, .fec = true, .maxBytesPerSecond = 1'000'000, .groupKey = static_cast<uint32_t>(i)}));
        const std::vector<uint8_t> audio = MediaPayload(Medium::Audio, kAudioPayloadBytes);
        std::vector<uint8_t> video = MediaPayload(Medium::Video, kVideoUnitBytes);
        for (uint32_t tick = 0; tick * kCallTickMs < kRunMs; ++tick) {
            video[0] = tick == 0 ? 0x65 : 0x41;
            for (auto& call : calls) {
                if (medium == Medium::Audio) {
                    call->SendFromA(audio, tick * kAudioTimestampStep, false, false);
                } else {
                    for (uint32_t unit = 0; unit < 4; ++unit)
                        call->SendFromA(video, tick * kVideoTimestampStep, unit == 3, tick == 0);
                }
            }
            CBenchClock::AdvanceMs(kCallTickMs);
            for (auto& call : calls)
                call->Deliver();
        }
        const uint64_t after = ResidentBytes();
        constexpr double kMiB = 1024.0 * 1024.0;
        state.counters["MiB_per_endpoint"] =
            static_cast<double>(after > before ? after - before : 0) / kMiB / static_cast<double>(2 * kCalls);
    }
}
BENCHMARK(BM_EndpointMemory)->ArgName("video")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void RegisterRatios()
{
    RegisterRatio("video_path", {{"BM_VideoPath", "BM_BareSrtpGcmRoundTrip/1184"}});
    RegisterRatio("audio_path", {{"BM_AudioPath", "BM_BareSrtpGcmRoundTrip/188"}});
    RegisterRatio("many_sessions", {{"BM_ManyCalls/100", "BM_ManyCalls/1"}});
    RegisterFigure("allocations_per_video_packet", "BM_VideoPath", "allocs_per_packet");
    RegisterFigure("allocations_per_audio_packet", "BM_AudioPath", "allocs_per_packet");
    RegisterFigure("allocations_per_packet_100_calls", "BM_ManyCalls/100", "allocs_per_packet");
    RegisterFigure("resident_mib_per_audio_endpoint", "BM_EndpointMemory/video:0", "MiB_per_endpoint");
    RegisterFigure("resident_mib_per_video_endpoint", "BM_EndpointMemory/video:1", "MiB_per_endpoint");
}

const bool kRatiosRegistered = (RegisterRatios(), true);

} // namespace
} // namespace qrtp::bench
