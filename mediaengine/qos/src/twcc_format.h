#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// Transport-wide congestion-control feedback, as the header extension
// "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01" defines it: an RTCP transport-layer
// feedback message (PT 205, FMT 15) with a base sequence number, a 24-bit reference time in units of 64 ms, packet
// status chunks and receive deltas in units of 250 µs.
namespace qqos::twcc {

inline constexpr uint8_t kPayloadType = 205;
inline constexpr uint8_t kFormat = 15;
/// Header, both SSRCs, base sequence, status count, reference time and feedback count.
inline constexpr uint32_t kFixedBytes = 20;
inline constexpr int64_t kDeltaUnitUs = 250;
inline constexpr int64_t kReferenceUnitUs = 64000;

/// One packet that the feedback reports on.
struct PacketStatus {
    uint16_t sequence = 0;
    bool received = false;
    /// On the receiver's clock, from the reference time; meaningful only when received.
    int64_t arrivalUs = 0;
};

/// The sequence numbers from `first` on, `size` of them (across the wrap), of which a reader keeps the statuses.
struct SequenceWindow {
    uint16_t first = 0;
    uint32_t size = 0;

    bool Holds(uint16_t sequence) const { return static_cast<uint16_t>(sequence - first) < size; }
};

/// The statuses that a reader keeps: those numbered in `window`, of which `waits`, when set, holds. It is asked of the
/// numbers in the window only.
struct StatusFilter {
    SequenceWindow window;
    std::function<bool(uint16_t sequence)> waits;

    bool Keeps(uint16_t sequence) const { return window.Holds(sequence) && (!waits || waits(sequence)); }
};

struct Feedback {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    uint16_t baseSequence = 0;
    uint8_t feedbackCount = 0;
    std::vector<PacketStatus> packets;
};

/// Reads one feedback message that starts at the first byte, RTCP header included. Nothing on any fault. Of the
/// packets that it reports on, only those that `kept` keeps are kept: a sender gives the span of the packets that still
/// wait for a report and asks which of them wait, as it can match no others, and a message of a few bytes may claim
/// 65535 packets, which must cost no more than those it could match. The others cost their deltas, which the message
/// must hold.
std::optional<Feedback> Parse(std::span<const uint8_t> packet, const StatusFilter& kept);

/// Gives every transport-wide feedback message of an RTCP compound to `onFeedback`, as Parse reads it. False when the
/// compound is malformed; messages before the fault have then been given.
template <typename OnFeedback>
bool ForEachFeedback(std::span<const uint8_t> compound, const StatusFilter& kept, OnFeedback&& onFeedback);

/// Writes feedback into `out`; the packets are consecutive from the first, and one of them is
/// received. Writes as many of them
/// as fit and gives the byte count and the number written; a count of 0 writes nothing.
struct WriteResult {
    uint32_t bytes = 0;
    uint32_t packetsWritten = 0;
};
WriteResult Write(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t feedbackCount,
                  std::span<const PacketStatus> packets);

/// Bytes of the RTCP packet that starts the span, from its header; 0 when the header is not whole or is too long.
uint32_t PacketLength(std::span<const uint8_t> compound);
bool IsFeedbackHeader(std::span<const uint8_t> packet);

template <typename OnFeedback>
bool ForEachFeedback(std::span<const uint8_t> compound, const StatusFilter& kept, OnFeedback&& onFeedback)
{
    while (!compound.empty()) {
        const uint32_t length = PacketLength(compound);
        if (length == 0)
            return false;
        const auto packet = compound.first(length);
        if (IsFeedbackHeader(packet)) {
            auto feedback = Parse(packet, kept);
            if (!feedback)
                return false;
            onFeedback(*feedback, packet);
        }
        compound = compound.subspan(length);
    }
    return true;
}

} // namespace qqos::twcc
