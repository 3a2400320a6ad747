/*
 * Stores packet arrival times and turns the backlog into transport-wide feedback messages.
 * Arrivals enter a map keyed by a sequence number widened to 64 bits, so that its order survives
 * the 16-bit wrap. CheckFeedback tells whether a message is due; BuildFeedback writes one from
 * m_nextToReport onwards and forgets what it covered. One mutex guards all of this state.
 */
#include "twcc_feedback_generator.h"

#include "resilience/sequence.h"
#include "twcc_format.h"

#include <algorithm>
#include <span>
#include <vector>

namespace qqos {
namespace {

/// More statuses than this are never gathered for one message; the rest waits.
constexpr int64_t kMaxStatusesPerMessage = 8192;
constexpr uint32_t kMaxFeedbackBytes = 1200;

} // namespace

// The caller holds m_mutex. The result is the highest number seen plus the signed distance from
// it: after 65534, a sequence of 1 lies three ahead and becomes 65537.
int64_t CTwccFeedbackGenerator::Unwrap(uint16_t sequence) const
{
    if (!m_highest)
        return sequence;
    return *m_highest + rova::SeqDistance(sequence, static_cast<uint16_t>(*m_highest));
}

void CTwccFeedbackGenerator::OnPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t /*length*/)
{
    std::scoped_lock lock(m_mutex);
    const int64_t sequence = Unwrap(twccSequence);
    if (!m_highest) {
        m_highest = sequence;
        m_nextToReport = sequence;
    }
    if (sequence < m_nextToReport)
        return; // Reported already, as lost or as a duplicate.
    m_highest = std::max(*m_highest, sequence);
    // A duplicate keeps its first arrival time, as emplace leaves an existing entry alone.
    m_arrivals.emplace(sequence, static_cast<int64_t>(receiveTimeUs));
    while (m_arrivals.size() > kMaxStoredPackets) {
        m_nextToReport = std::max(m_nextToReport, m_arrivals.begin()->first + 1);
        m_arrivals.erase(m_arrivals.begin());
    }
}

// Call it with m_mutex held; it must not lock again, as the mutex is not recursive.
bool CTwccFeedbackGenerator::HasUnreported() const
{
    return !m_arrivals.empty();
}

int32_t CTwccFeedbackGenerator::CheckFeedback(uint64_t receiveTimeUs)
{
    std::scoped_lock lock(m_mutex);
    if (!HasUnreported())
        return kFeedbackNotDue;
    // Before any message has been built there is no interval to wait for.
    if (m_lastFeedbackUs && receiveTimeUs - *m_lastFeedbackUs < kFeedbackIntervalUs)
        return kFeedbackNotDue;
    return kFeedbackDue;
}

void CTwccFeedbackGenerator::Reset()
{
    std::scoped_lock lock(m_mutex);
    m_arrivals.clear();
    m_highest.reset();
    m_nextToReport = 0;
}

int32_t CTwccFeedbackGenerator::PendingPackets()
{
    std::scoped_lock lock(m_mutex);
    return static_cast<int32_t>(m_arrivals.size());
}

uint32_t CTwccFeedbackGenerator::BuildFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                                               uint8_t feedbackCount, uint16_t /*redundancy*/, uint64_t receiveTimeUs)
{
    if (buffer == nullptr)
        return 0;
    std::scoped_lock lock(m_mutex);
    if (!HasUnreported())
        return 0;
    // Stored arrivals lie between m_nextToReport and m_highest, so the span holds at least one
    // status.
    const int64_t last = std::min(*m_highest, m_nextToReport + kMaxStatusesPerMessage - 1);
    std::vector<twcc::PacketStatus> statuses;
    statuses.reserve(static_cast<size_t>(last - m_nextToReport + 1));
    for (int64_t sequence = m_nextToReport; sequence <= last; ++sequence) {
        const auto found = m_arrivals.find(sequence);
        twcc::PacketStatus& status = statuses.emplace_back();
        status.sequence = static_cast<uint16_t>(sequence);
        if (found != m_arrivals.end()) {
            status.received = true;
            status.arrivalUs = found->second;
        }
    }
    const auto written =
        twcc::Write(std::span(buffer, std::min(limit, kMaxFeedbackBytes)), ownSsrc, mediaSsrc, feedbackCount, statuses);
    // Nothing has changed yet, so the arrivals stay for a later call.
    if (written.bytes == 0)
        return 0;
    // Fewer statuses may be written than were offered. From 100 with 4 written, the next message
    // starts at 104, and a 102 reported lost is ignored if it still arrives.
    m_nextToReport += written.packetsWritten;
    m_arrivals.erase(m_arrivals.begin(), m_arrivals.lower_bound(m_nextToReport));
    m_lastFeedbackUs = receiveTimeUs;
    return written.bytes;
}

} // namespace qqos

namespace rovav2 {

std::unique_ptr<TwccFeedbackGenerator> CreateTWCCFeedbackGeneratorEx()
{
    return std::make_unique<qqos::CTwccFeedbackGenerator>();
}

} // namespace rovav2
