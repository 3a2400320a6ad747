// The engine's plain configuration calls: codecs, header extensions, sizes and rates, observers, names, toggles and
// the switches that other parts read.

#include "session/rtp_session_client.h"

#include "base/trace.h"
#include "channel/rtp_stream.h"
#include "packet/rtp_extension_manager.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/stats/stream_monitor.h"
#include "session/session_bandwidth.h"

#include <array>
#include <string_view>
#include <utility>

namespace qrtp {

namespace {

/// A clock rate of 0 in a registration means this one.
constexpr uint32_t kDefaultAudioClockRate = 48000;
constexpr uint32_t kDefaultClockRate = 90000;
/// The initial bandwidth is given without headers; the session keeps it with them.
constexpr float kPayloadShare = 0.9F;

struct ClientTypeName {
    QmeClientType type;
    const char* name;
};

constexpr std::array kClientTypeNames{
    ClientTypeName{QME_CLIENT_WINDOWS, "QME_CLIENT_WINDOWS"},
    ClientTypeName{QME_CLIENT_MAC, "QME_CLIENT_MAC"},
    ClientTypeName{QME_CLIENT_ANDROID, "QME_CLIENT_ANDROID"},
    ClientTypeName{QME_CLIENT_IOS, "QME_CLIENT_IOS"},
    ClientTypeName{QME_CLIENT_LINUX, "QME_CLIENT_LINUX"},
    ClientTypeName{DEVICE_CLIENT, "DEVICE_CLIENT"},
    ClientTypeName{VELDA_ON_PREMISES, "VELDA_ON_PREMISES"},
    ClientTypeName{VELDA_CLOUD, "VELDA_CLOUD"},
    ClientTypeName{KORRIN_ON_PREMISES, "KORRIN_ON_PREMISES"},
    ClientTypeName{KORRIN_CLOUD, "KORRIN_CLOUD"},
    ClientTypeName{EDGE, "EDGE"},
};

/// A default payload type that cannot be registered is reported in the utility headers' form of a failed assertion:
/// unit, line and condition, under the calling module's name.
constexpr const char* kAssertionUnit = "rtpsessionclient";
constexpr int kUnknownPayloadTypeLine = 216;
constexpr int kRegistrationFailedLine = 225;

void ReportAssertion(int line, const char* condition)
{
    CM_TRACE(kTraceError, GetTraceModuleName(), kAssertionUnit << ":" << line << " Assert failed: " << condition);
    cm_assertion_report();
}

/// The two toggles that put CSSync into the audio offer.
constexpr qmeStore::QmeFeatureToggleID kCSSyncToggles[] = {qmeStore::QmeFeatureToggleID::ColocatedSourceSync,
                                                           qmeStore::QmeFeatureToggleID::ColocatedSourceSyncAlt};

/// The initial bandwidth with headers: value / 0.9 in single precision, held within 32 bits.
uint32_t WithHeaders(uint32_t bytesPerSecond)
{
    const float withHeaders = static_cast<float>(bytesPerSecond) / kPayloadShare;
    constexpr auto kMax = static_cast<float>(UINT32_MAX);
    return withHeaders >= kMax ? UINT32_MAX : static_cast<uint32_t>(withHeaders);
}

} // namespace

// ----- Codecs -----

Result CRTPSessionClient::RegisterPayloadType(const VIDCodecInfo* entries, uint8_t count)
{
    if (entries == nullptr && count != 0) {
        QRTP_ERROR("CRTPSessionClient::RegisterPayloadType, error params");
        return QRTP_ERR_INVALID_PARAM;
    }
    COutboundConfig::VidMap vids;
    for (uint8_t i = 0; i < count; ++i) {
        const VIDCodecInfo& entry = entries[i];
        vids[entry.vid] = entry.codec;
        QRTP_INFO("CRTPSessionClient::RegisterPayloadType, vid = " << entry.vid << ", codecType = "
                                                                   << static_cast<uint32_t>(entry.codec.codecType)
                                                                   << ", payloadType = " << entry.codec.payloadType);
    }
    Context()->GetOutboundConfig().ReplaceVidMap(vids);
    return QRTP_ERR_NOERR; // The old map goes with `vids`, outside the map's mutex.
}

Result CRTPSessionClient::RegisterDefaultPayloadType(uint8_t vid, CodecType codecType)
{
    CodecInfo codec;
    const Result found = Context()->GetOutboundConfig()._QueryCodecInfoByCodecType(codecType, codec);
    if (found != QRTP_ERR_NOERR || codec.payloadType == 0) {
        ReportAssertion(kUnknownPayloadTypeLine, "0 != uPayloadType");
        return QRTP_ERR_UNKNOWN_PAYLOAD_TYPE;
    }
    const VIDCodecInfo entry{codec, vid};
    const Result result = RegisterPayloadType(&entry, 1);
    ResetPayloadTypeCache();
    if (result != QRTP_ERR_NOERR) {
        ReportAssertion(kRegistrationFailedLine, "ret == QRTP_ERR_NOERR");
        return QRTP_ERR_UNKNOWN_CODEC_TYPE;
    }
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::RegisterCodecInfo(CodecType codecType, uint8_t payloadType, uint32_t clockRate,
                                            StreamDirection directions)
{
    if (clockRate == 0)
        clockRate = IsAudioSession(GetSessionType()) ? kDefaultAudioClockRate : kDefaultClockRate;
    const CodecInfo info{codecType, payloadType, clockRate};
    bool failed = false;
    if ((directions & STREAM_IN) != 0)
        failed |= Context()->GetInboundConfig()._RegisterCodecInfo(info) != QRTP_ERR_NOERR;
    if ((directions & STREAM_OUT) != 0)
        failed |= !Context()->GetOutboundConfig()._RegisterCodecInfo(info);
    return failed ? QRTP_ERR_NOT_SUPPORTED : QRTP_ERR_NOERR;
}

// ----- Header extensions -----

Result CRTPSessionClient::QuerySupportedRTPHeaderExtensions(QRTPSessionType sessionType,
                                                            const RTPExtensionUriCallback& callback)
{
    const auto builtin = Context()->GetBuiltinRTPHeaderExtManager();
    bool csSync = false;
    for (const qmeStore::QmeFeatureToggleID toggle : kCSSyncToggles)
        csSync |= GetFeatureToggle(toggle).ToBool();
    builtin->EnableCSSync(csSync);
    if (!callback)
        return QRTP_ERR_INVALID_PARAM;
    return builtin->ForEachEnabledExtension(sessionType, callback);
}

Result CRTPSessionClient::TurnOnRTPHeaderExtensions(QRTPSessionType sessionType, const RTPExtensionType* types,
                                                    uint8_t count)
{
    return Context()->GetBuiltinRTPHeaderExtManager()->TurnOnRTPHeaderExtensions(sessionType, types, count);
}

void CRTPSessionClient::EnableAbsCaptureTimeExtension(bool enable)
{
    Context()->GetBuiltinRTPHeaderExtManager()->EnableAbsCaptureTimeExperimental(enable);
}

void CRTPSessionClient::EnableTransportCCExtensions(bool enable)
{
    Context()->GetBuiltinRTPHeaderExtManager()->EnableTransportWide(enable);
}

// ----- Client information -----

void CRTPSessionClient::SetClientInfo(uint32_t nodeType, const char* countryId, uint32_t countryIdLength)
{
    if (RTCPHandler())
        RTCPHandler()->SetClientInfo(nodeType, reinterpret_cast<const uint8_t*>(countryId), countryIdLength);
}

std::string CRTPSessionClient::GetClientTypeName(uint32_t clientType)
{
    for (const ClientTypeName& entry : kClientTypeNames)
        if (entry.type == clientType)
            return entry.name;
    return {};
}

Result CRTPSessionClient::SetSessionFlag(uint8_t flag)
{
    m_sessionFlag.store(flag);
    return QRTP_ERR_NOERR;
}

// ----- Sizes and rates -----

Result CRTPSessionClient::SetMaxPacketSize(uint16_t bytes)
{
    if (bytes == 0)
        return QRTP_ERR_INVALID_PARAM;
    if (const Result result = Context()->GetOutboundConfig().SetMaxPacketSize(bytes); result != QRTP_ERR_NOERR) {
        QRTP_ERROR("SetMaxPacketSize: Failed to set sessionConfig MaxPacketSize ! "
                   << "err: " << result);
        return result;
    }
    std::vector<CRTPStreamMap::StreamRef> streams;
    Context()->GetLocalStreamMap().GetStreams(streams);
    for (const auto& stream : streams)
        if (const auto live = std::static_pointer_cast<CRTPStream>(stream.lock()))
            live->SetMaxPacketSize(bytes);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::GetMaxPacketSize(uint16_t* bytes)
{
    if (bytes == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    *bytes = Context()->GetOutboundConfig().GetMaxPacketSize();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetInitialBandwidth(uint32_t bytesPerSecond)
{
    if (bytesPerSecond == 0)
        return QRTP_ERR_INVALID_PARAM;
    m_bandwidth->SetInitialBandwidthImpl(WithHeaders(bytesPerSecond));
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::GetInitialBandwidth(uint32_t* bytesPerSecond)
{
    if (bytesPerSecond == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    *bytesPerSecond = Context()->GetOutboundConfig().GetInitialBandwidth();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetMaxSessionBandwidth(uint32_t bytesPerSecond)
{
    return Context()->GetOutboundConfig().SetMaxSessionBandwidth(bytesPerSecond);
}

Result CRTPSessionClient::GetMaxSessionBandwidth(uint32_t* bytesPerSecond)
{
    if (bytesPerSecond == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return Context()->GetOutboundConfig().GetMaxSessionBandwidth(*bytesPerSecond);
}

Result CRTPSessionClient::SetPacketizationMode(PacketizationMode mode)
{
    Context()->GetOutboundConfig().SetPacketizationMode(mode);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetMaxDelay(uint32_t delayMs)
{
    return Context()->GetOutboundConfig().SetMaxDelay(delayMs);
}

// ----- Observers -----

Result CRTPSessionClient::RegisterConfigObserver(IRTPConfigObserver* observer)
{
    if (observer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return Context()->GetOutboundConfig().RegisterConfigObserver(observer);
}

Result CRTPSessionClient::UnregisterConfigObserver(IRTPConfigObserver* observer)
{
    if (observer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return Context()->GetOutboundConfig().UnregisterConfigObserver(observer);
}

// ----- Toggles and packet-loss records -----

void CRTPSessionClient::SetFeatureToggles(const char* toggles)
{
    if (toggles == nullptr) {
        QRTP_WARN("CRTPSessionClient::SetFeatureToggles, featureToggles = nullptr");
        return;
    }
    QRTP_DETAIL("CRTPSessionClient::SetFeatureToggles: featureToggles = " << toggles);
    Context()->SetFeatureToggles(toggles);
}

void CRTPSessionClient::GetFeatureToggles(void* root)
{
    if (root == nullptr)
        QRTP_WARN("CRTPSessionClient::GetFeatureToggles, root = nullptr");
}

void CRTPSessionClient::SetPacketLossRecordToggles(bool enabled)
{
    const auto& context = Context();
    context->GetStreamMonitor()->LossRecordController().SetFeatureToggles(enabled,
                                                                          context->GetPacketLossRecordBudget());
}

bool CRTPSessionClient::IsPacketLossRecordEnabled()
{
    return Context()->IsPacketLossRecordEnabled();
}

uint32_t CRTPSessionClient::GetPacketLossRecordBudget()
{
    return Context()->GetPacketLossRecordLimit();
}

// ----- Names and RTCP switches -----

Result CRTPSessionClient::GetRemoteCName(uint32_t ssrc, char* buffer)
{
    if (!RTCPHandler())
        return QRTP_ERR_NO_CNAME;
    if (buffer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return RTCPHandler()->GetRemoteCName(ssrc, std::span<char, kCNameBufferSize>(buffer, kCNameBufferSize));
}

Result CRTPSessionClient::SetCName(const char* name)
{
    if (!RTCPHandler())
        return QRTP_ERR_NO_CNAME;
    if (name == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    RTCPHandler()->SetCName(name);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::GetCName(char* buffer)
{
    if (!RTCPHandler())
        return QRTP_ERR_NO_CNAME;
    if (buffer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return RTCPHandler()->GetCName(std::span<char, kCNameBufferSize>(buffer, kCNameBufferSize));
}

void CRTPSessionClient::EnableRtcpE2EDReport(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableRtcpE2EDReport value= " << enable);
    Context()->GetOutboundConfig().EnableRtcpE2EDReport(enable);
}

Result CRTPSessionClient::EnableMSync(bool /*enable*/)
{
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnableFIR(bool enable)
{
    QRTP_INFO("EnableFIR = " << enable);
    m_firEnabled.store(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnablePLI(bool enable)
{
    QRTP_INFO("EnablePLI = " << enable);
    m_pliEnabled.store(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnableRTCPXR(const RTCPXRConfig* config)
{
    if (config == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    QRTP_INFO("EnableRTCPXR rcvr_rtt= " << config->rcvrRtt << " voip_metrics=" << config->voipMetrics);
    m_xrVoipMetrics.store(config->voipMetrics);
    if (RTCPHandler())
        RTCPHandler()->EnableRTCPXR(config->rcvrRtt, config->voipMetrics);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::DisableResponseMSync(bool disable)
{
    QRTP_INFO("DisableResponseMSync = " << disable);
    if (RTCPHandler())
        RTCPHandler()->SetDisableResponseMSync(disable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnableTMMBR(bool enable)
{
    if (RTCPHandler())
        RTCPHandler()->EnableTMMBR(enable);
    return QRTP_ERR_NOERR;
}

// ----- Switches that other parts read -----

Result CRTPSessionClient::EnableSendingCSRC(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableSendingCSRC enable = " << enable);
    SetSendingCsrc(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnableSharedSendStream(bool enable)
{
    Context()->GetOutboundConfig().EnableSharedSendStream(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetBandwidthControllerSwitch(bool enable)
{
    Context()->SetBandwidthControllerSwitch(enable);
    if (RTCPHandler())
        RTCPHandler()->SetBandwidthControllerSwitch(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::CleanOverlappedStreams(bool enable)
{
    QRTP_INFO("CRTPSessionClient::CleanOverlappedStreams enable = " << enable);
    Context()->GetOutboundConfig().SetCleanOverlappedStreams(enable);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::EnableRtpPaddingToProbe(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableRtpPaddingToProbe enabled = " << enable);
    Context()->GetOutboundConfig().EnableRtpPaddingToProbe(enable);
    return QRTP_ERR_NOERR;
}

void CRTPSessionClient::SetShareTypeInfo(uint8_t shareType, uint8_t annotation)
{
    QRTP_INFO("CRTPSessionClient::SetShareTypeInfo shareType = " << shareType << " annotation=" << annotation);
    Context()->GetOutboundConfig().SetShareTypeInfo(shareType, annotation);
}

Result CRTPSessionClient::IndicatePictureLoss(uint32_t /*mediaSourceId*/, uint32_t /*ssrc*/, uint32_t /*rtpTimestamp*/,
                                              bool /*bFir*/, bool* /*usedMSync*/)
{
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
