#pragma once

#include "resilience/rate_meter.h"
#include "resilience/stopwatch.h"

#include <cstdint>
#include <memory>

namespace rtx {

/// The bit rates that one retransmission sender measured, in bits per second.
struct RtxSenderReport {
    uint32_t mediaBitrate = 0;
    uint32_t rtxBitrate = 0;
    uint32_t fecBitrate = 0;

    bool operator==(const RtxSenderReport&) const = default;
};

/// Whether a sent packet made a new sender report due.
enum ReportResult : uint32_t {
    kReportNotDue = 0,
    kReportDue = 1,
};

/// What a sent packet was.
enum RtxPacketKind : uint32_t {
    kMediaPacket = 0,
    kFecPacket = 1,
    kRtxPacket = 2,
};

/// Measures what a sender sends, by kind, and says when a new report is due. Not thread-safe.
class IRovaRtxSenderReporter {
public:
    virtual ~IRovaRtxSenderReporter() = default;
    /// Any kind other than FEC or RTX counts as media. An FEC packet never makes a report due.
    virtual ReportResult OnPacketSent(uint64_t bytes, uint32_t kind, uint32_t nowMs) = 0;
    virtual void GetSenderReport(RtxSenderReport& report, uint32_t nowMs) const = 0;
};

class CRovaRtxSenderReporter final : public IRovaRtxSenderReporter {
public:
    explicit CRovaRtxSenderReporter(uint32_t reportIntervalMs);

    ReportResult OnPacketSent(uint64_t bytes, uint32_t kind, uint32_t nowMs) override;
    void GetSenderReport(RtxSenderReport& report, uint32_t nowMs) const override;

private:
    rova::CRateMeter& MeterFor(uint32_t kind);

    uint32_t m_reportIntervalMs;
    rova::CRateMeter m_mediaMeter; ///< All three in bits.
    rova::CRateMeter m_rtxMeter;
    rova::CRateMeter m_fecMeter;
    rova::RovaStopwatch m_reportStopwatch;
};

std::unique_ptr<IRovaRtxSenderReporter> CreateRovaRtxSenderReporter(uint32_t reportIntervalMs);

} // namespace rtx
