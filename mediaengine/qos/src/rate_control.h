#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace qqos {

/// What one feedback tells of the path. A rate or round trip of 0 is unknown.
struct PathSample {
    uint32_t receiveRate = 0; ///< Bytes per second.
    uint32_t queuingDelayMs = 0;
    float lossRatio = 0;
    uint32_t rttMs = 0;
};

/// The estimate of what a group's path carries, in bytes per second. It backs off to 0.85 of the group's receive rate
/// when the queuing delay is high and rising (or loss comes with delay) and otherwise grows by about 8 % a second, so
/// that random loss alone never lowers it. While a member that sends has no receive rate yet, the group's rate lacks
/// its share: a cut to it is raised to 0.85 of the whole group's rate once that is known. Not thread-safe; the group
/// locks it.
class CRateControl {
public:
    static constexpr uint32_t kStartRate = 355555;
    static constexpr uint32_t kMinRate = 4000;
    /// Packets sent within this long mean that a member is sending.
    static constexpr uint32_t kSendingWithinMs = 500;

    explicit CRateControl(bool receiveSide) : m_receiveSide(receiveSide) {}

    void Reset();
    /// Feedback with a receive rate (network-metric, transport-wide or receive-side), from one member.
    void OnRateFeedback(uint32_t nowMs, uint32_t serviceId, const PathSample& sample, bool sendBufferLate);
    /// Report blocks: round trip and loss only. They steer only while no rate feedback flows.
    void OnReportBlock(uint32_t nowMs, const PathSample& sample);
    /// Packets are being sent but the rate feedback that flowed has stopped: back off.
    void OnTick(uint32_t nowMs, bool sending);
    /// The least that a cut on a receive rate leaves: what the members must send at their minimums.
    void SetCutFloor(uint32_t floor) { m_cutFloor = floor; }
    /// A member sent a packet: until it reports a receive rate, the group's rate lacks what it sends.
    void OnMemberSent(uint32_t nowMs, uint32_t serviceId) { m_lastSentMs[serviceId] = nowMs; }
    void ForgetMember(uint32_t serviceId)
    {
        m_receiveRates.erase(serviceId);
        m_lastSentMs.erase(serviceId);
    }

    uint32_t Estimate() const;
    uint32_t GroupReceiveRate(uint32_t nowMs) const;
    float SmoothedLoss() const { return m_smoothedLoss; }
    uint32_t QueuingDelayMs() const { return m_queuingDelayMs; }
    uint32_t RttMs() const { return m_rttMs; }
    /// Counts the cuts, so that each member can tell whether one came since its last decision.
    uint32_t CutCount() const { return m_cutCount; }
    /// The last cut followed another one closely.
    bool RepeatedCut() const { return m_repeatedCut; }
    bool LastCutWithLoss() const { return m_lastCutWithLoss; }
    bool FeedbackFlowing(uint32_t nowMs) const;

private:
    struct MemberRate {
        uint32_t rate;
        uint32_t atMs;
    };

    void Cut(uint32_t nowMs, double target);
    void Grow(uint32_t elapsedMs, uint32_t receiveRate);
    uint32_t ElapsedSinceUpdate(uint32_t nowMs) const;
    /// Moves the time of the last update forward only.
    void MarkUpdate(uint32_t nowMs);
    void SmoothLoss(uint32_t elapsedMs, float loss);
    bool MayCut(uint32_t nowMs) const;
    bool Congested(const PathSample& sample, bool sendBufferLate) const;
    /// Every member that sends has a receive rate that still counts: the group's rate is the whole path's.
    bool GroupRateComplete(uint32_t nowMs) const;
    /// A cut taken on part of the group's rate goes to 0.85 of the whole, once every member has reported.
    void ReviseCutOnPart(uint32_t received);

    bool m_receiveSide;
    double m_estimate = kStartRate;
    std::map<uint32_t, MemberRate> m_receiveRates;
    std::map<uint32_t, uint32_t> m_lastSentMs;
    float m_smoothedLoss = 0;
    bool m_lossSeen = false;
    uint32_t m_queuingDelayMs = 0;
    uint32_t m_previousDelayMs = 0;
    uint32_t m_cutFloor = 0;
    uint32_t m_rttMs = 0;
    std::optional<uint32_t> m_lastRateFeedbackMs;
    std::optional<uint32_t> m_lastUpdateMs;
    std::optional<uint32_t> m_lastCutMs;
    uint32_t m_cutCount = 0;
    bool m_repeatedCut = false;
    bool m_lastCutWithLoss = false;
    /// The estimate before a cut to part of the group's rate, until the whole rate is known or another cut is taken.
    std::optional<double> m_estimateBeforeCutOnPart;
};

} // namespace qqos
