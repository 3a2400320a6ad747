#pragma once

#include <bitset>
#include <cstdint>

namespace qrtp {

/// Which of the last 1024 sequence numbers of a stream arrived, to tell duplicates from late packets.
class CSeqCountor {
public:
    static constexpr uint32_t kWindow = 1024;

    virtual ~CSeqCountor() = default;

    void Update(uint16_t seq);
    /// Whether `seq`, at most 1023 behind the newest, was seen.
    bool HasSeen(uint16_t seq) const;

    uint16_t FloorSeq() const { return m_floorSeq; }
    uint16_t LastSeq() const { return m_lastSeq; }

private:
    /// `count` bits after `first`, wrapping.
    void ClearBits(uint32_t first, uint32_t count);

    bool m_initialised = false;
    uint16_t m_floorSeq = 0;
    uint16_t m_lastSeq = 0;
    uint16_t m_lastBit = 0;
    std::bitset<kWindow> m_bits;
};

} // namespace qrtp
