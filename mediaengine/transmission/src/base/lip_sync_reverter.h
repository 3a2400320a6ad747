#pragma once

#include "base/ntp_timestamp.h"
#include "base/object_key.h"
#include "base/rtp_time_calculator.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qrtp {

/// Turns the RTP timestamps of a received stream back into the sender's capture time in ms, for lip sync. The
/// reference comes from three sources, in this order of precedence: the absolute-capture-time header extension (when
/// the configuration store's toggle allows it), the in-band NTP header extension, and RTCP sender reports. Each of
/// the first two holds off the ones after it for a while after its last update.
///
/// Updates come on the receiving thread and on the "rtcp" thread; any thread may convert.
class CLipSyncCaptureTickReverter : public CObjectKey {
public:
    /// The absolute capture time holds off the other sources for this long after its last update.
    static constexpr uint32_t kAbsCapSyncTimeoutMs = 3000;
    /// An in-band NTP time holds off sender reports for this long after its last update.
    static constexpr uint32_t kRapidSyncTimeoutMs = 5000;

    CLipSyncCaptureTickReverter(uint32_t clockRateHz, std::string_view streamTag);

    /// Whether an absolute capture time came within kAbsCapSyncTimeoutMs.
    bool IsAbsCapSyncActive(uint32_t nowMs) const;
    /// Ignored while the toggle is off, and for a time or RTP timestamp of 0.
    void UpdateTimeSyncInfoFromAbsCapTime(uint32_t absCaptureTimeMs, uint32_t rtpTimestamp);
    /// From a sender report, or with `rapidSync` from the in-band NTP header extension.
    void UpdateTimeSyncInfo(NTPTimestamp ntpTime, uint32_t rtpTimestamp, bool rapidSync);
    /// False, with 0, until a reference has come.
    bool GetCaptureTick(uint32_t rtpTimestamp, uint32_t& captureTickMs);

private:
    CRTPTimeCalculator m_calculator;
    /// The reference came from an in-band NTP time.
    std::atomic<bool> m_rapidSync{false};
    std::atomic<uint32_t> m_lastRapidSyncMs{0};
    const bool m_absCapSyncEnabled;
    /// 0 for never.
    std::atomic<uint32_t> m_lastAbsCapSyncMs{0};
};

} // namespace qrtp
