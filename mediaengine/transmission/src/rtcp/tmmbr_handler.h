#pragma once

// Temporary maximum media stream bit rate requests and notifications (RFC 5104), in both roles. A media sender keeps
// the requests of its receivers and its own target in a TMMBR_Handler, which works out the bounding set that a TMMBN
// announces; a media receiver keeps what it asks for, and the bounding set that came back, in a TMMBN_Handler.
//
// Bitrates are bits per second: a tuple's bitrate is its total bitrate (TBR), per-packet overhead included, and a net
// bitrate (NBR) is the TBR less packet rate x overhead x 8. Overheads are bytes per packet, packet rates packets per
// second.
//
// Thread-safe: each handler's mutex covers all its fields for a whole update. No handler sends anything; its caller
// sends what an update asks for, after the update returned.

#include "packet/rtcp_feedback.h"
#include "resilience/quantile_estimator.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qrtp {

/// The highest packet rate over which a bounding-set tuple can limit.
inline constexpr uint64_t kTMMBRMaxPacketRate = 8192;

/// The packet rates over which one tuple of a bounding set is the limiting one.
struct TMMBRInterval {
    uint64_t startPacketRate = 0;
    /// The tuple's own maximum packet rate.
    uint64_t maxPacketRate = 0;

    bool operator==(const TMMBRInterval&) const = default;
};

/// A bounding set (RFC 5104 section 3.5.4.2): tuples by increasing overhead, one interval for each.
struct TMMBRBoundingSet {
    std::vector<TMMBRTuple> tuples;
    std::vector<TMMBRInterval> intervals;
    /// One of the tuples belongs to the side that computed the set.
    bool owner = false;
};

/// TBR / (8 x overhead), at most `maxPacketRate`; `maxPacketRate` for an overhead of 0.
uint64_t MaxPacketRateOf(const TMMBRTuple& tuple, uint64_t maxPacketRate);

/// Merges `newTuples` into the previous set `previous` and writes the bounding set into `result`. New tuples not marked
/// TMMBRTuple::kOwnCandidate are marked TMMBRTuple::kNewCandidate. True when the result holds a new tuple; false, with
/// `result` untouched, when there is no new tuple.
bool UpdateBoundingSet(uint32_t ownSsrc, std::vector<TMMBRTuple> newTuples, std::vector<TMMBRTuple> previous,
                       uint64_t maxPacketRate, TMMBRBoundingSet& result);

/// What both roles keep: the own SSRC and overhead, the last net bitrate and a bounding set.
class TMMBR_Base {
public:
    explicit TMMBR_Base(uint32_t ownSsrc) : m_ownSsrc(ownSsrc) {}
    TMMBR_Base(const TMMBR_Base&) = delete;
    TMMBR_Base& operator=(const TMMBR_Base&) = delete;

    /// TBR - packet rate x overhead x 8, or 0 (traced) when the overhead takes more than the TBR.
    static uint64_t GetNBRFromTmmbr(uint64_t packetRate, uint16_t overhead, uint64_t tbr);

    /// The net bitrate that the bounding set allows at `packetRate`; the last net bitrate while the set is empty.
    uint64_t GetMaxNetBitrate(uint64_t packetRate) const;
    /// Empties the bounding set; flags, overheads and bitrates stay.
    void Reset();

    std::vector<TMMBRTuple> GetBoundingSet() const;
    bool IsOwner() const;
    uint8_t GetOwnOverhead() const;
    uint32_t GetOwnSsrc() const { return m_ownSsrc; }

protected:
    /// TBR of a net bitrate at `packetRate` with the own overhead. The caller holds m_mutex.
    uint64_t OwnTbrOf(uint64_t nbr, uint64_t packetRate) const;

    const uint32_t m_ownSsrc;
    mutable std::mutex m_mutex;
    TMMBRBoundingSet m_set;    ///< Guarded by m_mutex.
    uint8_t m_ownOverhead = 0; ///< Guarded by m_mutex.
    uint64_t m_lastNbr = 0;    ///< Guarded by m_mutex.
};

/// The media sender's side: its receivers' requests and its own target.
class TMMBR_Handler final : public TMMBR_Base {
public:
    using TMMBR_Base::TMMBR_Base;

    /// Replaces the requester's tuples in the bounding set by `tuples`, whose SSRCs name the requester. An empty list
    /// changes nothing.
    void HandleTMMBRTuples(uint32_t requesterSsrc, std::vector<TMMBRTuple> tuples);
    /// Makes the own tuple from `nbr` at `packetRate` with overhead `overhead`. True when the bounding set changed
    /// so that a TMMBN is due.
    bool UpdateOwnTBR(uint64_t nbr, uint64_t packetRate, uint8_t overhead);
    uint64_t GetOwnTBR() const;

private:
    uint64_t m_ownTbr = 0; ///< Guarded by m_mutex.
};

/// What this side asks for as a TMMBR, from its own overhead.
struct TMMBRRequest {
    uint64_t bitrate = 0;
    uint8_t overhead = 0;
};

/// The media receiver's side: the bitrate it requests and the bounding set announced to it.
class TMMBN_Handler final : public TMMBR_Base {
public:
    using TMMBR_Base::TMMBR_Base;

    /// Makes the request from `nbr` at `packetRate` with overhead `overhead`. True when a TMMBR is due: the request
    /// changed, or one is still unanswered.
    bool UpdateMyTBR(uint64_t nbr, uint64_t packetRate, uint8_t overhead);
    /// Takes the announced set as the bounding set and answers the outstanding request.
    void HandleTMMBNTuples(uint32_t senderSsrc, const std::vector<TMMBRTuple>& tuples);
    /// The bitrate (0 for none) and overhead to request.
    TMMBRRequest GetRequest() const;
    bool IsRequestOutstanding() const;

private:
    uint64_t m_myTbr = 0;              ///< Guarded by m_mutex.
    bool m_requestOutstanding = false; ///< Guarded by m_mutex.
};

/// The distribution of the net bitrates that received TMMBRs allowed, in bytes per second. One thread at a time.
class TMMBRBitrateStatistics {
public:
    /// How often the figures are traced.
    static constexpr uint32_t kTraceIntervalMs = 6000;

    /// Counts `bytesPerSecond`. True when the figures are due to be traced at `nowMs`; the first call only starts
    /// the interval.
    bool Add(uint32_t bytesPerSecond, uint32_t nowMs);

    uint32_t Count() const { return m_count; }
    double Mean() const { return m_mean; }
    double StandardDeviation() const { return m_standardDeviation; }
    /// The standard deviation over the mean; 0 while the mean is 0.
    double CoefficientOfVariation() const { return m_mean != 0 ? m_standardDeviation / m_mean : 0; }
    const std::vector<double>& Markers() const { return m_quantiles.Heights(); }

private:
    rova::CQuantileEstimator m_quantiles;
    uint32_t m_count = 0;
    double m_mean = 0;
    double m_meanOfSquares = 0;
    double m_standardDeviation = 0;
    uint32_t m_lastTraceMs = 0; ///< 0 before the first figure.
};

} // namespace qrtp
