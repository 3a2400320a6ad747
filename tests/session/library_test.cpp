/*
 * Tests the calls that serve the whole library rather than one session: initialisation, options,
 * network metrics and the external trace sink. Initialisation runs against a fake SRTP initialiser
 * steered by two globals, and once against the real library instance. Options go in through the
 * public setter and are checked either through the getter or in the bytes that the QoS layer kept.
 * Metrics are filled in by hand as QoS structures, copied, and compared place by place. Log hooks,
 * kept options and the trace sink outlive a single test, so tests clear the hooks and the sink
 * when they are done.
 */
#include "qos/qos_library.h"
#include "qos_options.h"
#include "qrtp/library.h"
#include "qrtp/network_metrics.h"
#include "resilience/log.h"
#include "session/library_init.h"
#include "support/trace_capture.h"

#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace qrtp {
namespace {

using test::CTraceCapture;

// Counts calls that fail as well as those that succeed.
int g_srtpInitCalls = 0;
// How many of the next calls are to fail. The fake lowers it on each call: from 1, the first call
// returns 1 and leaves 0, the second returns 0 and leaves -1. Zero and below mean success.
int g_srtpInitFailures = 0;

int FakeSrtpInit()
{
    ++g_srtpInitCalls;
    return g_srtpInitFailures-- > 0 ? 1 : 0;
}

// Of three Init calls, two reach the fake: the one that fails and the one that succeeds. The third
// succeeds without calling it. The "before" line is traced on each call, hence two with false and
// one with true.
TEST(LibraryInit, RetriesSrtpAfterAFailureAndInitialisesItOnce)
{
    const CTraceCapture trace;
    // The globals keep their values between tests, so they are set before the first Init.
    g_srtpInitCalls = 0;
    g_srtpInitFailures = 1;
    CLibraryInit init(FakeSrtpInit);

    EXPECT_EQ(init.Init(), QRTP_ERR_SRTP_INIT_FAILED);
    EXPECT_FALSE(init.IsSrtpInitialized());
    EXPECT_TRUE(trace.Contains(kTraceError, "QRTPInit: Failed to init srtp lib, err: 1"));
    EXPECT_EQ(init.Init(), QRTP_ERR_NOERR);
    EXPECT_EQ(init.Init(), QRTP_ERR_NOERR);

    EXPECT_EQ(g_srtpInitCalls, 2);
    EXPECT_TRUE(init.IsSrtpInitialized());
    EXPECT_EQ(trace.Count("QRTPInit, srtp already initialized before: false"), 2U);
    EXPECT_EQ(trace.Count("QRTPInit, srtp already initialized before: true"), 1U);
}

TEST(LibraryInit, RoutesTheResilienceLogIntoTheTraceWithItsLevelsReversed)
{
    // The mask lets errors and warnings through and holds back info, which is what the third log
    // line relies on.
    const CTraceCapture trace(kTraceWarning);
    CLibraryInit init(FakeSrtpInit);
    // Has to come before the log lines, because Init is what connects the resilience log to the
    // trace.
    init.Init();

    ROVA_LOG(Error, "an error " << 7);
    ROVA_LOG(Warning, "a warning");
    ROVA_LOG(Info, "not written at this mask");

    EXPECT_TRUE(trace.Contains(kTraceError, "an error 7"));
    EXPECT_TRUE(trace.Contains(kTraceWarning, "a warning"));
    EXPECT_FALSE(trace.Contains("not written"));
    EXPECT_EQ(trace.Lines("an error").front().module, "Rova");
    // Levels outside the known range, above or below, count as disabled.
    EXPECT_FALSE(RovaLogLevelEnabled(5));
    EXPECT_FALSE(RovaLogLevelEnabled(-1));
    // The hooks are global and would otherwise stay in place for the tests that run next.
    rova::SetLogHooks(nullptr, nullptr);
}

TEST(LibraryInit, TheLibraryInitialisesSrtpOnceAndAnswersAgain)
{
    EXPECT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    EXPECT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    EXPECT_TRUE(CLibraryInit::Instance().IsSrtpInitialized());
    EXPECT_EQ(QRTPUninit(), QRTP_ERR_NOERR);
    rova::SetLogHooks(nullptr, nullptr);
}

TEST(LibraryOptions, SetChecksValueAndSizeByOption)
{
    const CTraceCapture trace(kTraceWarning);
    // Sixteen bytes cover the largest size in the table, so no row claims more than the buffer
    // holds.
    const std::array<uint8_t, 16> bytes{1, 2, 3, 4};
    struct Case {
        QRTPOption option;
        const void* value;
        uint32_t size;
        Result expected;
    };
    // Rows cover a fitting size, a wrong size, a null value, an empty value and unknown options.
    // The number in an enumerator's name is not its value: QRTP_OPTION_QOS_10 is accepted, while
    // the raw value 10 is not supported.
    const Case cases[] = {
        {QRTP_OPTION_QOS_1, bytes.data(), 4, QRTP_ERR_NOERR},
        {QRTP_OPTION_QOS_1, bytes.data(), 8, QRTP_ERR_INVALID_PARAM},
        {QRTP_OPTION_QOS_1, nullptr, 4, QRTP_ERR_INVALID_PARAM},
        {QRTP_OPTION_QOS_3, bytes.data(), 1, QRTP_ERR_NOERR},
        {QRTP_OPTION_QOS_3, bytes.data(), 0, QRTP_ERR_INVALID_PARAM},
        {QRTP_OPTION_QOS_10, bytes.data(), 1, QRTP_ERR_NOERR},
        {QRTP_OPTION_QOS_12, bytes.data(), 16, QRTP_ERR_NOERR},
        {QRTP_OPTION_QOS_13, bytes.data(), 4, QRTP_ERR_INVALID_PARAM},
        {static_cast<QRTPOption>(5), bytes.data(), 4, QRTP_ERR_NOT_SUPPORTED},
        {static_cast<QRTPOption>(10), bytes.data(), 4, QRTP_ERR_NOT_SUPPORTED},
        {static_cast<QRTPOption>(15), bytes.data(), 4, QRTP_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRTPSetOption(c.option, c.value, c.size), c.expected) << "option " << c.option << " size " << c.size;
    EXPECT_TRUE(trace.Contains(kTraceWarning, "QRTPSetOption(): Unmatched opt = 10"));
}

TEST(LibraryOptions, ReadsBackWhatWasSetAndRefusesTheRest)
{
    const uint32_t written = 0x01020304;
    ASSERT_EQ(QRTPSetOption(QRTP_OPTION_QOS_2, &written, sizeof written), QRTP_ERR_NOERR);
    uint32_t read = 0;
    uint32_t size = sizeof read;
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_2, &read, &size), QRTP_ERR_NOERR);
    EXPECT_EQ(read, written);

    // The size must match the option exactly: 8 is refused for a four-byte value. It is then set
    // back to 4, so that the next refusal can come from the null pointer alone.
    size = 8;
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_2, &read, &size), QRTP_ERR_INVALID_PARAM);
    size = 4;
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_2, nullptr, &size), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_4, &read, &size), QRTP_ERR_NOT_SUPPORTED);
}

TEST(LibraryOptions, GivesBackTheSizeOfWhatItRead)
{
    const std::array<uint8_t, 3> written{7, 8, 9};
    ASSERT_EQ(QRTPSetOption(QRTP_OPTION_QOS_3, written.data(), written.size()), QRTP_ERR_NOERR);
    std::array<uint8_t, 16> read{};
    // A non-zero fill shows what the call writes: read[3] ends as 0, so the byte after the three
    // that were stored is cleared and not left at 0xEE.
    read.fill(0xEE);
    // Goes in as the room in the buffer, 16, and comes back as the number of bytes stored, 3.
    uint32_t size = read.size();
    EXPECT_EQ(QRTPGetOption(QRTP_OPTION_QOS_3, read.data(), &size), QRTP_ERR_NOERR);
    EXPECT_EQ(size, 3U);
    EXPECT_EQ(read[0], 7);
    EXPECT_EQ(read[2], 9);
    EXPECT_EQ(read[3], 0);
}

TEST(LibraryOptions, FloatPairsAreCutTowardZeroAndHeldInRange)
{
    // The fraction is dropped, not rounded: 2.9 gives 2 and -2.9 gives -2. Converting a float
    // outside the target's range, or NaN, is undefined in C++, so those inputs need answers of
    // their own: the nearest limit, and 0 for NaN.
    EXPECT_EQ(SaturatingInt16(2.9F), 2);
    EXPECT_EQ(SaturatingInt16(-2.9F), -2);
    EXPECT_EQ(SaturatingInt16(1e9F), INT16_MAX);
    EXPECT_EQ(SaturatingInt16(-1e9F), INT16_MIN);
    EXPECT_EQ(SaturatingInt16(NAN), 0);
    const std::array<float, 2> pair{2.9F, -2.9F};
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_7, pair.data(), sizeof pair), QRTP_ERR_NOERR);
    // Eight bytes of floats go in and four bytes of integers are kept.
    const std::vector<uint8_t> kept = qqos::QoSGetKeptOption(7);
    ASSERT_EQ(kept.size(), 4U) << "two 16-bit integers";
    std::array<int16_t, 2> integers{};
    std::memcpy(integers.data(), kept.data(), kept.size());
    EXPECT_EQ(integers[0], 2);
    EXPECT_EQ(integers[1], -2);
}

TEST(LibraryOptions, PassesTheTwo16BitValuesOfOption9InTheirOrder)
{
    // Two different values reveal a swap, and 0xABCD lies above INT16_MAX, so passing it through a
    // signed limit would change it.
    const std::array<uint16_t, 2> pair{0x1234, 0xABCD};
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_8, pair.data(), sizeof pair), QRTP_ERR_NOERR);
    const std::vector<uint8_t> kept = qqos::QoSGetKeptOption(8);
    ASSERT_EQ(kept.size(), 4U);
    std::array<uint16_t, 2> passed{};
    std::memcpy(passed.data(), kept.data(), kept.size());
    EXPECT_EQ(passed, pair);
    // Two bytes are half a pair, and that is refused.
    EXPECT_EQ(QRTPSetOption(QRTP_OPTION_QOS_8, pair.data(), 2), QRTP_ERR_INVALID_PARAM);
}

TEST(LibraryMetrics, AnUnknownGroupGivesEmptyMetricsAndLeavesFurtherEventsAlone)
{
    AggregateNetworkMetricStats stats;
    // Non-zero values beforehand tell clearing from leaving alone: the quantiles must turn to 0,
    // while the event keeps its 1234.
    stats.rttMs.quantiles.fill(9);
    stats.events[0].bandwidth = 1234;
    std::array<uint8_t, 300> key{};
    key.fill(0xAB);
    QRTPGetNetworkMetrics(stats, key.data(), key.size());
    EXPECT_EQ(stats.rttMs.quantiles[0], 0);
    EXPECT_EQ(stats.rttMs.quantiles[20], 0);
    EXPECT_EQ(stats.events[0].bandwidth, 1234U);
    // A null key with a length has no result to compare; the call just has to return.
    QRTPGetNetworkMetrics(stats, nullptr, 5);
}

/// A QoS series of `count` values that tell the series and the place apart: 100 x series + place.
qqos::QoSMetricSeries NumberedSeries(size_t series, size_t count)
{
    qqos::QoSMetricSeries numbered;
    for (size_t place = 1; place <= count; ++place)
        numbered.values.push_back(static_cast<double>(100 * series + place));
    // Period and mean depend on the series too: series 2 gets {1002, 2002} and 2.5.
    numbered.period = {1000 + series, 2000 + series};
    numbered.mean = 0.5 + static_cast<double>(series);
    return numbered;
}

// The lengths cover a short series, an exact one, one that is too long, an empty one, a single
// value and one value short of full.
TEST(LibraryMetrics, CopiesEachSeriesIntoItsPlaceCutOrFilledTo21Values)
{
    qqos::AggregateNetworkMetricStats qos;
    // The QoS layer's order: rtt, loss, queuing delay, send, receive and estimated rate.
    const size_t counts[] = {5, 21, 25, 0, 1, 20};
    for (size_t series = 0; series < std::size(counts); ++series)
        qos.series.at(series) = NumberedSeries(series, counts[series]);
    qos.lossyRatio = 0.25F;
    qos.congestedRatio = 0.75F;
    const qqos::NetworkMetricStatsEx ex{0.125F, true};

    AggregateNetworkMetricStats stats;
    // These two series get 5 and 0 values, so the 9s show whether the places left over are really
    // overwritten with 0.
    for (NetworkMetricSeries* series : {&stats.rttMs, &stats.sendBitRate})
        series->quantiles.fill(9);
    CopyNetworkMetrics(qos, ex, stats);

    // Listed in the order of `counts`, so one index serves the source and the target.
    const NetworkMetricSeries* mapped[] = {&stats.rttMs,       &stats.lossRatio,      &stats.queuingDelayMs,
                                           &stats.sendBitRate, &stats.receiveBitRate, &stats.estimatedBitRate};
    for (size_t series = 0; series < std::size(mapped); ++series) {
        const NetworkMetricSeries& to = *mapped[series];
        for (size_t place = 1; place <= to.quantiles.size(); ++place) {
            // Series 2 ends with 221 in place 21, and its values 222 to 225 are cut. Series 0 has
            // 5 in place 5 and 0 from place 6 on.
            const double expected = place <= counts[series] ? static_cast<double>(100 * series + place) : 0.0;
            EXPECT_EQ(to.quantiles[place - 1], expected) << "series " << series << ", place " << place;
        }
        EXPECT_EQ(to.period, (qqos::MetricPeriod{1000 + series, 2000 + series})) << "series " << series;
        EXPECT_EQ(to.mean, 0.5 + static_cast<double>(series)) << "series " << series;
    }
    EXPECT_EQ(stats.lossyRatio, 0.25F);
    EXPECT_EQ(stats.congestedRatio, 0.75F);
    EXPECT_EQ(stats.currentLossRatio, 0.125F);
    EXPECT_TRUE(stats.congested);
}

TEST(LibraryMetrics, CopiesTheFirstTenEventsAndNamesAnUnknownKindOther)
{
    // 0, 1 and 2 have kinds of their own; the values from 3 up to the largest stand for unknown
    // ones.
    const uint32_t kinds[] = {0, 1, 2, 3, 4, 0xFFFFFFFF};
    const NetworkEventKind expected[] = {NETWORK_EVENT_HOLD,  NETWORK_EVENT_UP,    NETWORK_EVENT_DOWN,
                                         NETWORK_EVENT_OTHER, NETWORK_EVENT_OTHER, NETWORK_EVENT_OTHER};
    qqos::AggregateNetworkMetricStats qos;
    for (uint32_t i = 0; i < std::size(kinds); ++i)
        qos.events.push_back({kinds[i], 1000 + i, {10 + i, 20 + i}, 0.5 * i});

    AggregateNetworkMetricStats stats;
    // Index 6 is the first place after the six copied events, so this entry must survive the first
    // copy.
    stats.events[6] = {NETWORK_EVENT_UP, 4321, {1, 2}, 0.25};
    CopyNetworkMetrics(qos, {}, stats);
    for (uint32_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(stats.events[i].kind, expected[i]) << "event " << i;
        EXPECT_EQ(stats.events[i].bandwidth, 1000 + i) << "event " << i;
        EXPECT_EQ(stats.events[i].period, (qqos::MetricPeriod{10 + i, 20 + i})) << "event " << i;
        EXPECT_EQ(stats.events[i].lossRatio, 0.5 * i) << "event " << i;
    }
    EXPECT_EQ(stats.events[6].bandwidth, 4321U) << "beyond the QoS layer's events";
    EXPECT_EQ(stats.events[6].kind, NETWORK_EVENT_UP);

    // Grows the list to 12, two more than are copied. Each added bandwidth is 5000 plus the
    // event's index, so index 9, the last one copied, reads 5009.
    while (qos.events.size() < 12)
        qos.events.push_back({1, 5000 + static_cast<uint32_t>(qos.events.size()), {}, 0});
    CopyNetworkMetrics(qos, {}, stats);
    EXPECT_EQ(stats.events[9].bandwidth, 5009U);
}

// Keeps the last line only. The text is copied by its length, so it needs no terminator and the
// pointer is not used after the call.
class CSink final : public IExternalTraceSink {
public:
    void OnTrace(uint32_t level, const char* text, uint32_t length) override
    {
        lastLevel = level;
        lastText.assign(text, length);
    }
    uint32_t lastLevel = 0;
    std::string lastText;
};

TEST(LibraryTrace, TheExternalSinkGetsEachLineUntilItIsRemoved)
{
    CSink sink;
    // QRTPUninit traces at info level, so the mask has to let info through.
    set_external_trace_mask(kTraceInfo);
    SetQRTPExternalTraceSink(&sink);
    QRTPUninit();
    EXPECT_EQ(sink.lastLevel, uint32_t{kTraceInfo});
    EXPECT_NE(sink.lastText.find("QRTPUninit"), std::string::npos);

    // The sink is a local object and must be removed before it goes out of scope, or later traces
    // would call a dead object.
    SetQRTPExternalTraceSink(nullptr);
    sink.lastText.clear();
    QRTPUninit();
    qrtp_sink_trace(0, "x", 1);
    EXPECT_TRUE(sink.lastText.empty());
}

} // namespace
} // namespace qrtp
