// The library's exported frame: initialisation, library options, network metrics and the trace sink.

#include "qrtp/library.h"
#include "base/trace.h"
#include "qos/qos_library.h"
#include "qrtp/network_metrics.h"
#include "resilience/log.h"
#include "security/srtp_back_end.h"
#include "send/group_token_bucket.h"
#include "send/network_indicator.h"
#include "session/library_init.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace qrtp {

namespace {

constexpr const char* kRovaModule = "Rova";
// Serves as the exclusive upper bound in RovaLogLevelEnabled, which holds as long as Error is the
// highest level.
constexpr int32_t kRovaLevelCount = static_cast<int32_t>(rova::LogLevel::Error) + 1;

int SrtpInit()
{
    // Runs before srtp_init. A failure here is only logged; the status of srtp_init alone decides
    // whether the start succeeded.
    if (!PrepareSrtpCryptoBackEnd())
        QRTP_WARN_PLAIN("QRTPInit: the crypto library under SRTP could not be set up for many sessions");
    return srtp_init();
}

// ----- Options -----

/// How a library option's value reaches the QoS layer.
enum class ValueForm {
    Unchanged,
    /// Two floats, each cut toward zero to an int16_t.
    FloatPairToInt16,
};

// One row of the table that drives QRTPSetOption: what the caller must pass, where it goes, and
// what the caller hears if the QoS layer refuses it.
struct SetOptionRule {
    QRTPOption option;
    /// 0: any size but 0.
    uint32_t size;
    uint32_t qosOption;
    ValueForm form;
    /// What a refusal of the QoS layer gives; success for most options.
    Result qosFailure;
};

constexpr uint32_t kAnySize = 0;

// An option without a row is refused as not supported, so a new option needs one here. The size is
// checked against the caller's value, before any conversion by the form.
constexpr std::array kSetOptionRules{
    SetOptionRule{QRTP_OPTION_QOS_1, 4, 1, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_2, 4, 2, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_3, kAnySize, 3, ValueForm::Unchanged, QRTP_ERR_FAILED},
    SetOptionRule{QRTP_OPTION_QOS_4, 4, 4, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_5, 4, 5, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_6, 4, 6, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_7, 8, 7, ValueForm::FloatPairToInt16, QRTP_ERR_FAILED},
    SetOptionRule{QRTP_OPTION_QOS_8, 4, 8, ValueForm::Unchanged, QRTP_ERR_FAILED},
    SetOptionRule{QRTP_OPTION_QOS_10, 1, 10, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_11, 8, 11, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_12, 16, 12, ValueForm::Unchanged, QRTP_ERR_NOERR},
    SetOptionRule{QRTP_OPTION_QOS_13, 2, 13, ValueForm::Unchanged, QRTP_ERR_NOERR},
};

struct GetOptionRule {
    QRTPOption option;
    uint32_t size;
    uint32_t qosOption;
};

// Shorter than the set table: QRTP_OPTION_QOS_4, for example, can be set but not read back.
constexpr std::array kGetOptionRules{
    GetOptionRule{QRTP_OPTION_QOS_1, 4, 1},
    GetOptionRule{QRTP_OPTION_QOS_2, 4, 2},
    GetOptionRule{QRTP_OPTION_QOS_3, kAnySize, 3},
    GetOptionRule{QRTP_OPTION_QOS_5, 4, 5},
};

template <class Rule, size_t N>
const Rule* FindRule(const std::array<Rule, N>& rules, QRTPOption option)
{
    // The first matching row wins. The result points into the table passed in, which for both
    // tables here lives as long as the program.
    const auto found =
        std::find_if(rules.begin(), rules.end(), [option](const Rule& rule) { return rule.option == option; });
    return found != rules.end() ? &*found : nullptr;
}

bool SizeFits(uint32_t expected, uint32_t size)
{
    return expected == kAnySize ? size != 0 : size == expected;
}

int32_t ForwardSetOption(const SetOptionRule& rule, const void* value, uint32_t size)
{
    if (rule.form == ValueForm::Unchanged)
        return qqos::QoSSetOption(rule.qosOption, value, size);
    // The caller's pointer need not be aligned for float, hence the copy. It reads 8 bytes, which
    // the size check in QRTPSetOption has ensured through the row of this form. The pair {1.9,
    // -40000} becomes {1, -32768}, and the QoS layer receives 4 bytes instead of 8.
    std::array<float, 2> floats{};
    std::memcpy(floats.data(), value, sizeof floats);
    const std::array<int16_t, 2> integers{SaturatingInt16(floats[0]), SaturatingInt16(floats[1])};
    return qqos::QoSSetOption(rule.qosOption, integers.data(), sizeof integers);
}

// ----- Network metrics -----

void CopySeries(const qqos::QoSMetricSeries& from, NetworkMetricSeries& to)
{
    // Zeroed first because the copy may fill only a part: 5 source values leave the other 16 of 21
    // at 0. The smaller of both sizes bounds the copy, so a longer source is cut.
    to.quantiles.fill(0);
    std::copy_n(from.values.begin(), std::min(from.values.size(), to.quantiles.size()), to.quantiles.begin());
    to.period = from.period;
    to.mean = from.mean;
}

NetworkEventKind ToEventKind(uint32_t qosKind)
{
    switch (qosKind) {
    case qqos::QoSNetworkEvent::KIND_HOLD: return NETWORK_EVENT_HOLD;
    case qqos::QoSNetworkEvent::KIND_UP: return NETWORK_EVENT_UP;
    case qqos::QoSNetworkEvent::KIND_DOWN: return NETWORK_EVENT_DOWN;
    default: return NETWORK_EVENT_OTHER;
    }
}

// ----- The resilience component's log -----

void RovaLogSink(rova::LogLevel level, const rova::CLogStream& line)
{
    const auto rovaLevel = static_cast<int32_t>(level);
    // The same test as in RovaLevelHook, made before the text is built, so a line of a disabled
    // level costs no formatting here.
    if (!RovaLogLevelEnabled(rovaLevel))
        return;
    const std::string text = line.Text();
    CCmTraceLine(rova::ToLibraryTraceLevel(level), kRovaModule).Text() << text.c_str();
}

bool RovaLevelHook(rova::LogLevel level)
{
    return RovaLogLevelEnabled(static_cast<int32_t>(level));
}

// ----- The trace sink -----

std::atomic<IExternalTraceSink*> g_externalTraceSink{nullptr};

} // namespace

int16_t SaturatingInt16(float value)
{
    // std::clamp would let NaN through, and casting NaN to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // Both limits are exact as floats, so the clamped value always fits the cast. 40000.7 gives
    // 32767 and -1.9 gives -1.
    constexpr auto kMin = static_cast<float>(std::numeric_limits<int16_t>::min());
    constexpr auto kMax = static_cast<float>(std::numeric_limits<int16_t>::max());
    return static_cast<int16_t>(std::clamp(std::trunc(value), kMin, kMax));
}

bool RovaLogLevelEnabled(int32_t rovaLevel)
{
    // Checked before the cast to the enum, so a number outside the known levels counts as
    // disabled.
    if (rovaLevel < 0 || rovaLevel >= kRovaLevelCount)
        return false;
    // A line passes when its trace level is at most the mask, so a higher mask lets more levels
    // through.
    return rova::ToLibraryTraceLevel(static_cast<rova::LogLevel>(rovaLevel)) <= get_external_trace_mask();
}

CLibraryInit& CLibraryInit::Instance()
{
    // Built on the first call; the language makes that construction happen once even if several
    // threads arrive together.
    static CLibraryInit instance(SrtpInit);
    return instance;
}

Result CLibraryInit::Init()
{
    // The hooks and the QoS start run on every call, also when SRTP is already up; the flag holds
    // back only m_srtpInit.
    rova::SetLogHooks(RovaLevelHook, RovaLogSink);
    qqos::QQOSInit();
    const bool initialized = m_srtpInitialized.load();
    QRTP_INFO_PLAIN("QRTPInit, srtp already initialized before: " << (initialized ? "true" : "false"));
    if (initialized)
        return QRTP_ERR_NOERR;
    if (const int status = m_srtpInit(); status != 0) {
        QRTP_ERROR_PLAIN("QRTPInit: Failed to init srtp lib, "
                         << "err: " << status);
        return QRTP_ERR_SRTP_INIT_FAILED;
    }
    // Set only after success, so a failed start leaves the flag false and the next call does not
    // return early.
    m_srtpInitialized = true;
    return QRTP_ERR_NOERR;
}

Result QRTPInit()
{
    return CLibraryInit::Instance().Init();
}

Result QRTPUninit()
{
    QRTP_INFO_PLAIN("QRTPUninit");
    // Only the network indicator is stopped. The SRTP flag stays set, so a later QRTPInit does not
    // call srtp_init again.
    CNetworkIndicatorImp::Instance().Stop();
    return QRTP_ERR_NOERR;
}

Result QRTPSetOption(QRTPOption option, const void* value, uint32_t size)
{
    // The option is looked up before the value is examined, so an unknown option gives
    // QRTP_ERR_NOT_SUPPORTED even with a null value.
    const SetOptionRule* rule = FindRule(kSetOptionRules, option);
    if (rule == nullptr) {
        QRTP_WARN_PLAIN("QRTPSetOption(): Unmatched opt = " << static_cast<uint32_t>(option));
        return QRTP_ERR_NOT_SUPPORTED;
    }
    if (value == nullptr || !SizeFits(rule->size, size))
        return QRTP_ERR_INVALID_PARAM;
    // The row decides what a refusal means: for QRTP_OPTION_QOS_1 the caller still gets success,
    // for QRTP_OPTION_QOS_3 QRTP_ERR_FAILED.
    return ForwardSetOption(*rule, value, size) == 0 ? QRTP_ERR_NOERR : rule->qosFailure;
}

Result QRTPGetOption(QRTPOption option, void* value, uint32_t* size)
{
    const GetOptionRule* rule = FindRule(kGetOptionRules, option);
    if (rule == nullptr) {
        QRTP_WARN_PLAIN("QRTPGetOption(): Unmatched opt = " << static_cast<uint32_t>(option));
        return QRTP_ERR_NOT_SUPPORTED;
    }
    // On entry, *size must hold the exact size of the row, or any size but 0 where the row allows
    // that. The null tests come first because SizeFits needs *size.
    if (value == nullptr || size == nullptr || !SizeFits(rule->size, *size))
        return QRTP_ERR_INVALID_PARAM;
    // Unlike the set path, a refusal gives the same error for every option.
    return qqos::QoSGetOption(rule->qosOption, value, size) == 0 ? QRTP_ERR_NOERR : QRTP_ERR_WRONG_STATE;
}

void CopyNetworkMetrics(const qqos::AggregateNetworkMetricStats& qosStats, const qqos::NetworkMetricStatsEx& ex,
                        AggregateNetworkMetricStats& stats)
{
    using Series = qqos::AggregateNetworkMetricStats::Series;
    CopySeries(qosStats.series[Series::SERIES_RTT_MS], stats.rttMs);
    CopySeries(qosStats.series[Series::SERIES_LOSS_RATIO], stats.lossRatio);
    CopySeries(qosStats.series[Series::SERIES_QUEUING_DELAY_MS], stats.queuingDelayMs);
    CopySeries(qosStats.series[Series::SERIES_SEND_BITRATE], stats.sendBitRate);
    CopySeries(qosStats.series[Series::SERIES_RECEIVE_BITRATE], stats.receiveBitRate);
    CopySeries(qosStats.series[Series::SERIES_ESTIMATED_BITRATE], stats.estimatedBitRate);
    stats.lossyRatio = qosStats.lossyRatio;
    stats.congestedRatio = qosStats.congestedRatio;
    // The current values come from the second record; the ratios above come from the aggregate
    // one.
    stats.currentLossRatio = ex.currentLossRatio;
    stats.congested = ex.congested;
    // The shorter of both arrays bounds the loop, so neither is accessed past its end.
    const size_t events = std::min(qosStats.events.size(), stats.events.size());
    for (size_t i = 0; i < events; ++i) {
        const qqos::QoSNetworkEvent& from = qosStats.events[i];
        stats.events[i] = {ToEventKind(from.kind), from.bandwidth, from.period, from.lossRatio};
    }
}

void QRTPGetNetworkMetrics(AggregateNetworkMetricStats& stats, const uint8_t* key, uint32_t keyLength)
{
    // One key serves both queries, so the two records that are merged below concern the same
    // group.
    const qqos::QoSGroupKey groupKey = MakeGroupKey(key, keyLength);
    qqos::AggregateNetworkMetricStats qosStats;
    qqos::QoSGetNetworkMetrics(qosStats, groupKey);
    qqos::NetworkMetricStatsEx ex;
    qqos::QoSGetNetworkMetricsEx(NowMs(), ex, groupKey);
    CopyNetworkMetrics(qosStats, ex, stats);
}

} // namespace qrtp

void SetQRTPExternalTraceSink(qrtp::IExternalTraceSink* sink)
{
    // Stored before the function is installed, so the first trace line finds the new sink. On
    // removal the pointer becomes null first, and a call that still arrives does nothing. The sink
    // is not owned: the caller must keep it alive while a trace call may be using it.
    qrtp::g_externalTraceSink.store(sink);
    set_util_external_trace_sink(sink != nullptr ? qrtp_sink_trace : nullptr);
}

void qrtp_sink_trace(uint32_t level, const char* text, uint32_t length)
{
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // changes the sink in between.
    if (qrtp::IExternalTraceSink* sink = qrtp::g_externalTraceSink.load())
        sink->OnTrace(level, text, length);
}
