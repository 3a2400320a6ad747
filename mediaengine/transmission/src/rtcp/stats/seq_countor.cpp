/*
 * Remembers which recent sequence numbers arrived, in a ring of kWindow bits where m_lastBit
 * stands for the newest number, m_lastSeq. Update moves that position forward or marks a late
 * number behind it, and HasSeen looks back from it.
 */
#include "rtcp/stats/seq_countor.h"

#include "resilience/sequence.h"

namespace qrtp {
namespace {

constexpr int32_t kBits = CSeqCountor::kWindow;

uint32_t Wrap(int32_t bit)
{
    // The remainder of a negative number is negative in C++, so kBits is added: -1 becomes kBits -
    // 1.
    return static_cast<uint32_t>((bit % kBits + kBits) % kBits);
}

} // namespace

void CSeqCountor::ClearBits(uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        m_bits.reset((first + i) % kBits);
}

bool CSeqCountor::HasSeen(uint16_t seq) const
{
    const auto behind = static_cast<uint16_t>(m_lastSeq - seq);
    return m_initialised && behind < kBits && m_bits.test(Wrap(m_lastBit - behind));
}

void CSeqCountor::Update(uint16_t seq)
{
    if (!m_initialised) {
        m_initialised = true;
        m_lastBit = 0;
        m_lastSeq = m_floorSeq = seq;
        m_bits.reset();
        m_bits.set(0);
        return;
    }
    const int32_t ahead = rova::SeqDistance(seq, m_lastSeq);
    if (ahead == 0 || ahead < -(kBits - 1))
        return;
    if (ahead < 0) {
        m_bits.set(Wrap(m_lastBit + ahead));
        if (rova::IsOlderSeq(seq, m_floorSeq))
            m_floorSeq = seq;
        return;
    }
    if (ahead < kBits) {
        // Clears stale bits from the previous round: going from 10 to 13 clears 11, 12 and 13,
        // then 13 is set.
        ClearBits(m_lastBit + 1U, static_cast<uint32_t>(ahead));
        m_lastBit = static_cast<uint16_t>(Wrap(m_lastBit + ahead));
    } else {
        m_bits.reset();
        m_lastBit = 0;
    }
    m_bits.set(m_lastBit);
    m_lastSeq = seq;
    if (seq - m_floorSeq >= kBits)
        m_floorSeq = static_cast<uint16_t>(seq - (kBits - 1));
}

} // namespace qrtp
