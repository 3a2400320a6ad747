// What a packet costs through the whole library, from SendMediaData on one session to the media sink of its peer,
// against a bare libsrtp protect and unprotect of a packet of the same size; and what many calls at once cost
// against one. CPU time is that of the whole process, since video is paced out on a thread of the session.

#include "bench_call.h"
#include "ratios.h"

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <array>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

/// The first of `count` QoS group keys that no call of this process has used before. Each benchmark starts the
/// virtual clock anew, and a video call that took the key of an earlier benchmark's call sent nothing at all.
uint32_t FreshGroupKeys(uint32_t count)
{
    static uint32_t next = 1;
    return std::exchange(next, next + count);
}

/// Ticks, sending nothing, until B's media sink has every record that A sent, or until a second has gone by.
/// True when every record arrived.
bool Settle(CBenchCall& call, uint64_t recordsSent);

/// Counts the allocations and the packets of the timed loop, and puts both on the benchmark. A packet counts once
/// its record reached B's media sink: each audio packet and each video unit is one packet and one record there.
class CPacketCounter {
public:
    CPacketCounter(const CBenchCall& call, uint64_t recordsSent)
        : m_call(call), m_allocations(HeapAllocations()), m_records(call.RecordsAtB()), m_recordsSent(recordsSent)
    {}

    /// The packets whose records arrived since the counter was made.
    uint64_t Packets() const { return m_call.RecordsAtB() - m_records; }

    /// `recordsSent` counts from the start of the call; the records that arrive after the timed loop are not part
    /// of its cost, but a record that never arrives fails the benchmark.
    void Report(benchmark::State& state, CBenchCall& call, uint64_t recordsSent) const
    {
        const uint64_t packets = Packets();
        state.SetItemsProcessed(static_cast<int64_t>(packets));
        state.counters["allocs_per_packet"] =
            packets == 0 ? 0 : static_cast<double>(HeapAllocations() - m_allocations) / static_cast<double>(packets);
        const uint64_t sentInLoop = recordsSent - m_recordsSent;
        state.counters["delivered"] =
            sentInLoop == 0 ? 0 : static_cast<double>(packets) / static_cast<double>(sentInLoop);
        if (!Settle(call, recordsSent))
            state.SkipWithError("a packet sent did not reach the media sink");
    }

private:
    const CBenchCall& m_call;
    uint64_t m_allocations;
    uint64_t m_records;
    uint64_t m_recordsSent;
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

bool Settle(CBenchCall& call, uint64_t recordsSent)
{
    constexpr uint32_t kSettleMs = 1000;
    for (uint32_t waited = 0; call.RecordsAtB() < recordsSent && waited < kSettleMs; waited += kTickMs)
        Tick(call);
    return call.RecordsAtB() == recordsSent;
}

/// libsrtp as the library starts it, crypto back end and all, so that the yardstick meets the same set-up.
void InitSrtp()
{
    static std::once_flag once;
    std::call_once(once, [] { QRTPInit(); });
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

/// Bare round trips of RTP packets of one size, under a new sequence number each.
class CBareRoundTrips {
public:
    explicit CBareRoundTrips(size_t packetBytes) : m_packet(packetBytes, 0x5A), m_buffer(packetBytes + kTagRoomBytes)
    {
        m_packet[0] = 0x80;
        m_packet[1] = 96;
    }

    /// False when SRTP failed.
    bool Run(uint32_t count)
    {
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i) {
            std::copy(m_packet.begin(), m_packet.end(), m_buffer.begin());
            m_buffer[2] = static_cast<uint8_t>(m_sequence >> 8);
            m_buffer[3] = static_cast<uint8_t>(m_sequence);
            ++m_sequence;
            auto length = static_cast<int>(m_packet.size());
            ok = ok && srtp_protect(m_pair.Sender(), m_buffer.data(), &length) == srtp_err_status_ok &&
                 srtp_unprotect(m_pair.Receiver(), m_buffer.data(), &length) == srtp_err_status_ok;
            benchmark::DoNotOptimize(m_buffer.data());
        }
        return ok;
    }

private:
    const CBareSrtpPair m_pair;
    std::vector<uint8_t> m_packet;
    std::vector<uint8_t> m_buffer;
    uint16_t m_sequence = 0;
};

/// The RTP packets of the two paths as SRTP takes them: 1200 and 204 bytes on the wire with the tag.
constexpr int64_t kVideoPacketBytes = 1184;
constexpr int64_t kAudioPacketBytes = 188;

/// The CPU time of the whole process, in nanoseconds.
double ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    constexpr double kNsPerSecond = 1e9;
    return static_cast<double>(now.tv_sec) * kNsPerSecond + static_cast<double>(now.tv_nsec);
}

/// Times the path and, right after each tick, as many bare round trips, so that the two quotients meet the same
/// load of a shared machine. Only the path counts as the benchmark's own time.
class CBareComparison {
public:
    explicit CBareComparison(size_t packetBytes) : m_bare(packetBytes) {}

    void StartPath() { m_startNs = ProcessCpuNs(); }

    /// After a tick of the path, which moved `count` packets.
    void AfterTick(benchmark::State& state, uint32_t count)
    {
        const double pathEndNs = ProcessCpuNs();
        m_pathNs += pathEndNs - m_startNs;
        state.PauseTiming();
        const double bareStartNs = ProcessCpuNs();
        if (!m_bare.Run(count))
            state.SkipWithError("SRTP failed");
        m_bareNs += ProcessCpuNs() - bareStartNs;
        m_bareCount += count;
        state.ResumeTiming();
    }

    /// The path's cost per packet over the bare round trip's.
    void Report(benchmark::State& state, uint64_t packets) const
    {
        if (packets == 0 || m_bareCount == 0 || m_bareNs <= 0)
            return;
        const double pathPerPacket = m_pathNs / static_cast<double>(packets);
        const double barePerPacket = m_bareNs / static_cast<double>(m_bareCount);
        state.counters["bare_ns"] = barePerPacket;
        state.counters["over_bare"] = pathPerPacket / barePerPacket;
    }

private:
    CBareRoundTrips m_bare;
    double m_startNs = 0;
    double m_pathNs = 0;
    double m_bareNs = 0;
    uint64_t m_bareCount = 0;
};

void BM_VideoPath(benchmark::State& state)
{
    const CBenchClock clock;
    CBenchCall call({.medium = Medium::Video, .qos = false, .groupKey = FreshGroupKeys(1)});
    if (!call.Ok()) {
        state.SkipWithError("the call did not start");
        return;
    }
    CVideoSource source(call);
    constexpr uint32_t kFramesPerTick = kPacketsPerTick / kVideoUnitsPerFrame;
    uint64_t sent = 0;
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kTickMs) {
        sent += source.SendFrames(kFramesPerTick);
        Tick(call);
    }
    if (!Settle(call, sent)) {
        state.SkipWithError("a packet of the warm-up did not reach the media sink");
        return;
    }
    const CPacketCounter counter(call, sent);
    CBareComparison bare(kVideoPacketBytes);
    for (auto _ : state) {
        bare.StartPath();
        sent += source.SendFrames(kFramesPerTick);
        Tick(call);
        bare.AfterTick(state, kPacketsPerTick);
    }
    bare.Report(state, counter.Packets());
    counter.Report(state, call, sent);
}
BENCHMARK(BM_VideoPath)->MeasureProcessCPUTime();

void BM_AudioPath(benchmark::State& state)
{
    const CBenchClock clock;
    CBenchCall call({.medium = Medium::Audio, .groupKey = FreshGroupKeys(1)});
    if (!call.Ok()) {
        state.SkipWithError("the call did not start");
        return;
    }
    CAudioSource source(call);
    uint64_t sent = 0;
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kTickMs) {
        sent += source.SendPackets(kPacketsPerTick);
        Tick(call);
    }
    if (!Settle(call, sent)) {
        state.SkipWithError("a packet of the warm-up did not reach the media sink");
        return;
    }
    const CPacketCounter counter(call, sent);
    CBareComparison bare(kAudioPacketBytes);
    for (auto _ : state) {
        bare.StartPath();
        sent += source.SendPackets(kPacketsPerTick);
        Tick(call);
        bare.AfterTick(state, kPacketsPerTick);
    }
    bare.Report(state, counter.Packets());
    counter.Report(state, call, sent);
}
BENCHMARK(BM_AudioPath)->MeasureProcessCPUTime();

/// The argument is the size of the RTP packet, header included.
void BM_BareSrtpGcmRoundTrip(benchmark::State& state)
{
    CBareRoundTrips bare(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!bare.Run(1))
            state.SkipWithError("SRTP failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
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
    const uint32_t firstGroupKey = FreshGroupKeys(static_cast<uint32_t>(count));
    for (size_t i = 0; i < 2 * count; ++i) {
        calls.push_back(
            std::make_unique<CBenchCall>(CallOptions{.medium = i % 2 == 0 ? Medium::Audio : Medium::Video,
                                                     .maxBytesPerSecond = kCallBytesPerSecond,
                                                     .groupKey = firstGroupKey + static_cast<uint32_t>(i / 2)}));
        if (!calls.back()->Ok()) {
            state.SkipWithError("a call did not start");
            return;
        }
    }
    const std::vector<uint8_t> audio = MediaPayload(Medium::Audio, kAudioPayloadBytes);
    std::vector<uint8_t> video = MediaPayload(Medium::Video, kVideoUnitBytes);
    uint32_t tick = 0;
    uint64_t recordsSent = 0;
    const auto send = [&] {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (i % 2 == 0) {
                calls[i]->SendFromA(audio, tick * kAudioTimestampStep, false, false);
                ++recordsSent;
            } else {
                for (uint32_t unit = 0; unit < kUnitsPerFrame; ++unit)
                    calls[i]->SendFromA(video, tick * kVideoTimestampStep, unit + 1 == kUnitsPerFrame, false);
                recordsSent += kUnitsPerFrame;
            }
        }
        ++tick;
    };
    const auto deliver = [&] {
        CBenchClock::AdvanceMs(kCallTickMs);
        for (auto& call : calls)
            call->Deliver();
    };
    const auto recordsAtB = [&] {
        uint64_t records = 0;
        for (auto& call : calls)
            records += call->RecordsAtB();
        return records;
    };
    // Ticks without sending until every record sent reached its sink, or a second has gone by.
    const auto settle = [&] {
        constexpr uint32_t kSettleMs = 1000;
        for (uint32_t waited = 0; recordsAtB() < recordsSent && waited < kSettleMs; waited += kCallTickMs)
            deliver();
        return recordsAtB() == recordsSent;
    };
    video[0] = 0x65;
    send();
    deliver();
    video[0] = 0x41;
    for (uint32_t elapsed = 0; elapsed < kWarmUpMs; elapsed += kCallTickMs) {
        send();
        deliver();
    }
    if (!settle()) {
        const std::string error = "of the warm-up's " + std::to_string(recordsSent) + " packets, " +
                                  std::to_string(recordsAtB()) + " reached their media sinks";
        state.SkipWithError(error.c_str());
        return;
    }

    // A packet counts once its record reached the media sink: each audio packet and video unit is one record.
    const uint64_t allocations = HeapAllocations();
    const uint64_t recordsBefore = recordsAtB();
    for (auto _ : state) {
        send();
        deliver();
    }
    const uint64_t packets = recordsAtB() - recordsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["allocs_per_packet"] =
        packets == 0 ? 0 : static_cast<double>(HeapAllocations() - allocations) / static_cast<double>(packets);
    if (!settle())
        state.SkipWithError("a packet sent did not reach its media sink");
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
        const uint32_t firstGroupKey = FreshGroupKeys(kCalls);
        for (size_t i = 0; i < kCalls; ++i)
            calls.push_back(
                std::make_unique<CBenchCall>(CallOptions{.medium = medium,
                                                         .fec = true,
                                                         .maxBytesPerSecond = 1'000'000,
                                                         .groupKey = firstGroupKey + static_cast<uint32_t>(i)}));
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
    RegisterCounterRatio("video_path", "BM_VideoPath", "over_bare");
    RegisterCounterRatio("audio_path", "BM_AudioPath", "over_bare");
    // The same quotients from benchmarks of their own, which a loaded machine can pull apart.
    RegisterRatio("video_path_separately", {{"BM_VideoPath", "BM_BareSrtpGcmRoundTrip/1184"}});
    RegisterRatio("audio_path_separately", {{"BM_AudioPath", "BM_BareSrtpGcmRoundTrip/188"}});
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
