#pragma once

#include "qrtp/feedback.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qrtp {

/// The figures of an RFC 3611 VoIP-metrics block that the receiver of an audio stream computes.
struct VoipMetricsFigures {
    /// Fractions of 256.
    uint8_t lossRate = 0;
    uint8_t burstDensity = 0;
    uint8_t gapDensity = 0;
    uint32_t burstDurationMs = 0;
    uint32_t gapDurationMs = 0;
};

/// Counts the transitions of the burst/gap loss model of RFC 3611 (section 4.7.2, with Gmin 16) over the packets
/// that an audio channel receives, and computes the metrics from them.
///
/// Sequence numbers are put back in order in a window of 32 first, so a packet up to 32 places late still fills its
/// gap. An SSRC change empties the window into the counters; nothing else is ever reset. Durations read the RTP
/// timestamps at 8000 Hz, whatever the codec.
///
/// OnRecvPacket runs on the receive thread, CalculateMetrics on the "rtcp" thread; the counters that both touch are
/// atomic, and the figures of one calculation need not describe one instant.
class CRTPVoipMetrics {
public:
    static constexpr uint8_t kGmin = 16;
    static constexpr size_t kReorderWindow = 32;
    static constexpr float kAssumedClockRateHz = 8000.0F;

    CRTPVoipMetrics();

    void OnRecvPacket(uint32_t ssrc, uint32_t rtpTimestamp, bool marker, uint16_t sequence);
    void CalculateMetrics(uint8_t& lossRate, uint8_t& burstDensity, uint8_t& gapDensity, uint32_t& burstDurationMs,
                          uint32_t& gapDurationMs);
    VoipMetricsFigures CalculateMetrics();

    const std::string& GetName() const { return m_name; }

private:
    using Counter = std::atomic<uint32_t>;

    /// Learns that `sequence` was received, and the loss before it.
    void Take(uint16_t sequence);
    void TrackStep(uint32_t rtpTimestamp, bool marker, uint16_t sequence);
    void InsertNewestFirst(uint16_t sequence);

    const std::string m_name;

    // Transition counters, named as in RFC 3611.
    Counter m_c11{0};
    Counter m_c13{0};
    Counter m_c14{0};
    Counter m_c22{0};
    Counter m_c23{0};
    Counter m_c33{0};
    /// Copies of c13 and c23 made by each calculation, on the "rtcp" thread only.
    uint32_t m_c31 = 0;
    uint32_t m_c32 = 0;
    /// Packets taken since the last gap.
    Counter m_pkt{0};
    Counter m_totalLost{0};
    Counter m_stepSum{0};
    Counter m_stepCount{0};

    // On the receive thread only.
    /// The loss state: 1 after a loss that ended a long run, and one more for each further loss in a burst.
    uint32_t m_lost = 0;
    uint16_t m_lastSequence = 0;
    uint32_t m_lastRtpTimestamp = 0;
    uint32_t m_ssrc = 0;
    /// The number against which the next gap is measured.
    uint16_t m_referenceSequence = 0;
    bool m_started = false;
    /// Newest first; at most kReorderWindow between calls.
    std::vector<uint16_t> m_reorder;
};

/// Fills what a receiver writes of a VoIP-metrics block: the figures of `metrics`, durations at most 65535 ms, and
/// the low 16 bits of the round trip.
void FillVoipMetricsRecord(CRTPVoipMetrics& metrics, uint32_t recentRttMs, VoIPMetricsRecord& record);

} // namespace qrtp
