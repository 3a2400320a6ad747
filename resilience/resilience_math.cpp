#include "resilience/resilience_math.h"

#include "resilience/log.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace rova {
namespace {

constexpr std::array<uint32_t, 16> kFecLossBoundsPerMille = {1,   3,   5,   10,  20,  50,  70,  120,
                                                             170, 220, 250, 300, 350, 400, 450, 500};
constexpr std::array kBlockFailureByProtectLevel = {0.01, 0.03, 0.1, 0.2};
constexpr uint32_t kMaxCountedSources = 64;
constexpr uint32_t kMaxBlockLength = 255;
constexpr int kMaxSearchSteps = 20;
constexpr float kTargetTolerance = 1.001f;

constexpr uint32_t kMinMediaPacketRate = 30;
constexpr float kMinNackInterval = 0.02f;
constexpr float kMinRtxStep = 0.01f;
constexpr float kHopelessLoss = 0.95f;
constexpr float kMinRtxTarget = 1e-6f;

constexpr uint32_t kRtxLossStepPerMille = 20;
constexpr size_t kRtxLossRows = 40;
constexpr std::array<uint16_t, kRtxLossRows> kRtxRedundancyPercent = {
    2,  4,  6,  8,  11, 13,  16,  18,  21,  24,  27,  31,  34,  38,  42,  46,  50,  55,  60,  65,
    71, 77, 83, 90, 98, 106, 115, 125, 135, 147, 160, 173, 189, 207, 227, 251, 277, 309, 345, 389};
// The delay in ms is the product of a factor for the loss and one for the round trip.
constexpr std::array<uint16_t, kRtxLossRows> kRtxDelayLossFactor = {
    10, 10, 10, 15, 15, 15, 15, 15, 20, 20, 20, 20, 20, 25, 25, 25, 25, 30,  30,  30,
    35, 35, 35, 40, 40, 45, 45, 50, 50, 55, 60, 60, 65, 70, 75, 85, 90, 100, 110, 120};
constexpr std::array<uint32_t, 13> kRtxRttBoundsMs = {10, 25, 50, 75, 100, 125, 150, 175, 200, 225, 250, 275, 300};
constexpr std::array<uint16_t, 13> kRtxDelayRttFactor = {12, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70};

uint32_t PerMille(float loss)
{
    return SaturateTo<uint32_t>(loss * 1000);
}

/// The least r for which more than r of k + r packets are lost with a chance strictly below `failureLimit`. That is
/// the chance that more than r losses come before the k-th arrival: the tail of a negative binomial distribution.
uint8_t LeastRepairCount(uint32_t k, double loss, double failureLimit)
{
    // Keeps rounding from turning an exact tie into "below".
    constexpr double kTieMargin = 1e-12;

    double exactlyR = std::pow(1 - loss, k);
    double moreThanR = 1 - exactlyR;
    uint8_t r = 0;
    while (moreThanR >= failureLimit - kTieMargin) {
        ++r;
        exactlyR *= loss * (k - 1 + r) / r;
        moreThanR -= exactlyR;
    }
    return r;
}

/// Walks the residual loss of an n-packet block as one packet after another becomes a repair packet. The x-th
/// removes the loss of the blocks that miss exactly x packets, a term that is kept as a logarithm because it can
/// start far below what a double holds.
class CResidualLossWalk {
public:
    /// Needs 0 < loss < 1 and n >= 1.
    CResidualLossWalk(double loss, uint32_t n)
        : m_n(n),
          m_logOdds(std::log(loss) - std::log1p(-loss)),
          m_logTerm(std::log(loss) + (n - 1) * std::log1p(-loss)),
          m_residual(loss)
    {}

    uint32_t Repairs() const { return m_repairs; }
    float Residual() const { return static_cast<float>(std::max(m_residual, 0.0)); }

    /// At most n times.
    void AddRepair()
    {
        if (m_repairs != 0)
            m_logTerm += std::log(static_cast<double>(m_n - m_repairs) / m_repairs) + m_logOdds;
        m_residual -= std::exp(m_logTerm);
        ++m_repairs;
    }

private:
    const uint32_t m_n;
    const double m_logOdds;
    double m_logTerm;
    double m_residual;
    uint32_t m_repairs = 0;
};

/// How many transmissions of one packet bring the loss down to the target.
float TransmissionsFor(float loss, float target)
{
    return std::log(target) / std::log(loss);
}

float RepairCountForOneSource(float loss, float target)
{
    const float copies = std::floor(TransmissionsFor(loss, target));
    const float above = std::pow(loss, copies);
    const float below = std::pow(loss, copies + 1);
    return above > below ? copies - (target - below) / (above - below) : copies;
}

/// Looks for two block lengths whose room for source packets brackets k, and interpolates between them.
float SearchRepairCount(float k, float loss, float target)
{
    struct Split {
        float repairs = -1;
        float sources = -1;
    };
    Split lower;
    Split upper;

    auto n = SaturateTo<uint32_t>(std::ceil(TransmissionsFor(loss, target) + (k - 1) / (1 - loss)));
    for (int step = 0; step < kMaxSearchSteps; ++step) {
        if (n > kMaxBlockLength)
            return kUnreachable;
        const float repairs = RepairCountForBlock(n, loss, target);
        const Split split{repairs, static_cast<float>(n) - repairs};
        if (split.sources <= k && split.sources > lower.sources)
            lower = split;
        if (split.sources > k && (upper.sources < 0 || split.sources < upper.sources))
            upper = split;
        if (lower.repairs > 0 && upper.repairs > 0)
            break;
        const float next = static_cast<float>(n) + (k - split.sources) / (1 - loss);
        n = SaturateTo<uint32_t>(lower.repairs >= 0 ? std::ceil(next) : std::floor(next));
    }
    return lower.repairs + (upper.repairs - lower.repairs) / (upper.sources - lower.sources) * (k - lower.sources);
}

/// 1 + p + ... + p^(terms - 1)
template <typename Real>
Real GeometricSum(Real p, Real terms)
{
    return p < 1 ? (1 - std::pow(p, terms)) / (1 - p) : terms;
}

uint32_t RetransmissionsNeeded(float loss, float target)
{
    if (loss > kHopelessLoss)
        return UINT32_MAX;
    if (target >= loss)
        return 0;
    return SaturateTo<uint32_t>(std::ceil(TransmissionsFor(loss, std::max(target, kMinRtxTarget)) - 1));
}

/// Needs a loss of at least 1 per mille.
size_t RtxLossRow(uint32_t lossPerMille)
{
    return std::min<size_t>((lossPerMille - 1) / kRtxLossStepPerMille, kRtxLossRows - 1);
}

} // namespace

uint8_t GetRepairCount(float loss, uint32_t sources, uint32_t protectLevel)
{
    const uint32_t lossPerMille = PerMille(loss);
    if (lossPerMille == 0 || sources == 0)
        return 0;

    const uint32_t k = std::min(sources, kMaxCountedSources);
    const auto bound = std::upper_bound(kFecLossBoundsPerMille.begin(), kFecLossBoundsPerMille.end() - 1, lossPerMille);
    uint8_t repairs = 0;
    if (protectLevel < kBlockFailureByProtectLevel.size())
        repairs = LeastRepairCount(k, *bound / 1000.0, kBlockFailureByProtectLevel[protectLevel]);
    ROVA_LOG(Debug, " [rsfec] GetRepairCount fecState=" << bound - kFecLossBoundsPerMille.begin()
                                                        << ", protectLevel=" << protectLevel << ", loss=" << loss
                                                        << ", src=" << k << ", fecPacketNum=" << repairs);
    return repairs;
}

float ResidualLossAfterFec(float loss, uint32_t n, uint32_t repairs)
{
    if (n == 0 || loss == 0 || !IsPartialLoss(loss))
        return loss;
    CResidualLossWalk walk(loss, n);
    while (walk.Repairs() < std::min(repairs, n))
        walk.AddRepair();
    return walk.Residual();
}

float RepairCountForBlock(uint32_t n, float loss, float target)
{
    if (n < 2 || !IsPartialLoss(loss) || !IsPartialLoss(target))
        return kUnreachable;
    if (loss <= target)
        return 0;

    CResidualLossWalk walk(loss, n);
    while (walk.Repairs() + 1 < n) {
        const float before = walk.Residual();
        walk.AddRepair();
        const float after = walk.Residual();
        if (after > target * kTargetTolerance)
            continue;
        // A loss that is within the tolerance from the start may not have moved at all.
        const float fraction = before > after ? (before - target) / (before - after) : 1;
        return static_cast<float>(walk.Repairs() - 1) + fraction;
    }
    return kUnreachable;
}

float RepairCountForSources(uint32_t k, float loss, float target)
{
    if (k == 0 || !IsPartialLoss(loss) || !IsPartialLoss(target))
        return kUnreachable;
    if (target >= loss)
        return 0;
    if (target == 0)
        return kUnreachable;
    return k == 1 ? RepairCountForOneSource(loss, target) : SearchRepairCount(static_cast<float>(k), loss, target);
}

float EffectiveRtxDelay(float nackInterval, float rtt, uint32_t mediaPacketRate, uint32_t otherPacketRate)
{
    const auto mediaRate = static_cast<float>(std::max(mediaPacketRate, kMinMediaPacketRate));
    return 1 / mediaRate + rtt + nackInterval / 2 + 0.5f / (static_cast<float>(otherPacketRate) + mediaRate);
}

float RoundUpToNackInterval(float nackInterval, float rtt)
{
    const float interval = std::max(nackInterval, kMinNackInterval);
    return std::ceil(rtt / interval) * interval;
}

float ResidualLossAfterRtx(float budget, float step, float effectiveDelay, float loss)
{
    if (effectiveDelay > budget)
        return loss;
    const double transmissions = 2 + std::floor((budget - effectiveDelay) / std::max(step, kMinRtxStep));
    return static_cast<float>(std::pow(double{loss}, transmissions));
}

float RtxRedundancy(float loss, float target, float budget, float step)
{
    const uint32_t needed = RetransmissionsNeeded(loss, target);
    const auto possible = SaturateTo<uint32_t>(budget / std::max(step, kMinRtxStep));

    double transmissions = 0;
    if (needed <= possible) {
        transmissions = GeometricSum(loss, static_cast<float>(needed) + 1);
    } else {
        // The last attempt that fits carries all the copies that are still needed.
        const double lastCopies = static_cast<double>(needed - possible) + 1;
        transmissions = GeometricSum<double>(loss, possible) + std::pow(double{loss}, possible) * lastCopies;
    }
    return static_cast<float>(1 - 1 / std::max(1.0, transmissions));
}

float NthRootOf(float x, uint32_t n)
{
    return std::pow(x, 1 / (static_cast<float>(n) + 1));
}

uint16_t LookupRtxDelay(float loss, uint32_t rttMs)
{
    const uint32_t lossPerMille = PerMille(loss);
    if (lossPerMille == 0)
        return 0;
    const auto bound = std::lower_bound(kRtxRttBoundsMs.begin(), kRtxRttBoundsMs.end() - 1, rttMs);
    return kRtxDelayLossFactor[RtxLossRow(lossPerMille)] * kRtxDelayRttFactor[bound - kRtxRttBoundsMs.begin()];
}

uint16_t LookupRtxRedundancy(float loss)
{
    const uint32_t lossPerMille = PerMille(loss);
    return lossPerMille == 0 ? 0 : kRtxRedundancyPercent[RtxLossRow(lossPerMille)];
}

} // namespace rova
