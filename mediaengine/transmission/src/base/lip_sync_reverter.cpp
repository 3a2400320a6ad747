/*
 * Keeps the pair of capture time and RTP timestamp from which later timestamps are converted to
 * capture ticks. Both update methods feed the one calculator, and GetCaptureTick reads from it.
 * Which update may replace the pair depends on when the better sources last did so, held in
 * atomics as millisecond ticks where 0 stands for none.
 */
#include "base/lip_sync_reverter.h"

#include "base/trace.h"
#include "config/config_helper.h"
#include "resilience/sequence.h"
#include "util/clock.h"

namespace qrtp {
namespace {

constexpr uint32_t kConfigId = 0;

bool ReadAbsCapSyncToggle()
{
    const qmeStore::QmeConfigHelper config(kConfigId);
    return config.GetFeatureToggle(qmeStore::QmeFeatureToggleID::AbsCaptureTimeSync).ToBool();
}

/// `nowMs` lies no later than `limitMs`, in serial order.
bool NotLaterThan(uint32_t nowMs, uint32_t limitMs)
{
    // Serial order keeps the timeouts right when the 32-bit tick wraps, since the limit is a sum
    // that may wrap too.
    return !rova::IsNewerTick(nowMs, limitMs);
}

} // namespace

CLipSyncCaptureTickReverter::CLipSyncCaptureTickReverter(uint32_t clockRateHz, std::string_view streamTag)
    : CObjectKey("CLipSyncCaptureTickReverter", streamTag),
      m_calculator(clockRateHz),
      m_absCapSyncEnabled(ReadAbsCapSyncToggle())
{
    QRTP_INFO(
        "CLipSyncCaptureTickReverter::CLipSyncCaptureTickReverter(), m_absCapSyncEnabled=" << m_absCapSyncEnabled);
}

bool CLipSyncCaptureTickReverter::IsAbsCapSyncActive(uint32_t nowMs) const
{
    const uint32_t lastMs = m_lastAbsCapSyncMs.load(std::memory_order_relaxed);
    if (!m_absCapSyncEnabled || lastMs == 0)
        return false;
    // The limit itself still counts: after an update at 1000 the source is active up to 4000 and
    // times out at 4001.
    if (NotLaterThan(nowMs, lastMs + kAbsCapSyncTimeoutMs))
        return true;
    QRTP_WARN("IsAbsCapSyncActive: Absolute Capture Time sync timeout, nowMS="
              << nowMs << ", lastAbsCapSyncTick=" << lastMs << "ms, timeout=" << kAbsCapSyncTimeoutMs << "ms");
    return false;
}

void CLipSyncCaptureTickReverter::UpdateTimeSyncInfoFromAbsCapTime(uint32_t absCaptureTimeMs, uint32_t rtpTimestamp)
{
    if (!m_absCapSyncEnabled || absCaptureTimeMs == 0 || rtpTimestamp == 0)
        return;
    const uint32_t nowMs = NowMs();
    QRTP_VERBOSE("UpdateTimeSyncInfoFromAbsCapTime: absCapTimeMS=" << absCaptureTimeMs << ", rtpTimestamp="
                                                                   << rtpTimestamp << ", nowMS=" << nowMs);
    m_calculator.ResetConvertBase(absCaptureTimeMs, rtpTimestamp);
    m_lastAbsCapSyncMs.store(nowMs, std::memory_order_relaxed);
    // Forgetting the in-band state lets the first sender report after the absolute time has
    // expired set the reference at once, instead of being held off by an older in-band time.
    m_rapidSync.store(false, std::memory_order_relaxed);
    m_lastRapidSyncMs.store(0, std::memory_order_relaxed);
}

void CLipSyncCaptureTickReverter::UpdateTimeSyncInfo(NTPTimestamp ntpTime, uint32_t rtpTimestamp, bool rapidSync)
{
    const uint32_t ntpMs = ntpTime.ToMs();
    const uint32_t nowMs = NowMs();
    if (IsAbsCapSyncActive(nowMs)) {
        QRTP_VERBOSE("UpdateTimeSyncInfo: Skipping update, abs capture time sync is active, ntpTick="
                     << ntpMs << "ms, rtpTimestamp=" << rtpTimestamp << ", rapidSync=" << rapidSync);
        return;
    }

    // Only a sender report can be held off here; an in-band time goes straight to the reset below.
    // With the last in-band time at 10000, a report at 15000 is dropped, while one at 15001
    // becomes the reference and ends the in-band state, so later reports are taken without
    // waiting.
    if (m_rapidSync.load(std::memory_order_relaxed) && !rapidSync) {
        const uint32_t lastRapidMs = m_lastRapidSyncMs.load(std::memory_order_relaxed);
        if (NotLaterThan(nowMs, lastRapidMs + kRapidSyncTimeoutMs))
            return;
        m_calculator.ResetConvertBase(ntpMs, rtpTimestamp);
        QRTP_INFO("UpdateTimeSyncInfo: Rapid Sync timeout, ntpTick="
                  << ntpMs << "ms, rtpTimestamp=" << rtpTimestamp << ", tickNow=" << nowMs
                  << "ms, lastRapidSyncTick=" << lastRapidMs << "ms");
        m_rapidSync.store(false, std::memory_order_relaxed);
        m_lastRapidSyncMs.store(0, std::memory_order_relaxed);
        return;
    }

    m_calculator.ResetConvertBase(ntpMs, rtpTimestamp);
    if (rapidSync) {
        m_rapidSync.store(true, std::memory_order_relaxed);
        m_lastRapidSyncMs.store(nowMs, std::memory_order_relaxed);
    }
}

bool CLipSyncCaptureTickReverter::GetCaptureTick(uint32_t rtpTimestamp, uint32_t& captureTickMs)
{
    return m_calculator.TryConvertRTPTimeToTick(rtpTimestamp, false, captureTickMs);
}

} // namespace qrtp
