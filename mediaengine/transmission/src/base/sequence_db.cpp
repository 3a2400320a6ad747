#include "base/sequence_db.h"

#include "resilience/sequence.h"

namespace qrtp {

void CSequenceDB::RecordSequence(uint16_t sequence)
{
    if (!m_newest)
        m_newest = sequence;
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

} // namespace qrtp
