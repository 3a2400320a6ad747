/*
 * Once per tick the code reads each registered session's statistics, scores its uplink and
 * downlink, takes the worst score per direction and folds it into a moving average that
 * GetNetworkIndex quantises for callers. Registration drives the timer: the first session starts
 * it and the last one to leave stops it. In a tick the detectors are updated first, then the
 * scores, the overall minimum and the averages, as each step reads what the one before it wrote.
 * Where both locks are needed, m_controlLock is taken before m_lock, and m_lock is released before
 * the timer is touched. Readers use atomics alone and never wait for a tick.
 */
#include "send/network_indicator.h"

#include "base/trace.h"
#include "util/clock.h"
#include "util/config_file.h"

#include <algorithm>
#include <cmath>

namespace qrtp {
namespace {

constexpr const char* kSection = "network_idx";
// The most that loss or RTT can take off a base score while the thresholds are not negative. With
// the lowest base score of 35, an index then stays at 10 or above.
constexpr float kSubtractWeight = 25.0F;

/// 1 - threshold / value when the value exceeds the threshold and 0, else 0.
float Excess(float value, float threshold)
{
    // A value of 400 against a threshold of 200 gives 0.5, and one of 800 gives 0.75, so the
    // result nears 1 without growing past it. The test against 0 prevents a division by zero when
    // the threshold is negative.
    return value > threshold && value > 0 ? 1.0F - threshold / value : 0.0F;
}

// The starting score that the loss pattern alone earns, before ScoreDirection subtracts for the
// amount of loss and the RTT.
int32_t BaseScore(const CLossPatternDectector& detector, uint32_t nowMs)
{
    switch (detector.GetLossPattern()) {
    case CLossPatternDectector::LOSS_NONE: return 50;
    case CLossPatternDectector::LOSS_FIRST:
    case CLossPatternDectector::LOSS_STEADY_LOW: return 45;
    case CLossPatternDectector::LOSS_REPEATED:
        // Repeated loss costs more once its episode has lasted zeroLossIntervalMs. The age is an
        // unsigned difference, so it survives a wrap of the millisecond clock: a start at
        // 4294967291 and a now of 5 give 10 ms.
        return static_cast<int32_t>(nowMs - detector.GetEpisodeStartMs()) < detector.GetConfig().zeroLossIntervalMs
                   ? 40
                   : 35;
    default: return 35;
    }
}

int32_t Rounded(float value)
{
    return static_cast<int32_t>(std::lround(value));
}

} // namespace

CNetworkIndicatorImp& CNetworkIndicatorImp::Instance()
{
    // The language makes this initialisation thread-safe, so threads that race to the first call
    // get the same object.
    static CNetworkIndicatorImp indicator;
    return indicator;
}

// The factor is read once and stays fixed for the life of the object, unlike `update_interval`,
// which every start reads again.
CNetworkIndicatorImp::CNetworkIndicatorImp()
    : m_indexMaFactor(CCmConfigInitFile().GetFloatParam(kSection, "index_ma_factor", kDefaultIndexMaFactor))
{}

// Goes to StopLocked directly, as Stop is virtual and would take m_controlLock a second time.
CNetworkIndicatorImp::~CNetworkIndicatorImp()
{
    const std::scoped_lock control(m_controlLock);
    StopLocked();
}

bool CNetworkIndicatorImp::RegisterSessionClient(IRTCPStatistic* session)
{
    if (session == nullptr) {
        QRTP_ERROR_PLAIN("CNetworkIndicatorImp::RegisterSessionClient, session = nullptr");
        return false;
    }
    const std::scoped_lock control(m_controlLock);
    size_t count = 0;
    {
        const std::scoped_lock lock(m_lock);
        // A second registration leaves the existing record alone, so the detectors keep their
        // history.
        if (m_sessions.contains(session)) {
            QRTP_ERROR_PLAIN(
                "CNetworkIndicatorImp::RegisterSessionClient, Session Client already registered, session = "
                << session);
            return false;
        }
        m_sessions.emplace(session, std::make_shared<IndexPerSession>());
        count = m_sessions.size();
        QRTP_INFO_PLAIN("CNetworkIndicatorImp::RegisterSessionClient, register Session Client, session = " << session);
    }
    // m_lock is free again here because StartLocked cancels the timer, and that waits for a
    // running tick which itself needs m_lock. Only the step from no session to one starts the
    // ticks: after an explicit Stop with sessions still registered, adding another does not
    // restart them.
    if (count == 1)
        StartLocked();
    return true;
}

// A tick holds m_lock for its whole pass over the sessions, so once this returns no tick uses the
// pointer any more and the caller may destroy the session.
bool CNetworkIndicatorImp::UnRegisterSessionClient(IRTCPStatistic* session)
{
    if (session == nullptr) {
        QRTP_ERROR_PLAIN("CNetworkIndicatorImp::UnRegisterSessionClient, session = nullptr");
        return false;
    }
    const std::scoped_lock control(m_controlLock);
    bool empty = false;
    {
        const std::scoped_lock lock(m_lock);
        const auto found = m_sessions.find(session);
        if (found == m_sessions.end()) {
            QRTP_ERROR_PLAIN(
                "CNetworkIndicatorImp::UnRegisterSessionClient, Session Client not found, session = " << session);
            return false;
        }
        m_sessions.erase(found);
        empty = m_sessions.empty();
        QRTP_INFO_PLAIN("CNetworkIndicatorImp::UnRegisterSessionClient, session = " << session);
    }
    // Runs after m_lock is released, for the same reason as the start in RegisterSessionClient.
    // m_controlLock is still held, so no registration can slip in between the emptiness test and
    // the stop.
    if (empty)
        StopLocked();
    return true;
}

// May be called again while running: the timer is then rescheduled with a freshly read interval.
// Without sessions the ticks run but change no index.
Result CNetworkIndicatorImp::Start()
{
    const std::scoped_lock control(m_controlLock);
    return StartLocked();
}

Result CNetworkIndicatorImp::Stop()
{
    const std::scoped_lock control(m_controlLock);
    return StopLocked();
}

Result CNetworkIndicatorImp::StartLocked()
{
    // The thread is fetched only when none is held, so repeated starts are balanced by the single
    // release in StopLocked.
    if (!m_thread)
        m_thread = ACmThreadSingletonFactory::Instance().GetSingletonThread(kThreadName);
    // Drops an earlier schedule, so that a repeated start replaces the timer.
    m_timer.Cancel();
    const int32_t intervalMs = CCmConfigInitFile().GetIntParam(kSection, "update_interval", kDefaultUpdateIntervalMs);
    // The interval is widened to 64 bits before the multiplication, so a long one in microseconds
    // does not overflow 32 bits.
    if (m_thread)
        m_timer.ScheduleInThread(m_thread.get(), this, CCmTimeValue(0, int64_t{intervalMs} * kUsPerMs));
    m_started = true;
    return QRTP_ERR_NOERR;
}

Result CNetworkIndicatorImp::StopLocked()
{
    // First the timer, outside the tick's lock: cancelling waits out a running tick.
    m_timer.Cancel();
    // Must follow the cancel: a tick still running would otherwise write its scores over the reset
    // values.
    ResetIndexes();
    m_started = false;
    // A stop without a held thread skips the release, so the factory gets no more releases than
    // this object made requests.
    if (m_thread) {
        m_thread = nullptr;
        ACmThreadSingletonFactory::Instance().ResleseSingletonThread(kThreadName);
    }
    return QRTP_ERR_NOERR;
}

// The timer, the sessions and their detectors are untouched, so the next tick scores with the full
// loss history but starts a new average.
Result CNetworkIndicatorImp::ResetIndex()
{
    ResetIndexes();
    return QRTP_ERR_NOERR;
}

void CNetworkIndicatorImp::ResetIndexes()
{
    const std::scoped_lock lock(m_lock);
    m_uplinkIdx = kBestIndex;
    m_downlinkIdx = kBestIndex;
    // An average of 0 means that there is none yet: FoldIntoAverage then takes the next index as
    // it is, and GetNetworkIndex answers INDEX_NONE until that tick.
    m_uplinkIdxAvg = 0.0F;
    m_downlinkIdxAvg = 0.0F;
    m_lastLogMs = 0;
    m_logGate = false;
}

float CNetworkIndicatorImp::GetNetworkIdxParam(std::string_view key)
{
    // The detector's keys take their defaults from a default-built Config, so a change there shows
    // up here without an edit.
    const CLossPatternDectector::Config defaults;
    const struct {
        std::string_view key;
        float defaultValue;
    } kParams[] = {
        {"update_interval", kDefaultUpdateIntervalMs},
        {"index_ma_factor", kDefaultIndexMaFactor},
        {"fec_duration", static_cast<float>(defaults.fecDurationMs)},
        {"zero_loss_interval", static_cast<float>(defaults.zeroLossIntervalMs)},
        {"loss_threshold", defaults.lossThreshold},
        {"rtt_threshold", static_cast<float>(defaults.rttThresholdMs)},
        {"qdelay_ma_factor", defaults.qdelayMaFactor},
        {"qdelay_upper", static_cast<float>(defaults.qdelayUpperMs)},
        {"qdelay_lower", static_cast<float>(defaults.qdelayLowerMs)},
    };
    for (const auto& param : kParams) {
        if (param.key == key)
            return CCmConfigInitFile().GetFloatParam(kSection, key, param.defaultValue);
    }
    return 0;
}

CNetworkIndicator::NetworkIndex CNetworkIndicatorImp::ToNetworkIndex(int32_t index)
{
    using Index = CNetworkIndicator::NetworkIndex;
    // Must stay in descending order: the loop returns the first step that the score reaches, so an
    // ascending table would give the lowest step for every score that reaches it.
    constexpr Index kSteps[] = {Index::INDEX_EXCELLENT, Index::INDEX_VERY_GOOD, Index::INDEX_GOOD,    Index::INDEX_FAIR,
                                Index::INDEX_POOR,      Index::INDEX_BAD,       Index::INDEX_VERY_BAD};
    if (index > kBestIndex)
        return Index::INDEX_NONE;
    for (const Index step : kSteps) {
        if (index >= static_cast<int32_t>(step))
            return step;
    }
    return Index::INDEX_NONE;
}

CNetworkIndicator::NetworkIndex CNetworkIndicatorImp::GetNetworkIndex(NetworkDirection direction) const
{
    switch (direction) {
    case CNetworkIndicator::DIRECTION_UPLINK: return ToNetworkIndex(Rounded(m_uplinkIdxAvg.load()));
    case CNetworkIndicator::DIRECTION_DOWNLINK: return ToNetworkIndex(Rounded(m_downlinkIdxAvg.load()));
    case CNetworkIndicator::DIRECTION_BOTH:
        // Each average is rounded first and the halving truncates: 45 and 40 give 42. The two
        // loads are separate, so they may come from different ticks.
        return ToNetworkIndex((Rounded(m_uplinkIdxAvg.load()) + Rounded(m_downlinkIdxAvg.load())) / 2);
    }
    return CNetworkIndicator::INDEX_NONE;
}

void CNetworkIndicatorImp::OnTimer(CCmTimerWrapperID* timer)
{
    if (timer != &m_timer)
        return;
    OnTick(NowMs());
}

void CNetworkIndicatorImp::OnTick(uint32_t nowMs)
{
    const std::scoped_lock lock(m_lock);
    // The log gate runs on the real clock and not on `nowMs`, so a caller that passes its own tick
    // time does not alter the logging rate.
    const uint32_t logNowMs = NowMs();
    m_logGate = logNowMs - m_lastLogMs >= kLogIntervalMs;
    if (m_logGate)
        m_lastLogMs = logNowMs;
    for (auto& [session, record] : m_sessions)
        UpdateNetworkIndex(session, *record, nowMs);
    // Without this return, CalcOverallNetworkIndex would report the best score for no sessions at
    // all and the average would absorb it.
    if (m_sessions.empty())
        return;
    CalcOverallNetworkIndex();
    UpdateAvgNetworkIndex();
}

// Runs under the m_lock that OnTick holds, including the call into the session.
void CNetworkIndicatorImp::UpdateNetworkIndex(IRTCPStatistic* session, IndexPerSession& record, uint32_t nowMs)
{
    RTPSessionStats stats;
    if (session->GetSessionStats(stats) != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN("CNetworkIndicatorImp::UpdateNetworkIndex: get rtp session stats error" << QRTP_THIS);
        // Discards whatever a failed call may have filled in. The detectors are still updated with
        // these blank statistics, so their time moves on.
        stats = RTPSessionStats{};
    }
    // The send side's RTT serves both directions; only the loss ratio differs between them.
    const auto rttMs = static_cast<int32_t>(stats.send.networkRttMs);
    const float downlinkLoss = stats.recv.networkLossRatio;
    const float uplinkLoss = stats.send.networkLossRatio;
    // Both detectors are updated before scoring, because BaseScore reads the pattern that Update
    // leaves behind.
    record.downlink.detector.Update(nowMs, rttMs, downlinkLoss);
    record.uplink.detector.Update(nowMs, rttMs, uplinkLoss);
    record.downlink.networkIndex = ScoreDirection(record.downlink, rttMs, downlinkLoss, nowMs);
    record.uplink.networkIndex = ScoreDirection(record.uplink, rttMs, uplinkLoss, nowMs);
    if (!m_logGate)
        return;
    QRTP_VERBOSE_PLAIN("CNetworkIndicatorImp::UpdateNetworkIndex, sessionClient = "
                       << session
                       << ", direction = downlink, loss_pattern = " << record.downlink.detector.GetLossPattern()
                       << ", network_idx = " << record.downlink.networkIndex << ", rtt = " << rttMs
                       << " , lossrate = " << downlinkLoss);
    QRTP_VERBOSE_PLAIN("CNetworkIndicatorImp::UpdateNetworkIndex, sessionClient = "
                       << session << ", direction = uplink, loss_pattern = " << record.uplink.detector.GetLossPattern()
                       << ", network_idx = " << record.uplink.networkIndex << ", rtt = " << rttMs
                       << " , lossrate = " << uplinkLoss);
}

int32_t CNetworkIndicatorImp::ScoreDirection(DirectionIndex& direction, int32_t rttMs, float lossRatio,
                                             uint32_t nowMs) const
{
    const CLossPatternDectector::Config& config = direction.detector.GetConfig();
    const int32_t baseScore = BaseScore(direction.detector, nowMs);
    const float lossExcess = Excess(lossRatio, config.lossThreshold);
    const float rttExcess = Excess(static_cast<float>(rttMs), static_cast<float>(config.rttThresholdMs));
    // The worse of loss and RTT counts, not their sum, and the cast drops the fraction. With a
    // base of 45, a loss of 0.04 against a threshold of 0.02 and an RTT below its threshold, the
    // excess is 0.5, 12.5 becomes 12 and the index is 33.
    const auto subtractScore = static_cast<int32_t>(kSubtractWeight * std::max(lossExcess, rttExcess));
    const int32_t index = baseScore - subtractScore;
    QRTP_VERBOSE_PLAIN("CNetworkIndicatorImp::UpdateNetworkIndex, network_idx = "
                       << index << ", baseScore = " << baseScore << ", substractScore = " << subtractScore
                       << ", rtt = " << rttMs << ", lossratio = " << lossRatio);
    return index;
}

void CNetworkIndicatorImp::CalcOverallNetworkIndex()
{
    // Starting from the best score makes the loop a plain minimum. The directions are independent,
    // so the worst uplink and the worst downlink may belong to different sessions.
    int32_t uplink = kBestIndex;
    int32_t downlink = kBestIndex;
    for (const auto& [session, record] : m_sessions) {
        if (!record)
            continue;
        uplink = std::min(uplink, record->uplink.networkIndex);
        downlink = std::min(downlink, record->downlink.networkIndex);
    }
    m_uplinkIdx = uplink;
    m_downlinkIdx = downlink;
    QRTP_VERBOSE_PLAIN(
        "CNetworkIndicatorImp::CalcOverallNetworkIndex, m_uplinkIdx = " << uplink << ", m_downlinkIdx = " << downlink);
}

// The lower of index and average gets the weight `factor`, so the average drops fast and recovers
// slowly. With 0.8, an average of 50 and an index of 30 give 0.2 * 50 + 0.8 * 30 = 34; an average
// of 30 and an index of 50 also give 34.
float CNetworkIndicatorImp::FoldIntoAverage(int32_t index, float average) const
{
    const float factor = m_indexMaFactor;
    const auto value = static_cast<float>(index);
    // No average yet, as after a reset: the index seeds it, so that the first result is not pulled
    // towards 0.
    if (Rounded(average) == 0)
        return value;
    if (value > average) {
        QRTP_VERBOSE_PLAIN("UpdateAvgNetworkIndex, avgIdx major(smaller), idx = " << index << " avgIdx = " << average
                                                                                  << " factor = " << factor);
        return (1 - factor) * value + factor * average;
    }
    QRTP_VERBOSE_PLAIN("UpdateAvgNetworkIndex, idx major(smaller), idx = " << index << " avgIdx = " << average
                                                                           << " factor = " << factor);
    return (1 - factor) * average + factor * value;
}

void CNetworkIndicatorImp::UpdateAvgNetworkIndex()
{
    QRTP_VERBOSE_PLAIN("CNetworkIndicatorImp::UpdateAvgNetworkIndex, m_uplinkIdxAvg = "
                       << m_uplinkIdxAvg.load() << ", m_downlinkIdxAvg = " << m_downlinkIdxAvg.load());
    // Reading, folding and storing are separate steps on the atomic, so this relies on OnTick's
    // m_lock to keep a reset from falling between them.
    m_uplinkIdxAvg = FoldIntoAverage(m_uplinkIdx, m_uplinkIdxAvg);
    m_downlinkIdxAvg = FoldIntoAverage(m_downlinkIdx, m_downlinkIdxAvg);
    QRTP_VERBOSE_PLAIN("CNetworkIndicatorImp::UpdateAvgNetworkIndex, m_uplinkIdxAvg = "
                       << m_uplinkIdxAvg.load() << ", m_uplinkIdx = " << m_uplinkIdx.load() << ", m_downlinkIdxAvg = "
                       << m_downlinkIdxAvg.load() << ", m_downlinkIdx = " << m_downlinkIdx.load());
}

// A first call from here builds the indicator and so fixes `index_ma_factor`; a host must name its
// configuration file before asking.
CNetworkIndicator::NetworkIndex CNetworkIndicator::GetNetworkIndex(NetworkDirection direction)
{
    return CNetworkIndicatorImp::Instance().GetNetworkIndex(direction);
}

} // namespace qrtp
