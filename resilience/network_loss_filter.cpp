#include "resilience/network_loss_filter.h"

#include <algorithm>
#include <cmath>

namespace rova {
namespace {

constexpr int32_t kRunToJump = 40;
constexpr float kWeight = 0.025f;
constexpr float kMaxRise = 0.1f;
constexpr float kNegligibleLoss = 1e-6f;

} // namespace

float NetworkLossFilter::Update(float loss)
{
    if (loss > m_value)
        m_runCount = std::clamp(m_runCount + 1, 0, kRunToJump);
    else if (loss < m_value)
        m_runCount = std::clamp(m_runCount - 1, -kRunToJump, 0);
    else
        m_runCount = 0;

    if (std::abs(m_runCount) == kRunToJump)
        m_value = loss;
    else if (!std::isnan(loss))
        m_value += kWeight * std::min(loss - m_value, kMaxRise);

    if (m_value < kNegligibleLoss)
        m_value = 0;
    return m_value;
}

} // namespace rova
