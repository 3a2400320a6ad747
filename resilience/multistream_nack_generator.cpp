/*
 * Keeps a separate loss tracker for each SSRC and merges their requests into one paced collection.
 * OnMediaPacket finds or creates the tracker and feeds it the number; GetRtxNackSeqs first removes
 * silent trackers, then gathers the lists of the others if the feedback interval has passed.
 * Settings are stored here and pushed to the existing trackers, so that CreateGenerator can give
 * later ones the same values. Round-trip samples go through m_rttEstimator, and its estimate
 * spaces the repeated requests.
 */
#include "resilience/multistream_nack_generator.h"

#include "resilience/map_nack_generator.h"

#include <algorithm>

namespace rtx {

MultistreamNackGenerator::MultistreamNackGenerator(uint32_t fbIntervalMs, uint16_t maxRetry, uint16_t maxNackSeqs,
                                                   uint16_t perSsrcCapacity, uint32_t idleSsrcTimeoutMs,
                                                   uint32_t generatorKind)
    : m_generatorKind(generatorKind),
      m_fbIntervalMs(fbIntervalMs),
      m_maxRetry(maxRetry),
      m_maxNackSeqs(maxNackSeqs),
      m_perSsrcCapacity(perSsrcCapacity),
      m_idleSsrcTimeoutMs(idleSsrcTimeoutMs)
{
    m_rttEstimator.SetBounds(kMinRttMs, kMaxRttMs);
}

void MultistreamNackGenerator::SetLogPrefix(const std::string& prefix)
{
    // A generator gets the prefix when it is created, so set it before an SSRC's first packet if
    // it is to appear in that generator's lines.
    rova::CLogPrefix::SetLogPrefix(prefix);
    m_rttEstimator.SetLogPrefix(prefix);
}

std::unique_ptr<INackGenerator> MultistreamNackGenerator::CreateGenerator() const
{
    std::unique_ptr<INackGenerator> generator;
    if (m_generatorKind == kMapNackGenerator) {
        generator = std::make_unique<NackGenerator>(NackGeneratorConfig{
            .capacity = m_perSsrcCapacity,
            .idleResetMs = kGeneratorIdleResetMs,
            .maxRetry = m_maxRetry,
            .expiration = m_expiration,
            .ignoreSingleLossThresholdMs = m_ignoreSingleLossThresholdMs,
            .outOfOrderWait = m_outOfOrderWait,
            .ignoreSingleLossEnabled = false,
        });
    } else {
        generator = std::make_unique<CNackGenerator>(m_perSsrcCapacity, kGeneratorIdleResetMs);
        generator->SetMaxRetry(m_maxRetry);
        generator->SetExpiration(m_expiration);
        generator->SetOutOfOrderWait(m_outOfOrderWait);
        generator->SetIgnoreSingleLossThresholdMs(m_ignoreSingleLossThresholdMs);
    }
    // This replaces the generator's own starting value, so a new SSRC spaces its requests like the
    // others.
    generator->SetRtt(m_rtt);
    generator->SetLogPrefix(m_logPrefix);
    return generator;
}

void MultistreamNackGenerator::MakeRoom(uint32_t nowMs)
{
    if (m_generators.size() < kMaxGenerators)
        return;
    // Ages are compared, not raw times, so the order holds across a tick wrap: at tick 5, an
    // update at 4294967290 is 11 ms old and one at 2 is 3 ms old, so the first goes. The map is
    // not empty here, so there is an element to erase.
    const auto stalest = std::max_element(m_generators.begin(), m_generators.end(), [&](const auto& a, const auto& b) {
        return nowMs - a.second->GetLastUpdateTime() < nowMs - b.second->GetLastUpdateTime();
    });
    m_generators.erase(stalest);
}

bool MultistreamNackGenerator::OnMediaPacket(uint32_t ssrc, uint16_t seq, uint32_t nowMs)
{
    RTX_LOG(Debug, "MultistreamNackGenerator::OnMediaPacket, ssrc = " << ssrc << ", seq = " << seq);
    if (INackGenerator* generator = Find(ssrc))
        return generator->AddSeq(seq, nowMs);
    // Making room before the insertion keeps the map within kMaxGenerators.
    MakeRoom(nowMs);
    auto generator = CreateGenerator();
    const bool seen = generator->AddSeq(seq, nowMs);
    m_generators.emplace(ssrc, std::move(generator));
    return seen;
}

bool MultistreamNackGenerator::IsFeedbackDue(uint32_t nowMs) const
{
    return m_lastNackTime == 0 || nowMs - m_lastNackTime >= m_fbIntervalMs;
}

void MultistreamNackGenerator::DropSilentSsrcs(uint32_t nowMs)
{
    if (m_lastIdleCheck == 0)
        m_lastIdleCheck = nowMs;
    // Sweeps are more than one timeout apart, so a silent SSRC can outlive its timeout. With 1000
    // ms and a sweep at 5000, an SSRC last heard at 5001 is exactly 1000 old at 6001 and stays
    // until a later sweep.
    if (nowMs - m_lastIdleCheck <= m_idleSsrcTimeoutMs)
        return;
    m_lastIdleCheck = nowMs;
    std::erase_if(m_generators,
                  [&](const auto& entry) { return nowMs - entry.second->GetLastUpdateTime() > m_idleSsrcTimeoutMs; });
}

NackCollection MultistreamNackGenerator::GetRtxNackSeqs(NackLists& out, uint32_t nowMs)
{
    out.clear();
    // This runs before the interval check, so silent SSRCs go even when no feedback is due.
    DropSilentSsrcs(nowMs);
    if (!IsFeedbackDue(nowMs))
        return kNothingToNack;

    size_t total = 0;
    for (auto& [ssrc, generator] : m_generators) {
        // The generator counts the numbers it returns as requested, so a caller that discards the
        // lists uses up retries.
        generator->GetRtxNackSeqs(m_scratch, nowMs);
        if (m_scratch.empty())
            continue;
        total += m_scratch.size();
        out[ssrc] = m_scratch;
    }
    if (total == 0) {
        RTX_LOG(Debug, "MultistreamNackGenerator::GetRtxNackSeqs, empty");
        return kNothingToNack;
    }
    // An empty collection leaves the time alone, so the next loss need not wait out a new
    // interval.
    m_lastNackTime = nowMs;
    // The limit changes the result but does not shorten the lists: with a limit of 100, a total of
    // 130 is returned whole.
    return total < m_maxNackSeqs ? kNacksCollected : kNackLimitReached;
}

void MultistreamNackGenerator::SetExpiration(uint32_t ms)
{
    if (ms == m_expiration)
        return;
    RTX_LOG(Info, "MultistreamNackGenerator::SetExpiration, expirationMs=" << ms);
    m_expiration = ms;
    ForEachGenerator([&](INackGenerator& generator) { generator.SetExpiration(ms); });
}

void MultistreamNackGenerator::SetOutOfOrderWait(uint32_t ms)
{
    if (ms == m_outOfOrderWait)
        return;
    RTX_LOG(Info, "MultistreamNackGenerator::SetOutOfOrderWait, outOfOrderWaitMs=" << ms);
    m_outOfOrderWait = ms;
    ForEachGenerator([&](INackGenerator& generator) { generator.SetOutOfOrderWait(ms); });
}

void MultistreamNackGenerator::SetIgnoreSingleLossThresholdMs(uint32_t ms)
{
    if (ms == m_ignoreSingleLossThresholdMs)
        return;
    RTX_LOG(Info, "MultistreamNackGenerator::SetIgnoreSingleLossThresholdMs, ignoreSingleLossThresholdMs=" << ms);
    m_ignoreSingleLossThresholdMs = ms;
    ForEachGenerator([&](INackGenerator& generator) { generator.SetIgnoreSingleLossThresholdMs(ms); });
}

void MultistreamNackGenerator::SetMaxRetry(uint16_t retries)
{
    m_maxRetry = retries;
    ForEachGenerator([&](INackGenerator& generator) { generator.SetMaxRetry(retries); });
}

void MultistreamNackGenerator::UpdateRtt(uint32_t rttSampleMs, uint32_t nowMs)
{
    if (rttSampleMs == 0)
        return;
    m_rttEstimator.Update(rttSampleMs, nowMs);
    // Requests are spaced by the estimate over the samples so far, not by the latest sample alone.
    m_rtt = m_rttEstimator.CalculateEstimated(nowMs);
    ForEachGenerator([&](INackGenerator& generator) { generator.SetRtt(m_rtt); });
}

INackGenerator* MultistreamNackGenerator::Find(uint32_t ssrc)
{
    const auto found = m_generators.find(ssrc);
    return found == m_generators.end() ? nullptr : found->second.get();
}

// The map owns the generator. The pointer dangles once OnMediaPacket or GetRtxNackSeqs drops that
// SSRC, so do not keep it across those calls.
const INackGenerator* MultistreamNackGenerator::FindGenerator(uint32_t ssrc) const
{
    const auto found = m_generators.find(ssrc);
    return found == m_generators.end() ? nullptr : found->second.get();
}

void MultistreamNackGenerator::ClearUpTo(uint32_t ssrc, uint16_t seq)
{
    if (INackGenerator* generator = Find(ssrc))
        generator->ClearUpTo(seq);
}

void MultistreamNackGenerator::MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last, uint32_t nowMs)
{
    if (INackGenerator* generator = Find(ssrc))
        generator->MarkRangeReceived(first, last, nowMs);
}

void MultistreamNackGenerator::EnableIgnoreSingleLoss(uint32_t ssrc, bool enable)
{
    // The choice is not stored here, so it must be made again for an SSRC that was dropped and has
    // returned.
    if (INackGenerator* generator = Find(ssrc))
        generator->EnableIgnoreSingleLoss(enable);
}

// The sum covers the generators now kept, so it can fall when one is dropped.
uint32_t MultistreamNackGenerator::GetIgnoredSingleLossCount() const
{
    uint32_t count = 0;
    for (const auto& [ssrc, generator] : m_generators)
        count += generator->GetIgnoredSingleLossCount();
    return count;
}

} // namespace rtx
