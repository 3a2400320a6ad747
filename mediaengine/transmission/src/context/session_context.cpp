/*
 * Joins the parts of one RTP session behind a single object: an inbound and an outbound
 * configuration, a crypto suite, a stream monitor and one stream map per direction. Most calls are
 * passed on to the part that keeps the value, while the session itself holds a few RTX and FEC
 * switches, its tag and the simulcast references. Stream look-ups take a weak reference from a map
 * and lock it only after the map's mutex is free. What they return keeps the stream alive until
 * the caller drops it.
 */
#include "context/session_context.h"

#include "base/trace.h"
#include "context/bandwidth_shares.h"
#include "context/qos_shares.h"
#include "context/session_tag.h"
#include "packet/rtp_extension_manager.h"
#include "rtcp/stats/stream_monitor.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"

#include <array>
#include <utility>

namespace qrtp {

namespace {

constexpr const char* kClassName = "CRTPSessionContext";

/// Any of these turns on the elimination of duplicate retransmissions; they are read in this order.
constexpr std::array kRtxDuplicateEliminationToggles{
    qmeStore::QmeFeatureToggleID::RtxDuplicateElimination,
    qmeStore::QmeFeatureToggleID::RtxDuplicateEliminationAlt1,
    qmeStore::QmeFeatureToggleID::RtxDuplicateEliminationAlt2,
};

std::string TagOfNow(uint32_t sessionType)
{
    return MakeSessionTag(sessionType, std::time(nullptr));
}

/// Calls `visit` with every live stream of the snapshot, locked outside the map's mutex.
template <class Visit>
void ForEachLive(const CRTPStreamMap& map, Visit visit)
{
    // The snapshot lets `visit` call into streams, and even drop the last reference to one, while
    // the map's mutex is free. Entries whose stream is gone are skipped: of three entries with one
    // expired, `visit` runs twice.
    std::vector<CRTPStreamMap::StreamRef> streams;
    map.GetStreams(streams);
    for (const CRTPStreamMap::StreamRef& ref : streams) {
        if (std::shared_ptr<ISessionStream> stream = ref.lock())
            visit(std::move(stream));
    }
}

/// The stream's statistics by a handle that also keeps the stream alive, so that its last reference goes where the
/// holder lets go of the handle, outside the holder's locks, and never inside a look-up here.
template <class Stats>
std::shared_ptr<Stats> HandleOf(std::shared_ptr<Stats> stats, std::shared_ptr<ISessionStream> stream)
{
    // Without statistics there is nothing to hand out, so the stream is not kept either.
    if (!stats)
        return nullptr;
    // Read in a statement of its own because the capture below moves `stats` away, and the order
    // in which the constructor's arguments are evaluated is not fixed.
    Stats* const raw = stats.get();
    // The deleter ignores the pointer it is given, since ownership sits in its two captures. It
    // lets go of the statistics first and the stream second, and it is mutable because resetting a
    // capture changes it.
    return std::shared_ptr<Stats>(raw, [stats = std::move(stats), stream = std::move(stream)](Stats*) mutable {
        stats.reset();
        stream.reset();
    });
}

} // namespace

// Members are initialised in the order the class declares them, not the order listed here, so
// m_tag has to be declared ahead of the parts that are built from it. m_videoUnitPools receives
// `this` while the session is still under construction.
CRTPSessionContext::CRTPSessionContext(uint32_t sessionType, uint32_t configId)
    : m_sessionType(static_cast<QRTPSessionType>(sessionType)),
      m_configId(configId),
      m_tag(TagOfNow(sessionType)),
      m_inboundConfig(std::make_unique<CInboundConfig>(sessionType, m_tag)),
      m_outboundConfig(std::make_unique<COutboundConfig>(sessionType, m_tag)),
      m_cryptoSuite(std::make_shared<CCryptoSuite>(m_tag)),
      m_streamMonitor(std::make_shared<CStreamMonitor>(m_tag)),
      m_videoUnitPools(this),
      m_builtinExtManager(std::make_shared<CBuiltinRTPHeaderExtManager>()),
      m_configHelper(configId)
{
    SetObjectKey(kClassName, m_tag);
    // Read in the body, when m_configHelper is certain to be ready. The constructor stores the
    // result, so later users of the field do not go through the toggles again.
    m_rtxDuplicateEliminationThresholdMs = ReadRtxDuplicateEliminationThreshold();
}

CRTPSessionContext::~CRTPSessionContext() = default;

// Returns a copy made under the lock, so the caller's string stays valid when RebuildTag replaces
// the member.
std::string CRTPSessionContext::GetTag() const
{
    const std::scoped_lock lock(m_tagMutex);
    return m_tag;
}

void CRTPSessionContext::RebuildTag()
{
    // Built before the lock is taken, so the mutex covers only the move. Just m_tag changes here;
    // the object key set in the constructor is not set again.
    std::string tag = TagOfNow(m_sessionType);
    const std::scoped_lock lock(m_tagMutex);
    m_tag = std::move(tag);
}

// The reference is weak, so the session does not keep the responser alive. m_tagMutex guards both
// simulcast references as well as the tag.
void CRTPSessionContext::SetSimulcastResponser(const std::weak_ptr<CSimulcastResponser>& responser)
{
    const std::scoped_lock lock(m_tagMutex);
    m_simulcastResponser = responser;
}

// Hands out a copy of the weak reference; the caller has to lock it and allow for an empty result,
// either because none was set or because the responser is gone.
std::weak_ptr<CSimulcastResponser> CRTPSessionContext::GetSimulcastResponser() const
{
    const std::scoped_lock lock(m_tagMutex);
    return m_simulcastResponser;
}

void CRTPSessionContext::SetSimulcastRequester(const std::weak_ptr<CSimulcastRequester>& requester)
{
    const std::scoped_lock lock(m_tagMutex);
    m_simulcastRequester = requester;
}

std::weak_ptr<CSimulcastRequester> CRTPSessionContext::GetSimulcastRequester() const
{
    const std::scoped_lock lock(m_tagMutex);
    return m_simulcastRequester;
}

Result CRTPSessionContext::SetOutboundSecurityConfiguration(const CryptoConfiguration& configuration)
{
    // The suite must accept the configuration before the SRTP flag follows it. On an error the
    // flag keeps its former value, so it does not announce a suite that was refused.
    if (const Result result = m_cryptoSuite->SetOutboundSecurityConfiguration(configuration); result != QRTP_ERR_NOERR)
        return result;
    m_outboundConfig->EnableSRTP(configuration.suiteType != CRYPTO_SUITE_NONE);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::SetInboundSecurityConfiguration(const CryptoConfiguration& configuration)
{
    if (const Result result = m_cryptoSuite->SetInboundCryptoConfiguration(configuration); result != QRTP_ERR_NOERR)
        return result;
    // CRYPTO_SUITE_NONE is a valid way to switch SRTP off for this direction: once the crypto
    // suite accepts it, the flag becomes false. The outbound flag is not touched.
    m_inboundConfig->EnableSRTP(configuration.suiteType != CRYPTO_SUITE_NONE);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::GetSecurityConfiguration(SecurityState& state) const
{
    // One protected direction is enough: inbound on and outbound off still reports true.
    // SrtpEnabled, by contrast, looks at the outbound side alone.
    state.srtpEnabled = m_inboundConfig->IsSRTPEnabled() || m_outboundConfig->IsSRTPEnabled();
    state.failures = m_cryptoSuite->GetStatistics()->Snapshot();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::EnableFECForRTX(bool enabled)
{
    // The session type is tested before the value, so a session that is not audio gets
    // QRTP_ERR_NOT_SUPPORTED even when it asks to disable the feature. An audio session that
    // repeats the current value succeeds without a log line.
    if (!IsAudioSession(m_sessionType))
        return QRTP_ERR_NOT_SUPPORTED;
    if (m_fecForRtx == enabled)
        return QRTP_ERR_NOERR;
    QRTP_INFO("CRTPSessionContext::EnableFECForRTX: enabled = " << static_cast<uint32_t>(enabled));
    m_fecForRtx = enabled;
    return QRTP_ERR_NOERR;
}

void CRTPSessionContext::SetDynamicFecModeWithRTX(uint32_t mode)
{
    QRTP_INFO("SetDynamicFecModeWithRTX: mode = " << mode);
    m_dynamicFecModeWithRtx = mode;
}

Result CRTPSessionContext::EnableRTXForFEC(bool enabled)
{
    // exchange stores the new value and returns the former one in a single step, so the log line
    // appears only when the setting really changed.
    if (m_rtxForFec.exchange(enabled) != enabled)
        QRTP_INFO("CRTPSessionContext::EnableRTXForFEC: enabled = " << static_cast<uint32_t>(enabled));
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::EnableRTXForHfpsShare(bool enabled)
{
    if (m_rtxForHfpsShare.exchange(enabled) != enabled)
        QRTP_INFO("CRTPSessionContext::EnableRTXForHfpsShare: enabled = " << static_cast<uint32_t>(enabled));
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::EnableRTXLongDelayTolerantOptmization(bool enabled)
{
    QRTP_INFO(
        "CRTPSessionContext::EnableRTXLongDelayTolerantOptmization: enabled = " << static_cast<uint32_t>(enabled));
    m_rtxLongDelayTolerant = enabled;
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::SetFeatureToggles(const char* featureToggles)
{
    if (featureToggles != nullptr)
        QRTP_DETAIL("CRTPSessionContext::SetFeatureToggles: featureToggles = " << featureToggles);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionContext::EnableSorvikSCR(bool enabled)
{
    QRTP_INFO("CRTPSessionContext::EnableSorvikSCR: enabled = " << static_cast<uint32_t>(enabled));
    m_sorvikScr = enabled;
    return QRTP_ERR_NOERR;
}

bool CRTPSessionContext::IsRtxDuplicateEliminationToggleOn() const
{
    for (const qmeStore::QmeFeatureToggleID toggle : kRtxDuplicateEliminationToggles) {
        const ConfigData value = m_configHelper.GetFeatureToggle(toggle);
        // A toggle that is invalid or off does not end the search. With the first one unset, the
        // second false and the third true, the answer is true.
        if (value.IsValid() && value.ToBool())
            return true;
    }
    return false;
}

// Zero stands for elimination being off, and it comes back when no toggle is on as well as when
// the configured threshold is zero or negative. With a toggle on, a configured 300 gives 300, a
// missing value gives the default, and -1 gives 0 instead of 4294967295.
uint32_t CRTPSessionContext::ReadRtxDuplicateEliminationThreshold() const
{
    if (!IsRtxDuplicateEliminationToggleOn())
        return 0;
    const int32_t thresholdMs =
        m_configHelper.GetQmeConfig(qmeStore::kRtxDuplicateEliminationThreshold, qmeStore::QmeConfigGroup::Resilience)
            .ToIntOrDefault(kDefaultRtxDuplicateEliminationThresholdMs);
    // A negative threshold would read as an enormous one.
    return thresholdMs > 0 ? static_cast<uint32_t>(thresholdMs) : 0;
}

bool CRTPSessionContext::IsPacketLossRecordEnabled() const
{
    return m_streamMonitor->GetRecordEnabled();
}

uint32_t CRTPSessionContext::GetPacketLossRecordLimit() const
{
    return m_streamMonitor->GetRecordLimits().maximumBytes;
}

// The reference points into the inbound configuration that this session owns, so it must not be
// kept beyond the session.
const CRTPHeaderExtManager& CRTPSessionContext::GetInboundExtensions() const
{
    return m_inboundConfig->GetHeaderExtManager();
}

bool CRTPSessionContext::IsTransportWideForAllMedia() const
{
    return m_builtinExtManager->IsTransportWide();
}

// Like the other plain forwards to the outbound configuration, this takes no lock here; any
// synchronisation is up to the configuration.
uint32_t CRTPSessionContext::GetSessionBandwidth() const
{
    return m_outboundConfig->GetSessionBandwidth();
}

void CRTPSessionContext::SetRtxCacheTimeMs(uint32_t ms)
{
    m_outboundConfig->SetRtxCacheTimeMs(ms);
}

void CRTPSessionContext::SetRtxRoundTripMs(uint32_t ms)
{
    m_outboundConfig->SetRtxRoundTripMs(ms);
}

uint32_t CRTPSessionContext::GetFecPacketOverhead() const
{
    return m_outboundConfig->GetFecPacketOverhead();
}

uint32_t CRTPSessionContext::GetRtxRoundTripMs() const
{
    return m_outboundConfig->GetRtxRoundTripMs();
}

uint32_t CRTPSessionContext::GetRtxCacheTimeMs() const
{
    return m_outboundConfig->GetRtxCacheTimeMs();
}

bool CRTPSessionContext::IsDynamicFecForAudio() const
{
    return m_outboundConfig->IsDynamicFecForAudio();
}

rova::DredConfig CRTPSessionContext::GetDredConfig() const
{
    return m_outboundConfig->GetDredConfig();
}

int32_t CRTPSessionContext::NotifyDREDRecommendation(uint8_t recommendation)
{
    return m_outboundConfig->NotifyDREDRecommendation(recommendation);
}

// Sums the bytes that outbound packets carry besides their payload. With a stored extension block
// of 8 bytes and a header of 12, the result is 20, plus kSRTPOverhead when outbound SRTP is on.
uint32_t CRTPSessionContext::GetPacketOverhead() const
{
    const COutboundConfig& outbound = *m_outboundConfig;
    uint32_t bytes = outbound.GetHeaderExtManager().GetStoredExtensionBlockLength() + outbound.GetRTPHeaderSize();
    if (outbound.IsSRTPEnabled())
        bytes += CBaseConfig::kSRTPOverhead;
    return bytes;
}

std::vector<IMonitoredStreams::RemoteStream> CRTPSessionContext::RemoteStreams() const
{
    std::vector<RemoteStream> found;
    ForEachLive(m_remoteStreams, [&found](std::shared_ptr<ISessionStream> stream) {
        // The SSRC and the statistics are fetched in their own statements because the stream is
        // moved into the handle afterwards; folded into the HandleOf call, the fetch could run on
        // a pointer already moved from.
        const uint32_t ssrc = stream->GetSSRC();
        auto stats = stream->GetRecvStreamStats();
        // A live stream without receive statistics is still listed, with a null handle, so callers
        // have to test it.
        found.push_back({ssrc, HandleOf(std::move(stats), std::move(stream))});
    });
    return found;
}

std::vector<IMonitoredStreams::LocalStream> CRTPSessionContext::LocalStreams() const
{
    std::vector<LocalStream> found;
    ForEachLive(m_localStreams, [&found](std::shared_ptr<ISessionStream> stream) {
        const uint32_t ssrc = stream->GetSSRC();
        // Taken while `stream` is still valid, since the handle built below takes the pointer
        // over.
        std::vector<uint8_t> vids = stream->GetStreamVids();
        auto stats = stream->GetSendStreamStats();
        found.push_back({ssrc, HandleOf(std::move(stats), std::move(stream)), std::move(vids)});
    });
    return found;
}

std::shared_ptr<CRecvStreamStats> CRTPSessionContext::FindRemoteStream(uint32_t ssrc) const
{
    std::shared_ptr<ISessionStream> stream = m_remoteStreams.FindStream(ssrc).lock();
    // Null has two causes that the caller cannot tell apart: no live stream under this SSRC, or a
    // stream that has no receive statistics.
    if (!stream)
        return nullptr;
    auto stats = stream->GetRecvStreamStats();
    return HandleOf(std::move(stats), std::move(stream));
}

std::shared_ptr<CSendStreamStats> CRTPSessionContext::FindLocalStream(uint32_t ssrc) const
{
    std::shared_ptr<ISessionStream> stream = m_localStreams.FindStream(ssrc).lock();
    if (!stream)
        return nullptr;
    auto stats = stream->GetSendStreamStats();
    return HandleOf(std::move(stats), std::move(stream));
}

uint8_t CRTPSessionContext::GetPayloadTypeByCodecType(CodecType codecType) const
{
    // The caller gets this 0 if the query writes nothing, because the query's result is not passed
    // on.
    uint8_t payloadType = 0;
    m_outboundConfig->QueryPayloadTypeByCodecType(codecType, payloadType);
    return payloadType;
}

CodecType CRTPSessionContext::GetCodecTypeByPayloadType(uint8_t payloadType) const
{
    CodecType codecType = CODEC_TYPE_NONE;
    // The query runs before codecType is read, and its result decides: on failure the answer is
    // CODEC_TYPE_NONE whatever the query left in the variable.
    return m_outboundConfig->QueryCodecTypeByPayloadType(payloadType, codecType) ? codecType : CODEC_TYPE_NONE;
}

uint32_t CRTPSessionContext::MaxSessionBandwidth() const
{
    return m_outboundConfig->GetMaxSessionBandwidth();
}

bool CRTPSessionContext::SrtpEnabled() const
{
    return m_outboundConfig->IsSRTPEnabled();
}

bool CRTPSessionContext::DynamicAudioFecEnabled() const
{
    return m_outboundConfig->IsDynamicFecForAudio();
}

bool CRTPSessionContext::SharingOverVideoPipeline() const
{
    return m_outboundConfig->IsSharingOverVideoPipeline();
}

std::shared_ptr<IQoSFecShare> CRTPSessionContext::FecEncoder() const
{
    auto manager = m_outboundConfig->GetRovaEncoderManager();
    // Each call wraps the manager in a new share, so two results are different objects over the
    // same manager as long as the configuration keeps it. Null means that there is no FEC encoder
    // manager, and callers must check for it.
    return manager ? std::make_shared<CQoSFecShare>(std::move(manager)) : nullptr;
}

std::shared_ptr<IQoSRtxShare> CRTPSessionContext::RtxEncoder() const
{
    auto manager = m_outboundConfig->GetRTXEncoderManager();
    return manager ? std::make_shared<CQoSRtxShare>(std::move(manager)) : nullptr;
}

qqos::AdaptiveAudioBWConfig CRTPSessionContext::AdaptiveAudioConfig() const
{
    return m_outboundConfig->GetAdaptiveAudioConfig();
}

void CRTPSessionContext::SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config)
{
    m_outboundConfig->SetAdaptiveAudioConfig(config);
}

void CRTPSessionContext::SetMaxRequiredBandwidth(uint32_t bandwidth)
{
    m_outboundConfig->SetMaxRequiredBandwidth(bandwidth);
}

void CRTPSessionContext::SetMinMediaBandwidth(uint32_t bandwidth)
{
    m_outboundConfig->SetMinMediaBandwidth(bandwidth);
}

void CRTPSessionContext::SetMinSessionBandwidth(uint32_t bandwidth)
{
    m_outboundConfig->SetMinSessionBandwidth(bandwidth);
}

void CRTPSessionContext::SetBandwidthShareFlag(bool share)
{
    m_outboundConfig->SetBandwidthShareFlag(share);
}

bool CRTPSessionContext::ExchangeRateDiscountEnabled(bool enabled)
{
    return m_outboundConfig->ExchangeRateDiscountEnabled(enabled);
}

uint32_t CRTPSessionContext::CalcRtxBandwidth(uint32_t bandwidth)
{
    // The qualified name is needed: inside the class the plain name finds this one-argument member
    // and hides the free function, which also takes the session.
    return ::qrtp::CalcRtxBandwidth(*this, bandwidth);
}

uint32_t CRTPSessionContext::CalcRequiredBandwidth(uint32_t bandwidth)
{
    return ::qrtp::CalcRequiredBandwidth(*this, bandwidth);
}

qqos::ResilienceModeRecord CRTPSessionContext::ResilienceMode() const
{
    return m_outboundConfig->GetResilienceModeRecord();
}

uint64_t CRTPSessionContext::RtxPair() const
{
    return m_outboundConfig->GetRtxPair().Pack();
}

qqos::DredRecommendationConfig CRTPSessionContext::DredConfig() const
{
    const rova::DredConfig dred = m_outboundConfig->GetDredConfig();
    // The values are matched by position, so their order has to follow the field order of
    // DredRecommendationConfig; reordering either side could swap settings without a compile
    // error.
    return {dred.enabled, dred.lossThreshold, dred.windowLength, dred.minLossyReports};
}

std::shared_ptr<IQoSSession> CRTPSessionContext::GetQoSSession() const
{
    // Locking weak_from_this gives null when no shared_ptr owns the session, as during
    // construction and destruction, where shared_from_this would throw. The cast is needed because
    // a const method gets a pointer to const.
    return std::const_pointer_cast<CRTPSessionContext>(weak_from_this().lock());
}

std::shared_ptr<CRTXDecoderManager> CRTPSessionContext::GetRtxDecoderManager() const
{
    return m_inboundConfig->GetRTXDecoderManager();
}

std::shared_ptr<CRovaDecoderManager> CRTPSessionContext::GetFecDecoderManager() const
{
    return m_inboundConfig->GetRovaDecoderManager();
}

bool CRTPSessionContext::IsE2EDReportEnabled() const
{
    return m_outboundConfig->IsRtcpE2EDReport();
}

// Advances the counter of a remote stream, for a request going out to it. An empty optional means
// that no live stream has this SSRC, which keeps that case apart from a genuine sequence of 0.
std::optional<uint8_t> CRTPSessionContext::NextFirSequence(uint32_t remoteSsrc)
{
    const std::shared_ptr<ISessionStream> stream = m_remoteStreams.FindStream(remoteSsrc).lock();
    if (!stream)
        return std::nullopt;
    return stream->NextFrameCounter();
}

bool CRTPSessionContext::TakeFirSequence(uint32_t localSsrc, uint8_t sequence)
{
    const std::shared_ptr<ISessionStream> stream = m_localStreams.FindStream(localSsrc).lock();
    // False covers both a missing local stream and a SetFrameCounter that returned false. The
    // locked pointer keeps the stream alive during the call, even if its entry is removed
    // meanwhile.
    return stream && stream->SetFrameCounter(sequence);
}

} // namespace qrtp
