#pragma once

#include "base/object_key.h"
#include "base/packet_info.h"
#include "send/loss_burst_metrics.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qrtp {

enum FecMetricKind : int32_t {
    /// How much later than expected, in ms, a packet that FEC rebuilt came.
    kFecRecoveryDelay = 1,
};

/// Receives what the FEC metrics measure.
class IFECMetricsSink {
public:
    virtual ~IFECMetricsSink() = default;
    virtual void OnFecMetric(int32_t kind, const int32_t* value) = 0;
};

/// Measures how late the packets that FEC rebuilt come, against when they would have come had they not been lost: the
/// time is interpolated between two packets of the same SSRC that came normally, from the send times that they carry.
/// No lock: its owner serialises the calls.
class CFecMetrics {
public:
    /// A stream whose last reference is older than this is forgotten.
    static constexpr uint32_t kStreamLifetimeMs = 5000;

    /// `sink` is not owned and must outlive the metrics.
    explicit CFecMetrics(IFECMetricsSink* sink);

    /// `txMs` is the sender's time of the packet, `rxMs` its arrival.
    void OnPacketReceived(uint32_t ssrc, uint16_t seq, uint32_t txMs, uint32_t rxMs, bool recovered);

    size_t StreamCount() const { return m_streams.size(); }

private:
    struct Packet {
        uint16_t seq = 0;
        uint32_t txMs = 0;
        /// 0 for none.
        uint32_t rxMs = 0;
    };

    class CStreamData {
    public:
        static constexpr size_t kCandidateCount = 10;
        static constexpr size_t kMaxWaiting = 3;
        /// Candidates are kept at least this far apart.
        static constexpr uint32_t kCandidateSpacingMs = 100;

        void Add(const Packet& packet, bool recovered);
        /// One attempt; a delay when a waiting packet could be placed.
        std::optional<int32_t> CalculateDelay();
        uint32_t LastCandidateMs() const { return m_lastCandidateMs; }

    private:
        const Packet& Reference() const { return m_candidates[m_candidateIndex]; }
        bool HasReferenceFor(const Packet& recovered) const;

        uint32_t m_lastCandidateMs = 0;
        std::array<Packet, kCandidateCount> m_candidates{};
        Packet m_lastPacket;
        std::deque<Packet> m_recovered;
        uint16_t m_candidateIndex = 0;
    };

    void Sweep(uint32_t nowMs);

    IFECMetricsSink* m_sink;
    std::map<uint32_t, std::shared_ptr<CStreamData>> m_streams;
    std::optional<uint32_t> m_lastSweepMs;
};

/// The session's FEC metrics and the histogram of their recovery delays. Owned by the stream monitor, which serialises
/// the calls.
class CFecMetricsController : public IFECMetricsSink, public CObjectKey {
public:
    static constexpr size_t kBucketCount = 14;

    /// Named "CFecMetricsController", with "_" and the session's name when one is given.
    explicit CFecMetricsController(std::string_view sessionName = {});

    /// A received packet as the stream monitor reports it; only media that is no duplicate counts.
    void OnPacketReceived(const RTPPacketRecvInfo& info, uint32_t nowMs);
    void OnFecMetric(int32_t kind, const int32_t* value) override;

    /// -1 when no bucket holds it.
    static int32_t GetBucketIndex(int32_t delayMs);
    const std::vector<CBaseBucket>& GetBuckets() const { return m_buckets; }
    const CFecMetrics& GetMetrics() const { return *m_metrics; }

private:
    std::shared_ptr<CFecMetrics> m_metrics;
    std::vector<CBaseBucket> m_buckets;
};

} // namespace qrtp
