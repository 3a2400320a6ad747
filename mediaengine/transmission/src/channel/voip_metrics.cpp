/*
 * Turns the packets an audio channel receives into loss counters, and the counters into the
 * figures of a VoIP-metrics block. OnRecvPacket puts each sequence number into a newest-first
 * window, and Take counts a number only when it leaves as the oldest, so the newest packets are
 * not yet in the figures. TrackStep separately learns the mean timestamp step, which converts
 * packet counts into durations. CalculateMetrics loads the atomic counters one by one from another
 * thread, while the window and the loss state are plain fields that belong to the receiving
 * thread.
 */
#include "channel/voip_metrics.h"

#include "resilience/saturate.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

constexpr uint32_t kRateScale = 256;
// A full loss would be 256/256, which does not fit into eight bits, so fractions stop at 255.
constexpr uint32_t kMaxRate = std::numeric_limits<uint8_t>::max();
/// A step this many times the mean or more is silence, a loss or a new talk spurt, not a packet's length.
constexpr uint32_t kStepOutlierFactor = 3;
constexpr float kMsPerSecondF = 1000.0F;

uint32_t Load(const std::atomic<uint32_t>& counter)
{
    // Relaxed order suffices because each counter stands alone and nothing else is published
    // through it.
    return counter.load(std::memory_order_relaxed);
}

void Add(std::atomic<uint32_t>& counter, uint32_t amount)
{
    counter.fetch_add(amount, std::memory_order_relaxed);
}

uint16_t SaturateTo16(uint32_t value)
{
    return static_cast<uint16_t>(std::min<uint32_t>(value, std::numeric_limits<uint16_t>::max()));
}

} // namespace

CRTPVoipMetrics::CRTPVoipMetrics() : m_name("CRTPVoipMetrics_")
{
    // Room for one more than the window, as a number is inserted before the oldest is taken out.
    m_reorder.reserve(kReorderWindow + 1);
}

void CRTPVoipMetrics::Take(uint16_t sequence)
{
    // As a signed 16-bit distance, the step from 65535 to 1 is 2, one packet lost. Duplicates and
    // late numbers give zero or less: no loss, but still a received packet.
    const auto distance = static_cast<int16_t>(rova::SeqDiff(sequence, m_referenceSequence));
    if (distance > 1) {
        const auto gap = static_cast<uint32_t>(distance - 1);
        Add(m_totalLost, gap);
        const uint32_t run = Load(m_pkt);
        if (run >= kGmin) {
            // The gap ends a long run.
            Add(m_lost <= 1 ? m_c14 : m_c13, 1);
            Add(m_c11, run);
            m_lost = 1;
        } else {
            // The gap falls within a burst.
            ++m_lost;
            if (run == 0) {
                Add(m_c33, 1);
            } else {
                Add(m_c23, 1);
                // Five packets between two losses make one step into a loss (c23) and four from
                // packet to packet (c22).
                Add(m_c22, run - 1);
            }
        }
        m_pkt.store(0, std::memory_order_relaxed);
        // With a gap of 3, the branches above counted the first loss; the other two are added
        // here.
        if (gap > 1) {
            // Each further missing packet is a loss that follows a loss.
            m_lost += gap - 1;
            Add(m_c33, gap - 1);
        }
    }
    Add(m_pkt, 1);
}

void CRTPVoipMetrics::OnRecvPacket(uint32_t ssrc, uint32_t rtpTimestamp, bool marker, uint16_t sequence)
{
    if (ssrc != m_ssrc) {
        // Drains from the oldest end and moves the reference along, just as packets leave the
        // window normally.
        while (!m_reorder.empty()) {
            const uint16_t oldest = m_reorder.back();
            m_reorder.pop_back();
            Take(oldest);
            m_referenceSequence = oldest;
        }
        m_started = false;
        m_ssrc = ssrc;
    }
    // Needs the previous packet's values, so it runs before they are overwritten.
    TrackStep(rtpTimestamp, marker, sequence);
    m_lastSequence = sequence;
    m_lastRtpTimestamp = rtpTimestamp;

    InsertNewestFirst(sequence);
    const uint16_t oldest = m_reorder.back();
    if (m_reorder.size() > kReorderWindow) {
        m_reorder.pop_back();
        Take(oldest);
    }
    // Moves even when nothing was taken out: if 100 comes first and then 99, the reference becomes
    // 99 and no false gap arises.
    m_referenceSequence = oldest;
    m_started = true;
}

void CRTPVoipMetrics::TrackStep(uint32_t rtpTimestamp, bool marker, uint16_t sequence)
{
    // Only between neighbours of one talk spurt; not across the wrap of the sequence number.
    if (!m_started || marker || uint32_t{sequence} != uint32_t{m_lastSequence} + 1)
        return;
    const uint32_t step = rtpTimestamp - m_lastRtpTimestamp;
    const uint32_t count = Load(m_stepCount);
    const uint32_t sum = Load(m_stepSum);
    // With steps summing to 1600 over 10, the mean is 160: 479 is accepted, 480 is not.
    if (count == 0 || step < sum * kStepOutlierFactor / count) {
        Add(m_stepSum, step);
        Add(m_stepCount, 1);
    }
}

/// A linear scan from the newest: new packets are usually the newest, and the order of a peer's numbers need not be
/// transitive, which a sort cannot take. A duplicate goes behind its twin.
void CRTPVoipMetrics::InsertNewestFirst(uint16_t sequence)
{
    // Held 12, 11, 9 and a new 10 gives 12, 11, 10, 9. A number newer than none goes to the end,
    // as the oldest.
    const auto position = std::find_if(m_reorder.begin(), m_reorder.end(),
                                       [sequence](uint16_t held) { return rova::IsNewerSeq(sequence, held); });
    m_reorder.insert(position, sequence);
}

VoipMetricsFigures CRTPVoipMetrics::CalculateMetrics()
{
    const uint32_t c11 = Load(m_c11);
    const uint32_t c13 = Load(m_c13);
    const uint32_t c14 = Load(m_c14);
    const uint32_t c22 = Load(m_c22);
    const uint32_t c23 = Load(m_c23);
    const uint32_t c33 = Load(m_c33);
    m_c31 = c13;
    m_c32 = c23;

    // c11 grows only when a gap ends a long run, so the current run is added here.
    const uint32_t received = c11 + Load(m_pkt);
    const uint32_t ctotal = received + c14 + c13 + c22 + c23 + m_c31 + m_c32 + c33;
    const uint32_t exitBurstSum = m_c31 + m_c32 + c33;
    const float p32 = exitBurstSum > 0 ? static_cast<float>(m_c32) / static_cast<float>(exitBurstSum) : 0.0F;
    const float p23 = c22 + c23 >= 1 ? 1.0F - static_cast<float>(c22) / static_cast<float>(c22 + c23) : 1.0F;

    VoipMetricsFigures figures;
    if (c23 != 0) {
        // With c22 = 12, c23 = 4, c13 = 1 and c33 = 3, p23 is 0.25 and p32 is 0.5, about 85 of
        // 256. A nonzero c23 keeps the divisor above zero.
        const double density = p23 * double{kRateScale} / static_cast<double>(p23 + p32);
        figures.burstDensity = static_cast<uint8_t>(std::min(rova::SaturateTo<uint32_t>(density), kMaxRate));
    }
    if (received + c14 > 0) {
        const double density = c14 * double{kRateScale} / static_cast<double>(received + c14);
        figures.gapDensity = static_cast<uint8_t>(std::min(rova::SaturateTo<uint32_t>(density), kMaxRate));
    }

    const uint32_t stepSum = Load(m_stepSum);
    const uint32_t stepCount = Load(m_stepCount);
    // A mean step of 160 at 8000 Hz is 20 ms.
    const float packetMs = stepSum != 0 && stepCount != 0 ? static_cast<float>(stepSum) * kMsPerSecondF /
                                                                static_cast<float>(stepCount) / kAssumedClockRateHz
                                                          : 0.0F;
    // Without a finished burst, everything counts as one gap.
    const auto divisor = static_cast<float>(c13 > 0 ? c13 : 1);
    figures.gapDurationMs = rova::SaturateTo<uint32_t>(static_cast<float>(received + c14 + c13) * packetMs / divisor);
    figures.burstDurationMs = rova::SaturateTo<uint32_t>(static_cast<float>(ctotal) * packetMs / divisor -
                                                         static_cast<float>(figures.gapDurationMs));

    if (ctotal > 0) {
        // Multiplied in 64 bits, since 20 million losses times 256 would overflow 32. Five lost
        // with a total of 100 give 12.
        const uint64_t rate = uint64_t{Load(m_totalLost)} * kRateScale / ctotal;
        figures.lossRate = static_cast<uint8_t>(std::min<uint64_t>(rate, kMaxRate));
    }
    return figures;
}

void CRTPVoipMetrics::CalculateMetrics(uint8_t& lossRate, uint8_t& burstDensity, uint8_t& gapDensity,
                                       uint32_t& burstDurationMs, uint32_t& gapDurationMs)
{
    const VoipMetricsFigures figures = CalculateMetrics();
    lossRate = figures.lossRate;
    burstDensity = figures.burstDensity;
    gapDensity = figures.gapDensity;
    burstDurationMs = figures.burstDurationMs;
    gapDurationMs = figures.gapDurationMs;
}

void FillVoipMetricsRecord(CRTPVoipMetrics& metrics, uint32_t recentRttMs, VoIPMetricsRecord& record)
{
    const VoipMetricsFigures figures = metrics.CalculateMetrics();
    record.lossRate = figures.lossRate;
    record.burstDensity = figures.burstDensity;
    record.gapDensity = figures.gapDensity;
    record.burstDurationMs = SaturateTo16(figures.burstDurationMs);
    record.gapDurationMs = SaturateTo16(figures.gapDurationMs);
    record.roundTripDelayMs = static_cast<uint16_t>(recentRttMs);
}

} // namespace qrtp
