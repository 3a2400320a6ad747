/*
 * Keeps what one session needs to receive: codec records by payload type, and the FEC and RTX
 * decoder managers. Records and managers have separate mutexes, so fetching a manager does not
 * wait for a codec lookup. A payload type must be registered before the queries for it succeed.
 */
#include "context/inbound_config.h"

#include "base/trace.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"

#include <utility>

namespace qrtp {

namespace {

constexpr const char* kPacketPoolName = "CInboundConfig.CRTPPacket";

int32_t PacketPoolCapacity(uint32_t sessionType)
{
    // A type without a case here gets the pool of 256 packets; a new type needs its own case to
    // get 50.
    switch (sessionType) {
    case QRTP_SESSION_AUDIO:
    case QRTP_SESSION_AUDIO_SLIDE:
    case QRTP_SESSION_GAMESTATE: return CInboundConfig::kSmallPacketPoolCapacity;
    default: return CInboundConfig::kLargePacketPoolCapacity;
    }
}

} // namespace

CInboundConfig::CInboundConfig(uint32_t sessionType, std::string tag)
    : CBaseConfig("CInboundConfig", sessionType, std::move(tag), STREAM_IN, false),
      m_packetPool(kPacketPoolName, PacketPoolCapacity(sessionType))
{}

CInboundConfig::~CInboundConfig() = default;

Result CInboundConfig::_RegisterCodecInfo(const CodecInfo& info)
{
    QRTP_INFO("_RegisterCodecInfo: codecType = " << info.codecType
                                                 << ", payloadType = " << static_cast<uint32_t>(info.payloadType)
                                                 << ", clockRate = " << info.clockRate);
    const std::scoped_lock lock(ConfigMutex());
    m_codecInfos[info.payloadType] = info;
    return QRTP_ERR_NOERR;
}

bool CInboundConfig::_QueryCodecInfoByPayloadType(uint8_t payloadType, CodecInfo& info) const
{
    {
        const std::scoped_lock lock(ConfigMutex());
        if (const auto found = m_codecInfos.find(payloadType); found != m_codecInfos.end()) {
            info = found->second;
            return true;
        }
    }
    QRTP_WARN("_QueryCodecInfoByPayloadType: failed to find the codec info, payloadType = "
              << static_cast<uint32_t>(payloadType));
    return false;
}

Result CInboundConfig::QueryCodecTypeByPayloadType(uint8_t payloadType, CodecType& codecType) const
{
    // Set first, so that a failed query leaves the unknown type and not the caller's old value.
    codecType = CODEC_TYPE_UNKNOWN;
    CodecInfo info;
    if (!_QueryCodecInfoByPayloadType(payloadType, info))
        return QRTP_ERR_UNKNOWN_PAYLOAD_TYPE;
    codecType = info.codecType;
    return QRTP_ERR_NOERR;
}

bool CInboundConfig::QueryTelephoneEventPayloadType(uint8_t& payloadType) const
{
    const std::scoped_lock lock(ConfigMutex());
    // The map is ordered by payload type, so the first match is the lowest: of 101 and 126, 101 is
    // given.
    for (const auto& [type, info] : m_codecInfos) {
        if (info.codecType == CODEC_TYPE_TELEPHONE_EVENT) {
            payloadType = type;
            return true;
        }
    }
    return false;
}

void CInboundConfig::SetRovaDecoderManager(std::shared_ptr<CRovaDecoderManager> manager)
{
    // Declared outside the locked block, so that a former manager whose last owner this is gets
    // destroyed after the mutex is released.
    std::shared_ptr<CRovaDecoderManager> former;
    {
        const std::scoped_lock lock(m_managerMutex);
        if (m_rovaDecoderManager)
            QRTP_ASSERT_FAILED("!m_rovaDecoderManager");
        former = std::exchange(m_rovaDecoderManager, std::move(manager));
    }
}

std::shared_ptr<CRovaDecoderManager> CInboundConfig::GetRovaDecoderManager() const
{
    const std::scoped_lock lock(m_managerMutex);
    return m_rovaDecoderManager;
}

void CInboundConfig::SetRTXDecoderManager(std::shared_ptr<CRTXDecoderManager> manager)
{
    std::shared_ptr<CRTXDecoderManager> former;
    const std::scoped_lock lock(m_managerMutex);
    former = std::exchange(m_rtxDecoderManager, std::move(manager));
    // Stored under the lock, so that flag and pointer change together when two threads set
    // managers. A caller that saw the flag set must still expect null from the getter, as the
    // manager may be cleared in between.
    m_hasRtxDecoderManager.store(m_rtxDecoderManager != nullptr, std::memory_order_release);
}

std::shared_ptr<CRTXDecoderManager> CInboundConfig::GetRTXDecoderManager() const
{
    const std::scoped_lock lock(m_managerMutex);
    return m_rtxDecoderManager;
}

} // namespace qrtp
