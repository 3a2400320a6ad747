/*
 * Keeps two records of 16-bit sequence numbers that wrap. The duplicate window is indexed by
 * distance from the newest number and shifts as that advances. The repair record is indexed by the
 * number itself, so an advance has to clear the bits it passes.
 */
#include "base/sequence_db.h"

#include "resilience/sequence.h"

#include <algorithm>

namespace qrtp {

void CSequenceDB::RecordSequence(uint16_t sequence)
{
    if (!m_newest)
        m_newest = sequence;
    // Read as signed, the difference survives the wrap: from 65535 to 2 it is 3, so the window
    // shifts by 3. A jump of 256 or more empties it.
    if (const auto ahead = static_cast<int16_t>(rova::SeqDiff(sequence, *m_newest)); ahead > 0) {
        m_received <<= ahead;
        m_newest = sequence;
    }
    if (const uint16_t age = rova::SeqDiff(*m_newest, sequence); age < kWindowSize)
        m_received[age] = true;
}

bool CSequenceDB::IsSequenceRecorded(uint16_t sequence) const
{
    if (!m_newest)
        return false;
    const uint16_t age = rova::SeqDiff(*m_newest, sequence);
    return age < kWindowSize && m_received[age];
}

void CRepairedSequenceDB::RecordSequence(uint16_t sequence, bool repaired)
{
    if (!m_newest) {
        m_newest = sequence;
    } else if (rova::IsNewerSeq(sequence, *m_newest)) {
        // Skipped numbers are cleared too: going from 10 to 13 clears 11, 12 and 13, whose bits
        // could date from the previous wrap.
        Clear(static_cast<uint16_t>(*m_newest + 1), rova::SeqDiff(sequence, *m_newest));
        m_newest = sequence;
    }
    if (!repaired)
        return;
    if (!m_repaired)
        m_repaired = std::make_unique<Bits>();
    (*m_repaired)[sequence / kBitsPerWord] |= uint64_t{1} << (sequence % kBitsPerWord);
}

bool CRepairedSequenceDB::IsRepaired(uint16_t sequence) const
{
    if (!m_repaired || !m_newest || rova::IsNewerSeq(sequence, *m_newest))
        return false;
    return ((*m_repaired)[sequence / kBitsPerWord] >> (sequence % kBitsPerWord) & 1U) != 0;
}

void CRepairedSequenceDB::Clear(uint16_t first, uint32_t count)
{
    if (!m_repaired)
        return;
    Bits& bits = *m_repaired;
    uint32_t number = first;
    while (count != 0) {
        const uint32_t bit = number % kBitsPerWord;
        const uint32_t span = std::min(count, kBitsPerWord - bit);
        // A whole word needs its own case, as shifting a 64-bit value by 64 is undefined. From 70,
        // a count of 100 clears bits 6 to 63 of word 1, then bits 0 to 41 of word 2.
        const uint64_t mask = span == kBitsPerWord ? ~uint64_t{0} : ((uint64_t{1} << span) - 1) << bit;
        bits[number / kBitsPerWord] &= ~mask;
        number = (number + span) % kNumbers;
        count -= span;
    }
}

} // namespace qrtp
