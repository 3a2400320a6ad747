#pragma once

#include "resilience/log.h"
#include "resilience/nack_generator.h"
#include "resilience/trend_estimator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rtx {

/// Which NACK generator each SSRC gets.
enum NackGeneratorKind : uint32_t {
    kRingNackGenerator = 1, ///< CNackGenerator; any value but kMapNackGenerator selects it.
    kMapNackGenerator = 2,  ///< NackGenerator.
};

/// Lists of numbers to request, by SSRC.
using NackLists = std::map<uint32_t, std::vector<uint16_t>>;

/// What a NACK collection found.
enum NackCollection : int {
    kNothingToNack = 0,
    kNacksCollected = 1,
    kNackLimitReached = 2, ///< The lists hold the limit of numbers or more.
};

/// One NACK generator per received SSRC, with the receiver's settings, a round-trip estimate that spaces repeated
/// requests, and collections at most once per feedback interval. A generator appears with the first packet of its
/// SSRC and goes after the SSRC's silence, or when kMaxGenerators are kept and a new SSRC needs room: then the one
/// updated least recently makes way. Times are millisecond ticks passed in; the owner serialises every call.
class MultistreamNackGenerator : public rova::CLogPrefix {
public:
    /// So many generators of 3000 records take some 60 KB each.
    static constexpr size_t kMaxGenerators = 300;
    static constexpr uint32_t kGeneratorIdleResetMs = 3000;
    static constexpr uint32_t kMinRttMs = 20;
    static constexpr uint32_t kMaxRttMs = 1000;

    MultistreamNackGenerator(uint32_t fbIntervalMs, uint16_t maxRetry, uint16_t maxNackSeqs, uint16_t perSsrcCapacity,
                             uint32_t idleSsrcTimeoutMs, uint32_t generatorKind);

    /// True when the packet was seen before (see INackGenerator::AddSeq).
    bool OnMediaPacket(uint32_t ssrc, uint16_t seq, uint32_t nowMs);
    /// Whether a collection may find something now.
    bool IsFeedbackDue(uint32_t nowMs) const;
    /// Fills `out` with the numbers to request, by SSRC.
    NackCollection GetRtxNackSeqs(NackLists& out, uint32_t nowMs);

    void SetExpiration(uint32_t ms);
    void SetOutOfOrderWait(uint32_t ms);
    void SetIgnoreSingleLossThresholdMs(uint32_t ms);
    void SetMaxRetry(uint16_t retries);
    void SetMaxNackSeqs(uint16_t count) { m_maxNackSeqs = count; }
    void SetFbInterval(uint32_t ms) { m_fbIntervalMs = ms; }
    void SetIdleSsrcTimeout(uint32_t ms) { m_idleSsrcTimeoutMs = ms; }
    /// A zero sample is ignored; the estimate lies within 20 to 1000 ms.
    void UpdateRtt(uint32_t rttSampleMs, uint32_t nowMs);

    /// The per-SSRC operations do nothing for an SSRC without a generator.
    void ClearUpTo(uint32_t ssrc, uint16_t seq);
    void MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last, uint32_t nowMs);
    void EnableIgnoreSingleLoss(uint32_t ssrc, bool enable);

    uint32_t GetIgnoredSingleLossCount() const;
    uint32_t GetRtt() const { return m_rtt; }
    uint32_t GetExpiration() const { return m_expiration; }
    size_t GeneratorCount() const { return m_generators.size(); }
    /// Null without a generator for `ssrc`.
    const INackGenerator* FindGenerator(uint32_t ssrc) const;

    void SetLogPrefix(const std::string& prefix) override;

private:
    std::unique_ptr<INackGenerator> CreateGenerator() const;
    /// Drops the generator updated least recently when the map is full.
    void MakeRoom(uint32_t nowMs);
    void DropSilentSsrcs(uint32_t nowMs);
    INackGenerator* Find(uint32_t ssrc);
    template <class Change>
    void ForEachGenerator(Change change)
    {
        for (auto& [ssrc, generator] : m_generators)
            change(*generator);
    }

    uint32_t m_generatorKind;
    uint32_t m_fbIntervalMs;
    uint16_t m_maxRetry;
    uint16_t m_maxNackSeqs;
    uint16_t m_perSsrcCapacity;
    uint32_t m_idleSsrcTimeoutMs;
    uint32_t m_expiration = 1000;
    uint32_t m_outOfOrderWait = 10;
    uint32_t m_lastNackTime = 0; ///< Of the last collection that found something; 0 before.
    uint32_t m_lastIdleCheck = 0;
    uint32_t m_ignoreSingleLossThresholdMs = 0;
    uint32_t m_rtt = kMinRttMs;
    CRovaLSMTrendEstimator m_rttEstimator;
    std::map<uint32_t, std::unique_ptr<INackGenerator>> m_generators;
    std::vector<uint16_t> m_scratch; ///< Reused by the collections.
};

} // namespace rtx
