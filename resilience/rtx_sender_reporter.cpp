/*
 * Adds each sent packet's bits to one of three rate meters, chosen by kind, and answers whether a
 * report is due. OnPacketSent restarts the report stopwatch when it is, while GetSenderReport
 * reads the rates and leaves the stopwatch alone.
 */
#include "resilience/rtx_sender_reporter.h"

#include <algorithm>

namespace rtx {
namespace {

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kMsPerSecond = 1000;

float WindowSeconds(uint32_t reportIntervalMs)
{
    return static_cast<float>(reportIntervalMs / kMsPerSecond);
}

} // namespace

CRovaRtxSenderReporter::CRovaRtxSenderReporter(uint32_t reportIntervalMs)
    : m_reportIntervalMs(reportIntervalMs),
      m_mediaMeter(WindowSeconds(reportIntervalMs)),
      m_rtxMeter(WindowSeconds(reportIntervalMs)),
      m_fecMeter(WindowSeconds(reportIntervalMs))
{}

rova::CRateMeter& CRovaRtxSenderReporter::MeterFor(uint32_t kind)
{
    switch (kind) {
    case kRtxPacket: return m_rtxMeter;
    case kFecPacket: return m_fecMeter;
    default: return m_mediaMeter;
    }
}

ReportResult CRovaRtxSenderReporter::OnPacketSent(uint64_t bytes, uint32_t kind, uint32_t nowMs)
{
    // The cap keeps the product within 32 bits: 5,000,000,000 bytes count as 536,870,911, which
    // gives 4,294,967,288 bits.
    const uint64_t bits = std::min<uint64_t>(bytes, UINT32_MAX / kBitsPerByte) * kBitsPerByte;
    MeterFor(kind).measure(static_cast<uint32_t>(bits), nowMs);
    // FEC leaves here whatever the stopwatch says. One never started reads as run out, so the
    // first media or RTX packet makes a report due.
    if (kind == kFecPacket || !m_reportStopwatch.HasElapsedMs(nowMs, m_reportIntervalMs))
        return kReportNotDue;
    m_reportStopwatch.Start(nowMs);
    return kReportDue;
}

void CRovaRtxSenderReporter::GetSenderReport(RtxSenderReport& report, uint32_t nowMs) const
{
    report = {m_mediaMeter.getRate(nowMs), m_rtxMeter.getRate(nowMs), m_fecMeter.getRate(nowMs)};
}

std::unique_ptr<IRovaRtxSenderReporter> CreateRovaRtxSenderReporter(uint32_t reportIntervalMs)
{
    return std::make_unique<CRovaRtxSenderReporter>(reportIntervalMs);
}

} // namespace rtx
