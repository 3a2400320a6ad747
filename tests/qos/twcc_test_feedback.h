/*
 * Lays out a feedback message byte by byte: a fixed part of 20 bytes, two-byte chunks, one delta
 * byte for each packet, and zero bytes up to a whole word. The length field is filled in last,
 * since it depends on the size of everything else.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qostest {

/// A transport-wide feedback, header included, that reports `count` packets from `base` as received, each 1 ms after
/// the one before, in run-length chunks of small deltas.
inline std::vector<uint8_t> ReceivedFeedback(uint16_t base, uint16_t count)
{
    constexpr uint8_t kVersionAndFormat = 0x8F;
    constexpr uint8_t kPayloadType = 205;
    constexpr uint8_t kMediaSsrcHigh = 0x12;
    constexpr uint8_t kMediaSsrcLow = 0x34;
    constexpr uint16_t kMaxRunLength = 0x1FFF;
    // A chunk carries its run length in the low 13 bits, so kMaxRunLength is the longest run that
    // leaves this flag intact.
    constexpr uint16_t kSmallDeltaRun = 0x2000;
    /// 1 ms in units of 250 us.
    constexpr uint8_t kDelta = 4;
    constexpr size_t kWordBytes = 4;
    std::vector<uint8_t> feedback{kVersionAndFormat,
                                  kPayloadType,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  kMediaSsrcHigh,
                                  kMediaSsrcLow,
                                  static_cast<uint8_t>(base >> 8),
                                  static_cast<uint8_t>(base),
                                  static_cast<uint8_t>(count >> 8),
                                  static_cast<uint8_t>(count),
                                  0,
                                  0,
                                  0,
                                  0};
    // A count of 8192 takes two chunks, 0x3FFF for 8191 packets and 0x2001 for the last one; a
    // count of 0 takes none.
    for (uint32_t left = count; left > 0;) {
        const auto run = static_cast<uint16_t>(std::min<uint32_t>(left, kMaxRunLength));
        const auto chunk = static_cast<uint16_t>(kSmallDeltaRun | run);
        feedback.insert(feedback.end(), {static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
        left -= run;
    }
    feedback.insert(feedback.end(), count, kDelta);
    // With 20 packets, 20 + 2 + 20 = 42 bytes grow to 44, and the length field, which counts words
    // less one, becomes 10.
    feedback.resize((feedback.size() + kWordBytes - 1) / kWordBytes * kWordBytes);
    const size_t words = feedback.size() / kWordBytes - 1;
    feedback[2] = static_cast<uint8_t>(words >> 8);
    feedback[3] = static_cast<uint8_t>(words);
    return feedback;
}

} // namespace qostest
