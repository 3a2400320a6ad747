/*
 * Puts RTP packets back into sequence order by holding those that arrive ahead of the expected
 * number. SortRTPPacket updates the gap and jitter statistics, then passes the packet straight to
 * the sink or files it in m_list with two deadlines. DeliverReadyPackets drains the list from the
 * front, and GetNextDeliverPacket decides whether the front may leave although numbers before it
 * are absent. OnTimer runs the same drain when no packet arrives, ages the statistics and ends
 * idle runs. The private helpers expect the mutex to be held already.
 */
#include "channel/reorder_buffer.h"

#include "base/trace.h"
#include "context/session_context.h"
#include "resilience/sequence.h"
#include "util/clock.h"
#include "util/thread.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qrtp {
namespace {

// Of two numbers exactly half the range apart, the smaller is the newer here.
constexpr rova::Tie kTie = rova::Tie::SmallerIsNewer;

bool IsNewerOrEqualSeq(uint16_t a, uint16_t b)
{
    return rova::IsNewerOrEqualSeq(a, b, kTie);
}

bool IsOlderSeq(uint16_t a, uint16_t b)
{
    return rova::IsOlderSeq(a, b, kTie);
}

int16_t SignedSeqDiff(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(rova::SeqDiff(a, b));
}

/// Ticks are compared by their signed 32-bit difference.
int32_t TickDiff(uint32_t a, uint32_t b)
{
    // Unsigned subtraction wraps, so the result holds across a tick rollover: a=5 and b=4294967291
    // give 10. The sign is right only for ticks less than 2^31 ms apart.
    return static_cast<int32_t>(a - b);
}

} // namespace

CRTPRecover::CRTPRecover(std::shared_ptr<const CRTPSessionContext> context, std::string_view name,
                         CRTPRecoverSink* sink)
    : CObjectKey("CRTPRecover", name), m_context(std::move(context)), m_sink(sink), m_windowStartTickMs(NowMs())
{
    if (sink == nullptr)
        QRTP_ASSERT_FAILED("pSink");
}

CRTPRecover::~CRTPRecover()
{
    Clear();
    std::shared_ptr<CRTPTimer> timer;
    {
        const std::scoped_lock lock(m_mutex);
        m_sink = nullptr;
        timer = std::move(m_timer);
    }
    if (timer)
        timer->Stop(true);
}

// Taking the mutex waits out a sink call in progress on another thread. m_timer keeps its pointer,
// so a later StartRun finds it and starts no second timer. The timer is stopped after the mutex is
// freed, because OnTimer takes the same mutex.
void CRTPRecover::Stop()
{
    std::shared_ptr<CRTPTimer> timer;
    {
        const std::scoped_lock lock(m_mutex);
        m_sink = nullptr;
        timer = m_timer;
    }
    if (timer)
        timer->Stop(true);
}

void CRTPRecover::Clear()
{
    const std::scoped_lock lock(m_mutex);
    m_list.clear();
}

// The order of steps matters: the stale check precedes the statistics, so a refused packet leaves
// no trace in them, and the statistics precede Insert, so a packet's own delay already counts in
// the wait it is given.
void CRTPRecover::SortRTPPacket(RTPPacketPtr& packet, uint32_t captureTickMs, bool recovered, bool retransmitted)
{
    if (!packet) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SortRTPPacket, packet is NULL");
        return;
    }
    const std::scoped_lock lock(m_mutex);
    const uint16_t sequence = packet->GetSequenceNumber();
    uint16_t gap = 0;
    if (m_started) {
        // With nothing held, the expected number stands in for the newest one, so a packet in
        // order has a gap of 0. With 105 to 107 held, packet 110 has a gap of 3.
        const uint16_t last = m_list.empty() ? m_expectedSequence : m_list.back().sequence;
        if (!AcceptRepaired(sequence, last, recovered))
            return;
        gap = static_cast<uint16_t>(std::abs(int32_t{SignedSeqDiff(sequence, last)}));
        TrackSequenceGap(sequence, gap, last, recovered, retransmitted);
    } else {
        // The first packet of a run sets the expected number to its own, so it takes the in-order
        // branch below.
        StartRun(sequence);
    }

    const uint32_t nowMs = NowMs();
    m_lastPacketTickMs = nowMs;
    const uint32_t transitDifferenceMs = TrackJitter(sequence, nowMs, captureTickMs, recovered, retransmitted);
    if ((recovered || retransmitted) && m_sink != nullptr)
        m_sink->OnOutOfOrderReport(gap, transitDifferenceMs, recovered, retransmitted);

    if (IsOlderSeq(sequence, m_expectedSequence)) {
        QRTP_VERBOSE("SortRTPPacket, get seq:" << sequence << ", oooGap:" << gap << ", delay:" << transitDifferenceMs
                                               << " too late, expect seq is:" << m_expectedSequence
                                               << ", recovered=" << recovered << ", retransmitted=" << retransmitted
                                               << ", send it up to let Engine determine if drop it");
        // The expected number stays as it is; moving it back would make the buffer wait for
        // numbers it has already passed.
        Deliver(packet);
        return;
    }
    if (sequence == m_expectedSequence) {
        Deliver(packet);
        ++m_expectedSequence;
        DeliverReadyPackets();
        return;
    }
    Insert(packet, sequence, nowMs, recovered, retransmitted);
}

/// A repaired packet far behind the expected number or far ahead of the newest is stale; the others are welcome.
bool CRTPRecover::AcceptRepaired(uint16_t sequence, uint16_t last, bool recovered) const
{
    if (!recovered)
        return true;
    // With 1000 expected, a recovered packet 743 lies 257 behind and is dropped, while 744 passes.
    if (SignedSeqDiff(m_expectedSequence, sequence) >= kRecoveredDropDistance) {
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "SortRTPPacket, drop packet 1, seq=" << sequence << ", expectSeq=" << m_expectedSequence
                                                             << ", lastSeq=" << last << ", count=" << m_list.size());
        return false;
    }
    if (SignedSeqDiff(sequence, last) >= kRecoveredDropDistance) {
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "SortRTPPacket, drop packet 2, seq=" << sequence << ", expectSeq=" << m_expectedSequence
                                                             << ", lastSeq=" << last << ", count=" << m_list.size());
        return false;
    }
    return true;
}

void CRTPRecover::TrackSequenceGap(uint16_t sequence, uint16_t gap, uint16_t last, bool recovered, bool retransmitted)
{
    if (gap <= m_curMaxGap)
        return;
    QRTP_VERBOSE("SortRTPPacket, packet, seq=" << sequence << ", expectSeq=" << m_expectedSequence
                                               << ", lastSeq=" << last << ", count=" << m_list.size()
                                               << ", curMaxGap=" << m_curMaxGap << ", diff2=" << gap
                                               << ", recovered=" << recovered << ", retransmitted=" << retransmitted);
    m_curMaxGap = gap;
}

void CRTPRecover::StartRun(uint16_t sequence)
{
    m_expectedSequence = sequence;
    m_started = true;
    // The timer outlives a run and serves the next one. While no worker thread is available there
    // is none, and held packets are released only when another packet arrives.
    if (m_timer)
        return;
    CCmThreadPtr thread = GetThread(kThreadTypeSharedWorker);
    if (!thread)
        return;
    m_timer = std::make_shared<CRTPTimer>(std::move(thread));
    if (m_timer->Start(weak_from_this(), kTimerIntervalMs, CRTPTimer::kEndless) != QRTP_ERR_NOERR)
        QRTP_WARN("SortRTPPacket, Schedule timer failed");
}

/// Follows the change of transit time from packet to packet; gives that change, or 0 when it was not measured.
uint32_t CRTPRecover::TrackJitter(uint16_t sequence, uint32_t nowMs, uint32_t captureTickMs, bool recovered,
                                  bool retransmitted)
{
    if (captureTickMs == 0)
        return 0;
    const uint32_t transitMs = nowMs - captureTickMs;
    uint32_t differenceMs = 0;
    if (m_previousTransitMs != 0) {
        differenceMs = static_cast<uint32_t>(std::abs(int64_t{TickDiff(transitMs, m_previousTransitMs)}));
        // A running average that gives the new value a weight of 1/16, in whole milliseconds: a
        // jitter of 20 and a change of 100 give (300 + 100) / 16 = 25.
        m_jitterMs = (m_jitterMs * 15 + differenceMs) >> 4U;
        if (differenceMs > m_curMaxGapMs) {
            QRTP_VERBOSE("SortRTPPacket, packet, seq="
                         << sequence << ", expectSeq=" << m_expectedSequence << ", count=" << m_list.size()
                         << ", jitter=" << m_jitterMs << ", curMaxGapMs=" << m_curMaxGapMs << ", d=" << differenceMs
                         << ", recovered=" << recovered << ", retransmitted=" << retransmitted);
            m_curMaxGapMs = differenceMs;
        }
    }
    m_previousTransitMs = transitMs;
    return differenceMs;
}

void CRTPRecover::Deliver(RTPPacketPtr& packet)
{
    if (m_sink != nullptr)
        m_sink->OnRecoveredPacket(packet);
}

// Expects a number newer than m_expectedSequence. The search walks back from the newest entry, so
// a packet ahead of all held ones finds its place after one comparison.
void CRTPRecover::Insert(RTPPacketPtr& packet, uint16_t sequence, uint32_t nowMs, bool recovered, bool retransmitted)
{
    auto position = m_list.end();
    while (position != m_list.begin()) {
        const auto previous = std::prev(position);
        if (previous->sequence == sequence) {
            QRTP_WARN_EVERY(kRtpTracePeriod,
                            "SortRTPPacket, duplicate packet, seq=" << sequence << ", recovered=" << recovered
                                                                    << ", retransmitted=" << retransmitted);
            DeliverReadyPackets();
            return;
        }
        if (IsOlderSeq(previous->sequence, sequence))
            break;
        position = previous;
    }

    RecoverEntry entry;
    entry.sequence = sequence;
    entry.arrivalTickMs = nowMs;
    if (position != m_list.begin()) {
        // Right behind an older entry: the tail's next number shares the tail's ticks, so that a run leaves together.
        const auto& older = *std::prev(position);
        // With 105 at the tail, packet 106 takes over its ticks, while 108 starts a wait of its
        // own because 107 is missing too.
        if (position == m_list.end() && rova::SeqDiff(sequence, older.sequence) == 1) {
            entry.deliverTickMs = older.deliverTickMs;
            entry.giveUpTickMs = older.giveUpTickMs;
        } else {
            SetWaitTicks(entry, nowMs);
        }
    } else if (!m_list.empty()) {
        // The new front displaces an entry that has already been waiting. Taking over its ticks
        // keeps a late arrival from prolonging the wait of the packets behind it.
        entry.deliverTickMs = m_list.front().deliverTickMs;
        entry.giveUpTickMs = m_list.front().giveUpTickMs;
    } else {
        SetWaitTicks(entry, nowMs);
    }
    entry.packet = std::move(packet);
    m_list.insert(position, std::move(entry));
    DeliverReadyPackets();
}

// With a largest recent gap of 80 ms and the ordinary limit, the deliver tick lies 80 ms ahead and
// the give-up tick 1000 ms ahead. A gap of 5 s is cut to 1000 ms. Entries already held keep their
// ticks when m_maxWaitMs changes.
void CRTPRecover::SetWaitTicks(RecoverEntry& entry, uint32_t nowMs) const
{
    const uint32_t waitMs = std::clamp(GetMaxGapMs(), kMinWaitMs, std::max(kMinWaitMs, m_maxWaitMs));
    entry.deliverTickMs = nowMs + waitMs;
    entry.giveUpTickMs = nowMs + m_maxWaitMs;
}

// Letting the front skip a gap moves the expected number past it, so the entries that follow it
// without a break leave in the same loop. A skipped number that turns up later is passed on as
// late.
void CRTPRecover::DeliverReadyPackets()
{
    Delivery delivery;
    while (GetNextDeliverPacket(delivery)) {
        if (m_sink != nullptr) {
            m_sink->OnOutOfOrderValue(delivery.waitMs);
            m_sink->OnRecoveredPacket(delivery.packet);
        }
        m_expectedSequence = static_cast<uint16_t>(delivery.sequence + 1);
        delivery.packet.reset();
    }
}

bool CRTPRecover::GetNextDeliverPacket(Delivery& delivery)
{
    if (m_list.empty())
        return false;
    const uint32_t nowMs = NowMs();
    RecoverEntry& head = m_list.front();
    if (head.sequence != m_expectedSequence) {
        const uint16_t maxGap = GetMaxOutOfOrderGap();
        // The span runs from the front to the newest entry and counts numbers, not held packets:
        // 105 and 115 alone reach a gap of 10.
        const auto limit = static_cast<uint16_t>(head.sequence + maxGap);
        const bool blockReached = IsNewerOrEqualSeq(m_list.back().sequence, limit);
        const bool waitOver = TickDiff(nowMs, head.giveUpTickMs) >= 0;
        const int32_t aheadMs = TickDiff(head.deliverTickMs, nowMs);
        const bool early = aheadMs >= 1 && aheadMs <= static_cast<int32_t>(kEarlyWindowMs);
        // Behind a gap, the front leaves once its give-up tick is reached, or once its deliver
        // tick has passed and the span is wide enough. Take 100 expected, 105 in front since tick
        // 5000, a wait of 80, a limit of 1000 and a gap of 10: a check at 5080 releases it if 115
        // or newer is held; otherwise it stays until a newer packet widens the span or tick 6000
        // comes.
        if (!waitOver && (early || !blockReached))
            return false;
        QRTP_VERBOSE("GetNextDeliverPacket, packet lost between order: ["
                     << static_cast<uint16_t>(m_expectedSequence - 1) << ", " << head.sequence << "]"
                     << ", isMaxBlockReach=" << blockReached << ", isReachMaxWaitTick=" << waitOver
                     << ", waitMS=" << (head.deliverTickMs - head.arrivalTickMs) << ", maxGapMs=" << GetMaxGapMs()
                     << ", overMS=" << TickDiff(nowMs, head.deliverTickMs) << ", disorderGap="
                     << rova::SeqDiff(m_list.back().sequence, head.sequence) << ", maxOutOfOrderGap=" << maxGap);
    }
    delivery.packet = std::move(head.packet);
    delivery.sequence = head.sequence;
    delivery.waitMs = nowMs - head.arrivalTickMs;
    m_list.pop_front();
    return true;
}

// Due packets go out before the idle check, so those whose wait is over reach the sink ahead of
// OnFlush.
void CRTPRecover::OnTimer()
{
    const std::scoped_lock lock(m_mutex);
    DeliverReadyPackets();

    const uint32_t nowMs = NowMs();
    RotateWindows(nowMs);
    if (m_lastPacketTickMs != 0 && TickDiff(nowMs, m_lastPacketTickMs) > static_cast<int32_t>(kIdleEndMs)) {
        // The next packet starts a new run at its own number, wherever the stream resumes.
        // Clearing the tick makes OnFlush come once per run.
        m_started = false;
        m_lastPacketTickMs = 0;
        if (m_sink != nullptr)
            m_sink->OnFlush(nowMs);
    }
    if (m_maxOutOfOrderGap != kBaseOutOfOrderGap &&
        TickDiff(nowMs, m_gapSettingTickMs) > static_cast<int32_t>(kGapSettingLifetimeMs))
        m_maxOutOfOrderGap = kBaseOutOfOrderGap;
}

// Keeping two windows stops a peak from vanishing at the moment of rotation: one seen 10 s into a
// window counts for the remaining 20 s and for about 30 s more. A fresh window starts at the
// floors of 20 ms and 10 numbers, not at 0.
void CRTPRecover::RotateWindows(uint32_t nowMs)
{
    if (TickDiff(nowMs, m_windowStartTickMs) < static_cast<int32_t>(kStatsWindowMs))
        return;
    QRTP_VERBOSE("OnTimer, lastMaxGapMs=" << m_lastMaxGapMs << ", curMaxGapMs=" << m_curMaxGapMs
                                          << ", lastMaxGap=" << m_lastMaxGap << ", curMaxGap=" << m_curMaxGap);
    m_windowStartTickMs = nowMs;
    m_lastMaxGapMs = std::exchange(m_curMaxGapMs, kMinWaitMs);
    m_lastMaxGap = std::exchange(m_curMaxGap, kBaseOutOfOrderGap);
}

void CRTPRecover::setMaxOutOfOrderGap(uint16_t gap)
{
    const std::scoped_lock lock(m_mutex);
    // Refreshed even when the value is unchanged, so repeated calls keep a setting from lapsing in
    // OnTimer.
    m_gapSettingTickMs = NowMs();
    const uint16_t newGap = std::max(kBaseOutOfOrderGap, gap);
    if (newGap == m_maxOutOfOrderGap)
        return;
    m_maxOutOfOrderGap = newGap;
    QRTP_INFO("setMaxOutOfOrderGap: " << gap << ", newGap=" << newGap);
}

void CRTPRecover::SetLongDelay(bool longDelay)
{
    const std::scoped_lock lock(m_mutex);
    if (longDelay == m_longDelay)
        return;
    m_longDelay = longDelay;
    const bool tolerant = longDelay && m_context && m_context->IsRtxLongDelayTolerant();
    m_maxWaitMs = tolerant ? kLongDelayMaxWaitMs : kMaxWaitMs;
}

uint16_t CRTPRecover::GetMaxOutOfOrderGap() const
{
    return std::max({m_maxOutOfOrderGap, m_lastMaxGap, m_curMaxGap});
}

// Never below 20 ms, where both window peaks start. A single peak can outweigh the smoothed jitter
// and lengthen new waits until it has aged out.
uint32_t CRTPRecover::GetMaxGapMs() const
{
    return std::max({m_jitterMs, m_lastMaxGapMs, m_curMaxGapMs});
}

} // namespace qrtp
