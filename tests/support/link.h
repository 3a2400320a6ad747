#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace qrtp::test {

/// What a link does to the packets that cross it. The default is a perfect link.
struct LinkProfile {
    uint32_t delayMs = 0;
    uint32_t jitterMs = 0; ///< Up to this much further delay for each packet, which reorders them.
    double lossRatio = 0;
    /// Above 1, losses come in runs of this mean length, and `lossRatio` is their average share.
    double meanBurstPackets = 0;
    double duplicateRatio = 0;
    uint32_t rateBps = 0;       ///< Bits per second through the bottleneck; 0 for none.
    uint32_t maxQueueMs = 1000; ///< A packet that would wait longer at the bottleneck is dropped.
};

struct LinkCounters {
    size_t sent = 0;
    size_t lost = 0;       ///< At random, or by the drop rule.
    size_t overflowed = 0; ///< At the bottleneck.
    size_t delivered = 0;
};

/// One direction of a lossy, delayed network path for packets of any copyable type.
///
/// It always queues: `Send` never calls the receiver, so it may be called under any lock and from any thread. The
/// test calls `Deliver` as its clock moves. Times are millisecond ticks and may wrap; equal seeds give equal runs.
template <class Packet = std::vector<uint8_t>>
class CLink {
public:
    using DropRule = std::function<bool(const Packet&)>;

    explicit CLink(const LinkProfile& profile = {}, uint32_t seed = 1) : m_profile(profile), m_random(seed) {}

    /// Packets already on their way keep their arrival times.
    void SetProfile(const LinkProfile& profile)
    {
        const std::lock_guard lock(m_mutex);
        m_profile = profile;
    }

    /// Loses, beside the random loss, each packet for which the rule is true. The rule sees every packet sent.
    void DropIf(DropRule rule)
    {
        const std::lock_guard lock(m_mutex);
        m_dropRule = std::move(rule);
    }

    /// `wireBytes` matters only at a bottleneck. False when the packet will not arrive.
    bool Send(Packet packet, uint32_t nowMs, size_t wireBytes)
    {
        const std::lock_guard lock(m_mutex);
        ++m_counters.sent;
        const bool ruledOut = m_dropRule && m_dropRule(packet);
        const auto leavesUs = PassBottleneck(ToMicroseconds(nowMs), wireBytes);
        if (!leavesUs) {
            ++m_counters.overflowed;
            return false;
        }
        if (ruledOut || Lost()) {
            ++m_counters.lost;
            return false;
        }
        if (Chance(m_profile.duplicateRatio))
            Launch(packet, *leavesUs);
        Launch(std::move(packet), *leavesUs);
        return true;
    }

    bool Send(Packet packet, uint32_t nowMs)
    {
        size_t wireBytes = 0;
        if constexpr (requires { packet.size(); })
            wireBytes = packet.size();
        return Send(std::move(packet), nowMs, wireBytes);
    }

    /// Calls `receive(Packet&)`, under no lock, for each packet that has arrived by now. Returns how many had.
    template <class Receiver>
    size_t Deliver(uint32_t nowMs, Receiver&& receive)
    {
        size_t count = 0;
        while (auto packet = TakeArrived(nowMs)) {
            receive(*packet);
            ++count;
        }
        return count;
    }

    /// How long a packet sent now would wait at the bottleneck.
    uint32_t QueueDelayMs(uint32_t nowMs)
    {
        const std::lock_guard lock(m_mutex);
        return static_cast<uint32_t>(std::max<int64_t>(m_bottleneckFreeUs - ToMicroseconds(nowMs), 0) / kUsPerMs);
    }

    size_t InFlight() const
    {
        const std::lock_guard lock(m_mutex);
        return m_inFlight.size();
    }

    LinkCounters Counters() const
    {
        const std::lock_guard lock(m_mutex);
        return m_counters;
    }

private:
    static constexpr int64_t kUsPerMs = 1000;
    static constexpr int64_t kUsPerSecond = 1000000;

    struct Flight {
        int64_t arrivalUs;
        Packet packet;
    };

    /// Unwraps a tick into the time since the link's first use.
    int64_t ToMicroseconds(uint32_t nowMs)
    {
        m_clockUs += static_cast<int32_t>(nowMs - m_lastTickMs.value_or(nowMs)) * kUsPerMs;
        m_lastTickMs = nowMs;
        return m_clockUs;
    }

    // The engine's raw output is the same in every standard library; its distributions are not.
    bool Chance(double ratio) { return ratio > 0 && static_cast<double>(m_random()) <= ratio * std::mt19937::max(); }

    /// Independent losses, or a two-state chain whose lossy state lasts `meanBurstPackets` on average and is
    /// entered just often enough to keep the average loss.
    bool Lost()
    {
        const double ratio = m_profile.lossRatio;
        const double burst = m_profile.meanBurstPackets;
        if (burst <= 1 || ratio <= 0 || ratio >= 1)
            return Chance(ratio);
        m_inBurst = m_inBurst ? !Chance(1 / burst) : Chance(ratio / (burst * (1 - ratio)));
        return m_inBurst;
    }

    std::optional<int64_t> PassBottleneck(int64_t nowUs, size_t wireBytes)
    {
        if (m_profile.rateBps == 0)
            return nowUs;
        const int64_t startUs = std::max(nowUs, m_bottleneckFreeUs);
        if (startUs - nowUs > m_profile.maxQueueMs * kUsPerMs)
            return std::nullopt;
        m_bottleneckFreeUs = startUs + static_cast<int64_t>(wireBytes) * 8 * kUsPerSecond / m_profile.rateBps;
        return m_bottleneckFreeUs;
    }

    void Launch(Packet packet, int64_t leavesUs)
    {
        const auto jitterMs = static_cast<uint32_t>(m_profile.jitterMs ? m_random() % (m_profile.jitterMs + 1) : 0);
        const int64_t arrivalUs = leavesUs + (m_profile.delayMs + jitterMs) * kUsPerMs;
        const auto later =
            std::upper_bound(m_inFlight.begin(), m_inFlight.end(), arrivalUs,
                             [](int64_t timeUs, const Flight& other) { return timeUs < other.arrivalUs; });
        m_inFlight.insert(later, Flight{arrivalUs, std::move(packet)});
    }

    std::optional<Packet> TakeArrived(uint32_t nowMs)
    {
        const std::lock_guard lock(m_mutex);
        const int64_t nowUs = ToMicroseconds(nowMs);
        if (m_inFlight.empty() || m_inFlight.front().arrivalUs > nowUs)
            return std::nullopt;
        std::optional<Packet> packet(std::move(m_inFlight.front().packet));
        m_inFlight.pop_front();
        ++m_counters.delivered;
        return packet;
    }

    mutable std::mutex m_mutex;
    LinkProfile m_profile;
    DropRule m_dropRule;
    std::mt19937 m_random;
    std::deque<Flight> m_inFlight; ///< In order of arrival.
    LinkCounters m_counters;
    std::optional<uint32_t> m_lastTickMs;
    int64_t m_clockUs = 0;
    int64_t m_bottleneckFreeUs = 0;
    bool m_inBurst = false;
};

} // namespace qrtp::test
