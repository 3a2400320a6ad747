#pragma once

// Calls between two sessions of one process on the virtual clock, set up as an engine sets up a call: AES-128-GCM
// SRTP both ways, RTCP, QoS, the retransmission history and, when asked, Reed-Solomon FEC. The wire is a queue of
// buffers that are kept from one packet to the next, so that in a steady call the bench itself allocates nothing.

#include "qrtp/qrtp.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qrtp::bench {

/// The heap allocations made by operator new in this process so far, on any thread.
uint64_t HeapAllocations();

/// The resident memory of the process, in bytes.
uint64_t ResidentBytes();

/// Keeps the virtual clock on while it lives, and the library initialised.
class CBenchClock {
public:
    CBenchClock();
    CBenchClock(const CBenchClock&) = delete;
    CBenchClock& operator=(const CBenchClock&) = delete;
    ~CBenchClock();

    /// Fires the timers on the way and returns when every worker thread is idle.
    static void AdvanceMs(uint32_t durationMs);
};

/// One direction of the wire: packets queued by one session's transport, delivered to the other by the bench.
class CBenchWire {
public:
    static constexpr size_t kMaxPacketBytes = 1500;

    struct Packet {
        bool rtcp = false;
        uint32_t length = 0;
        std::array<uint8_t, kMaxPacketBytes> bytes;
    };

    void Push(bool rtcp, const uint8_t* data, uint32_t length);
    /// Calls `receive(const Packet&)` for each queued packet, in order, under no lock.
    template <class Receiver>
    void Drain(Receiver&& receive)
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_draining.swap(m_queued);
            std::swap(m_queuedCount, m_drainingCount);
        }
        for (size_t i = 0; i < m_drainingCount; ++i)
            receive(*m_draining[i]);
        m_drainingCount = 0;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Packet>> m_queued;
    size_t m_queuedCount = 0;
    std::vector<std::unique_ptr<Packet>> m_draining;
    size_t m_drainingCount = 0;
};

enum class Medium { Audio, Video };

struct CallOptions {
    Medium medium = Medium::Audio;
    bool fec = false;
    /// QoS estimates the path and paces to its estimate, which starts low and grows slowly; without it the session
    /// is paced to what the source may send.
    bool qos = true;
    /// What the source may send at most, in bytes per second; pacing and QoS grant up to that.
    uint32_t maxBytesPerSecond = 500'000'000;
    /// Calls with different keys are in different QoS groups, as calls with different peers are.
    uint32_t groupKey = 0;
};

/// Two sessions of one medium, A and B, each with its engine's side: transport, sinks and bandwidth filter.
class CBenchCall {
public:
    explicit CBenchCall(const CallOptions& options);
    CBenchCall(const CBenchCall&) = delete;
    CBenchCall& operator=(const CBenchCall&) = delete;
    ~CBenchCall();

    bool Ok() const;
    /// Sends one record from A: an audio packet, or a NAL unit of video that ends its frame when `last` is set.
    Result SendFromA(const std::vector<uint8_t>& payload, uint32_t rtpTimestamp, bool last, bool keyFrame);
    /// Hands each end what the other has sent by now.
    void Deliver();
    /// The media bytes that reached B's media sink.
    uint64_t BytesAtB() const;
    uint64_t RecordsAtB() const;
    uint64_t RtpPacketsToB() const;

private:
    class CEnd;
    CallOptions m_options;
    CBenchWire m_toB;
    CBenchWire m_toA;
    std::unique_ptr<CEnd> m_a;
    std::unique_ptr<CEnd> m_b;
};

/// The RTP payload of an audio packet and of a video packet in these benchmarks.
inline constexpr size_t kAudioPayloadBytes = 160;
/// A NAL unit that, with its RTP header and header extensions, makes a 1200-byte packet.
inline constexpr size_t kVideoUnitBytes = 1156;

/// A payload of these many bytes that looks like media of the medium: an H.264 slice starts with its header byte.
std::vector<uint8_t> MediaPayload(Medium medium, size_t bytes);

} // namespace qrtp::bench
