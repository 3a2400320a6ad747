/*
 * Turns the media filter's raw bandwidth answers into the bounds a session needs, adding audio
 * overhead, headroom for video, retransmission and FEC according to the session type. The bound
 * getters query the filter, adjust the answer and return 0 when the session or filter is null or
 * the query fails. They also write results back to the session or to members of the contact, so
 * calling a getter changes state. The remaining methods mostly forward to the session. Bandwidths
 * count bytes; Bits converts them for logs and for the FEC probe rate.
 */
#include "send/media_session_bandwidth_contact.h"

#include "base/trace.h"
#include "base/units.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

constexpr uint32_t kAudioBaseOverhead = 1600;
/// Added when adaptive audio is on; SRTP packs the extra headers more tightly.
constexpr uint32_t kAdaptiveAudioOverheadSrtp = 800;
constexpr uint32_t kAdaptiveAudioOverheadPlain = 1800;
/// The share of a video session's maximum that its media may use.
constexpr float kVideoMediaShare = 0.9F;
/// Static audio FEC takes this share of the minimum.
constexpr double kStaticAudioFecShare = 0.6;

// Adds in 64 bits and clamps, so 4294967000 plus 1600 gives 4294967295 instead of wrapping to a
// tiny bound.
uint32_t SaturatingAdd(uint32_t a, uint32_t b)
{
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, std::numeric_limits<uint32_t>::max()));
}

uint64_t Bits(uint32_t bytes)
{
    return bytes * kBitsPerByte;
}

bool IsVideoOrScreen(QRTPSessionType type)
{
    return IsVideoSession(type);
}

// The maximum getters use this test. MinBandwidth asks IsAudioSession instead, so a game-state
// minimum stays as the filter answered it.
bool UsesAudioOverhead(QRTPSessionType type)
{
    return IsAudioSession(type) || type == QRTP_SESSION_GAMESTATE;
}

/// The record that the contact hands the filter with queries of its own bounds.
qqos::AdaptiveAudioBWConfig QueryRecord()
{
    return qqos::AdaptiveAudioBWConfig{};
}

} // namespace

// A null session is logged but construction goes on, so methods that can be called first have to
// check m_session themselves. A null filter is accepted silently and checked where it is queried.
CMediaSessionBandwidthContact::CMediaSessionBandwidthContact(std::shared_ptr<IQoSSession> session,
                                                             IMediaSessionFilter* filter, bool contactFlag)
    : m_session(std::move(session)), m_filter(filter), m_contactFlag(contactFlag)
{
    if (!m_session)
        QRTP_ERROR_PLAIN("QRTP_ASSERT failed: "
                         << "m_sessionContext");
}

// Gives 1600 without adaptive audio, 2400 with it over SRTP and 3400 with it otherwise. The caller
// must have checked m_session.
uint32_t CMediaSessionBandwidthContact::AudioOverhead() const
{
    uint32_t overhead = kAudioBaseOverhead;
    if (m_session->AdaptiveAudioConfig().enabled)
        overhead += m_session->SrtpEnabled() ? kAdaptiveAudioOverheadSrtp : kAdaptiveAudioOverheadPlain;
    return overhead;
}

// The caller must have checked m_filter. The record is a fresh one for each query and is discarded
// afterwards; only the answer and the result code come back.
Result CMediaSessionBandwidthContact::Query(BandwidthQueryKind kind, uint32_t& answer) const
{
    auto record = QueryRecord();
    return m_filter->BandwidthFilterQuery(kind, &answer, &record);
}

uint32_t CMediaSessionBandwidthContact::CapBySessionMaximum(uint32_t bandwidth) const
{
    const uint32_t maximum = m_session->MaxSessionBandwidth();
    return maximum == kSessionBandwidthUnset ? bandwidth : std::min(bandwidth, maximum);
}

// Treats the bandwidth as the part left for media once FEC has taken its share of the total, hence
// the division by 1 - share. A static share of 0.6 multiplies it by 2.5.
uint32_t CMediaSessionBandwidthContact::InflateForAudioFec(uint32_t bandwidth) const
{
    const auto fec = m_session->FecEncoder();
    if (!fec)
        return bandwidth;
    const double ratio = fec->FecToMediaRatio();
    const uint32_t level = fec->LevelType();
    double fecShare = kStaticAudioFecShare;
    bool inflate = false;
    if (m_session->DynamicAudioFecEnabled() && level == IQoSFecShare::DYNAMIC_AUDIO_FEC) {
        // Converts FEC per media into FEC per total: a ratio of 0.5 is a share of 1/3, which turns
        // 30000 into about 45000. Inflating only for a ratio above zero keeps the divisor between
        // 0 and 1.
        fecShare = ratio / (ratio + 1);
        inflate = ratio > 0;
    } else {
        // The fixed share applies here. Static FEC inflates whatever the ratio is, while the
        // dynamic and hybrid levels need a ratio above zero.
        inflate = level == IQoSFecShare::STATIC_AUDIO_FEC ||
                  ((level == IQoSFecShare::DYNAMIC_AUDIO_FEC || level == IQoSFecShare::HYBRID_AUDIO_FEC) && ratio > 0);
    }
    return inflate ? rova::SaturateTo<uint32_t>(bandwidth / (1.0 - fecShare)) : bandwidth;
}

// The session receives two values: the bare answer as media minimum and the adjusted one as
// session minimum. For audio, an answer of 30000 without adaptive audio becomes 31600, and with
// static FEC about 79000. The overhead is added before inflation, so FEC covers it too. A failed
// query leaves both session values untouched.
uint32_t CMediaSessionBandwidthContact::MinBandwidth(bool withFec)
{
    if (m_filter == nullptr || !m_session)
        return 0;
    uint32_t answer = 0;
    if (const Result result = Query(QUERY_MIN_BW, answer); result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN("CBandwidthBound::GetMinBandwidth(): failed to query min bandwidth from filter, "
                        << "err: " << result);
        return 0;
    }
    m_session->SetMinMediaBandwidth(answer);
    const QRTPSessionType type = m_session->SessionType();
    uint32_t bandwidth = answer;
    if (IsAudioSession(type)) {
        bandwidth = SaturatingAdd(answer, AudioOverhead());
        if (withFec)
            bandwidth = InflateForAudioFec(bandwidth);
    } else if (IsVideoOrScreen(type)) {
        bandwidth = CapBySessionMaximum(answer);
    }
    m_session->SetMinSessionBandwidth(bandwidth);
    return bandwidth;
}

uint32_t CMediaSessionBandwidthContact::GetMinBandwidth()
{
    return MinBandwidth(true);
}

// For audio the result still includes the overhead and leaves out only the FEC share. It also
// replaces the session minimum that GetMinBandwidth may have stored.
uint32_t CMediaSessionBandwidthContact::GetMinMediaBandwidth()
{
    const uint32_t bandwidth = MinBandwidth(false);
    QRTP_VERBOSE_PLAIN("CMediaSessionBandwidthContact::GetMinMediaBandwidth, minBandwidth = " << bandwidth);
    return bandwidth;
}

uint32_t CMediaSessionBandwidthContact::GetMaxBandwidth(uint8_t ratioSelector, float resilienceWeight,
                                                        bool isMaxSubscribed)
{
    if (m_filter == nullptr || !m_session) {
        QRTP_WARN_PLAIN("CBandwidthBound::GetMaxBandwidth(): media session filter is null");
        return 0;
    }
    uint32_t maxBandwidth = 0;
    const Result result = Query(isMaxSubscribed ? QUERY_MAX_SUBSCRIBED_BW : QUERY_MAX_BW, maxBandwidth);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN("CBandwidthBound::GetMaxBandwidth(): failed to query max bandwidth from filter, "
                        << "err: " << result);
        return 0;
    }
    // The uplink-constrained figure always comes from QUERY_MAX_BW, so a subscribed request needs
    // a second query. Both must succeed before anything is stored.
    uint32_t uplinkConstrained = maxBandwidth;
    if (isMaxSubscribed) {
        if (const Result uplink = Query(QUERY_MAX_BW, uplinkConstrained); uplink != QRTP_ERR_NOERR) {
            QRTP_WARN_PLAIN("CBandwidthBound::GetMaxBandwidth(): failed QUERY_MAX_BW query : "
                            << "err: " << uplink);
            return 0;
        }
    }
    // The exchange returns the former value in the same step as the store, so a change is logged
    // against the value it really replaced.
    const uint32_t former = m_maxRequiredUplinkConstrainedBW.exchange(uplinkConstrained);
    if (former != uplinkConstrained)
        QRTP_INFO_PLAIN("CMediaSessionBandwidthContact::m_maxRequiredUplinkConstrainedBW old="
                        << Bits(former) << " new=" << Bits(uplinkConstrained) << ", maxBw=" << Bits(maxBandwidth)
                        << " isMaxSubscribed=" << isMaxSubscribed);
    m_session->SetMaxRequiredBandwidth(maxBandwidth);

    const QRTPSessionType type = m_session->SessionType();
    if (IsVideoOrScreen(type))
        return ComputeVideoMaxBandwidth(maxBandwidth, ratioSelector, resilienceWeight);
    if (UsesAudioOverhead(type)) {
        // The remembered maximum includes the overhead, but the session's calculation is given the
        // bare answer.
        m_lastMaxBandwidth = SaturatingAdd(maxBandwidth, AudioOverhead());
        return m_session->CalcRequiredBandwidth(maxBandwidth);
    }
    return maxBandwidth;
}

// Scales the answer up so that it fills 90 percent of the result, then adds retransmission and FEC
// on top: 900000 gives a media figure of 1000000. m_lastMaxBandwidth keeps that figure, before the
// additions and the session cap. resilienceWeight acts only as a switch here; its size doesn't
// matter.
uint32_t CMediaSessionBandwidthContact::ComputeVideoMaxBandwidth(uint32_t maxBandwidth, uint8_t ratioSelector,
                                                                 float resilienceWeight)
{
    const uint32_t media = rova::SaturateTo<uint32_t>(static_cast<float>(maxBandwidth) / kVideoMediaShare);
    m_lastMaxBandwidth = media;
    uint32_t result = media;

    const auto rtx = m_session->RtxEncoder();
    if (rtx && rtx->RtxEnabled() && resilienceWeight > 0) {
        // A nonzero selector scales retransmission with the media figure; zero adds the encoder's
        // fixed limit.
        if (ratioSelector != 0) {
            const float ratio = rtx->RtxRatio(maxBandwidth, ratioSelector);
            result = rova::SaturateTo<uint32_t>(static_cast<float>(media) * ratio + static_cast<float>(result));
        } else {
            result = SaturatingAdd(result, rtx->RtxBandwidthLimit());
        }
    }

    const auto fec = m_session->FecEncoder();
    // The current ratio decides whether FEC is added at all, even when the maximum ratio is then
    // used for the amount.
    const bool addFec = fec && !IsScreenShareSession() && resilienceWeight > 0 && fec->FecToMediaRatio() > 0;
    if (addFec) {
        const double ratio = ratioSelector != 0 ? fec->MaxFecToMediaRatio() : fec->FecToMediaRatio();
        const uint64_t twiceMedia = 2 * uint64_t{media};
        const auto withFec = rova::SaturateTo<uint64_t>(static_cast<double>(media) * ratio + result);
        // Media, retransmission and FEC together stay within twice the media figure. With media at
        // 1000000, retransmission at 100000 and a FEC ratio of 1, the sum of 2100000 is cut to
        // 2000000. Without FEC this limit isn't applied.
        result = static_cast<uint32_t>(std::min({withFec, twiceMedia, uint64_t{std::numeric_limits<uint32_t>::max()}}));
        // The probe rate is taken before the session maximum is applied, and is clamped because
        // the value in bits may not fit in 32 bits.
        if (fec->HasRecoveryEncoder())
            fec->SetMaxProbeFecRate(
                static_cast<uint32_t>(std::min<uint64_t>(Bits(result), std::numeric_limits<uint32_t>::max())));
    }
    return CapBySessionMaximum(result);
}

// Audio sessions ask for the plain maximum; the others ask for the subscribed one. Unlike
// GetMaxBandwidth, this adds neither retransmission nor FEC and leaves m_lastMaxBandwidth alone.
uint32_t CMediaSessionBandwidthContact::GetMaxSubscribedBandwidth()
{
    if (m_filter == nullptr || !m_session)
        return 0;
    const QRTPSessionType type = m_session->SessionType();
    uint32_t answer = 0;
    const Result result = Query(IsAudioSession(type) ? QUERY_MAX_BW : QUERY_MAX_SUBSCRIBED_BW, answer);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN("CBandwidthBound::GetMaxSubscribedBandwidth(): failed to query max bandwidth from filter, "
                        << "err: " << result);
        return 0;
    }
    uint32_t bandwidth = answer;
    if (IsVideoOrScreen(type))
        bandwidth = CapBySessionMaximum(rova::SaturateTo<uint32_t>(static_cast<float>(answer) / kVideoMediaShare));
    else if (UsesAudioOverhead(type))
        bandwidth = SaturatingAdd(answer, AudioOverhead());
    const uint32_t former = m_maxSubscribedBandwidth.exchange(bandwidth);
    if (former != bandwidth)
        QRTP_INFO_PLAIN("CBandwidthBound::GetMaxSubscribedBandwidth() max maxSubBandwidth old="
                        << Bits(former) << " new=" << Bits(bandwidth));
    return bandwidth;
}

// The config is both input and output: the filter may fill it for an audio session, and whatever
// it then holds goes to the session. A failed query is only logged, and other session types pass
// the caller's config on as it came. AudioOverhead reads the session's adaptive audio setting, so
// this can affect later bounds.
void CMediaSessionBandwidthContact::GetAdaptiveAudioBWConfig(qqos::AdaptiveAudioBWConfig& config)
{
    if (!m_session)
        return;
    if (m_filter != nullptr && IsAudioSession(m_session->SessionType())) {
        uint32_t unused = 0;
        if (const Result result = m_filter->BandwidthFilterQuery(QUERY_ADAPTIVE_AUDIO_BW_CONFIG, &unused, &config);
            result != QRTP_ERR_NOERR)
            QRTP_WARN_PLAIN("CMediaSessionBandwidthContact::GetAdaptiveAudioBWConfig: failed to query adaptive "
                            "bandwidth config, "
                            << "err: " << result);
    }
    m_session->SetAdaptiveAudioConfig(config);
}

void CMediaSessionBandwidthContact::SetBandwidthShareFlag(bool share)
{
    if (m_session)
        m_session->SetBandwidthShareFlag(share);
}

void CMediaSessionBandwidthContact::SetRateDiscountEnabled(bool enabled)
{
    if (m_session)
        m_session->ExchangeRateDiscountEnabled(enabled);
}

// A share carried over the video pipeline doesn't count, so ComputeVideoMaxBandwidth can still add
// FEC to it.
bool CMediaSessionBandwidthContact::IsScreenShareSession()
{
    return m_session && m_session->SessionType() == QRTP_SESSION_SCREEN_SHARE && !m_session->SharingOverVideoPipeline();
}

uint32_t CMediaSessionBandwidthContact::GetRtxBandwidth(uint32_t bandwidth)
{
    return m_session ? m_session->CalcRtxBandwidth(bandwidth) : 0;
}

// Uses the same session calculation that GetMaxBandwidth returns for audio and game state, but on
// the caller's figure and without needing a filter.
uint32_t CMediaSessionBandwidthContact::GetRequiredBandwidth(uint32_t bandwidth)
{
    return m_session ? m_session->CalcRequiredBandwidth(bandwidth) : 0;
}

} // namespace qrtp
