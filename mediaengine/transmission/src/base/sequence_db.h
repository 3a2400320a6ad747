#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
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

/// Remembers which sequence numbers of a stream arrived repaired (rebuilt by FEC or unwrapped from a retransmission),
/// over the half of the number space behind the newest. SRTP never sees a repaired number under the stream's own
/// SSRC, so its replay window, which may reach much further back than the duplicate window, still lets the original
/// in: this tells that original as a duplicate, however late it comes. Not thread-safe.
class CRepairedSequenceDB {
public:
    /// Every number the stream takes, repaired or not, moves the newest on.
    void RecordSequence(uint16_t sequence, bool repaired);
    /// True for a number that arrived repaired and lies at most half the number space behind the newest.
    bool IsRepaired(uint16_t sequence) const;

private:
    static constexpr uint32_t kNumbers = 65536;
    static constexpr uint32_t kBitsPerWord = 64;
    using Bits = std::array<uint64_t, kNumbers / kBitsPerWord>;

    /// Forgets the `count` numbers from `first` on: they last stood a whole wrap ago.
    void Clear(uint16_t first, uint32_t count);

    std::optional<uint16_t> m_newest;
    /// Bit n stands for the number n; made at the first repair, as most streams never have one.
    std::unique_ptr<Bits> m_repaired;
};

} // namespace qrtp
