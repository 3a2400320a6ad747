#pragma once

#include <atomic>
#include <cstdint>

namespace qrtp {

/// Names the one video stream of a session whose frames close FEC blocks and which fills spare bandwidth with probing
/// packets. Shared by the session's channels, streams and pacing. Thread-safe.
class CFecBandwidthProbingContext {
public:
    static constexpr uint32_t kNoSsrc = 0;

    uint32_t GetSsrc() const { return m_ssrc.load(std::memory_order_relaxed); }
    void SetSsrc(uint32_t ssrc) { m_ssrc.store(ssrc, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_ssrc{kNoSsrc};
};

} // namespace qrtp
