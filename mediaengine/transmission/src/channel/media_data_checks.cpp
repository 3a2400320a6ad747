#include "base/trace.h"
#include "base/vid_list.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "qrtp/rtp_extension.h"

namespace qrtp {
namespace {

/// The missing-VID report comes at the first record, at every 500th in a row, and when VIDs come back.
constexpr uint32_t kMissingVidReportPeriod = 500;
constexpr uint8_t kNoCachedPayloadType = 0xFF;
constexpr const char* kMissingVidLine = "CheckVid: can not find request with specificed codec type, codecType = ";

} // namespace

Result CRTPChannel::CheckVid(const MediaDataRecord& record, CodecType codecType, uint8_t payloadType)
{
    const bool vidExtensionInUse = m_context->GetOutboundConfig().GetHeaderExtManager().GetExtId(RTPEXT_VID) != 0;
    if (!vidExtensionInUse) {
        if (record.vidCount != 0)
            QRTP_ASSERT_FAILED("!md->vidCount");
        return QRTP_ERR_NOERR;
    }

    if (record.Vids().empty()) {
        // The notifier keeps the callbacks of its first use, and with them the codec of the first such record.
        m_notifiers.GetOrCreateNotifier(
            kMissingVidNotifier,
            [this, codecType, payloadType] {
                QRTP_WARN(kMissingVidLine << codecType << ", payloadType=" << payloadType << ", [BEGIN]");
            },
            [this, codecType, payloadType](uint32_t count) {
                QRTP_WARN(kMissingVidLine << codecType << ", payloadType=" << payloadType << ", total count=" << count
                                          << ", [END]");
            },
            [this, codecType, payloadType](uint32_t count) {
                QRTP_WARN(kMissingVidLine << codecType << ", payloadType=" << payloadType << ", count=" << count
                                          << ", [CONTINUE]");
            },
            kMissingVidReportPeriod);
        m_notifiers.Notify(kMissingVidNotifier, true);
        return QRTP_ERR_INVALID_PARAM;
    }
    m_notifiers.Notify(kMissingVidNotifier, false);
    if (CheckVIDDup(record.Vids()))
        QRTP_ASSERT_FAILED("!CheckVIDDup(md->vidArray, md->vidCount)");
    return QRTP_ERR_NOERR;
}

uint8_t CRTPChannel::GetPayloadTypeByCodecType(uint32_t vid, CodecType codecType)
{
    if (codecType == m_cachedCodecType && m_cachedPayloadType < kNoCachedPayloadType)
        return m_cachedPayloadType;

    m_cachedCodecType = codecType;
    CodecInfo info;
    if (m_context->GetOutboundConfig()._QueryCodecInfoByVid(static_cast<int32_t>(vid), codecType, info) !=
        QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "GetPayloadTypeByCodecType: Get payload type fail! codecType=" << codecType);
        // Else the next look-up of this codec would take the payload type of the one before.
        m_cachedPayloadType = kNoCachedPayloadType;
        return 0;
    }
    m_cachedPayloadType = info.payloadType;
    return info.payloadType;
}

void CRTPChannel::ResetChannelPayloadTypeCache()
{
    m_cachedCodecType = CODEC_TYPE_NONE;
    m_cachedPayloadType = kNoCachedPayloadType;
}

} // namespace qrtp
