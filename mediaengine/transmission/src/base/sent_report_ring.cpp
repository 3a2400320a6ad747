#include "base/sent_report_ring.h"

#include "base/trace.h"

#include <optional>

namespace qrtp {
namespace {

/// What the ring's owner sent, in the second before its oldest report that is still known.
constexpr uint32_t kGuessedIntervalMs = 1000;
/// DLSR units per ms.
constexpr double kDlsrUnitsPerMs = 65.536;

int32_t Wrap(int32_t index)
{
    return (index + SentReportRing::kSize) % SentReportRing::kSize;
}

/// The tick of the report with this LSR, searching from the newest.
std::optional<uint32_t> FindSendTick(const SentReportRing& ring, uint32_t lsr)
{
    for (int32_t back = 1; back < SentReportRing::kSize; ++back) {
        const SentReportRing::Entry& entry = ring.entries[static_cast<size_t>(Wrap(ring.next - back))];
        if (entry.ntpMiddle == 0)
            return std::nullopt;
        if (entry.ntpMiddle == lsr)
            return entry.tickMs != 0 ? std::optional(entry.tickMs) : std::nullopt;
    }
    return std::nullopt;
}

/// For an LSR that was overwritten: a second before the oldest entry that is still sure to be whole.
std::optional<uint32_t> GuessSendTick(const SentReportRing& ring, uint32_t lsr)
{
    const SentReportRing::Entry& oldest = ring.entries[static_cast<size_t>(Wrap(ring.next + 1))];
    if (oldest.ntpMiddle == 0 || static_cast<int32_t>(lsr - oldest.ntpMiddle) >= 0)
        return std::nullopt;
    return oldest.tickMs - kGuessedIntervalMs;
}

} // namespace

int32_t CalcRTT(const SentReportRing& ring, uint32_t lsr, uint32_t dlsr, uint32_t nowMs)
{
    if (lsr == 0)
        return 0;
    std::optional<uint32_t> sendTick = FindSendTick(ring, lsr);
    if (!sendTick)
        sendTick = GuessSendTick(ring, lsr);
    if (!sendTick)
        return 0;

    const double holdMs = dlsr / kDlsrUnitsPerMs;
    const auto rttMs = static_cast<int32_t>(nowMs - *sendTick - static_cast<uint32_t>(holdMs));
    if (rttMs < 0)
        return 0;
    if (rttMs > kMaxPlausibleRttMs)
        QRTP_INFO_PLAIN("CalcRTT, abnormal RTT, now=" << nowMs << ", old=" << *sendTick << ", lsr=" << lsr
                                                      << ", holdTick=" << holdMs << ", dlsr=" << dlsr
                                                      << ", RTT=" << rttMs);
    return rttMs;
}

} // namespace qrtp
