#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

namespace qrtp {

/// Remembers which of the latest 256 sequence numbers of a stream were received, to tell duplicates. Not thread-safe.
class CSequenceDB {
public:
    /// A number that has already left the window is ignored.
    void RecordSequence(uint16_t sequence);
    bool IsSequenceRecorded(uint16_t sequence) const;

private:
    static constexpr uint16_t kWindowSize = 256;

    std::optional<uint16_t> m_newest;
    std::bitset<kWindowSize> m_received; ///< Bit i stands for the number i before the newest.
};

} // namespace qrtp
