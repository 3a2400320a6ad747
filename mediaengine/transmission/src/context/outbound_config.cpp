/*
 * Stores the sending side's settings for one session and answers the lookups made on them. A
 * lookup by VID tries the VID map first and falls back to the record of the codec type, so a codec
 * type must be registered before the fallback can succeed. Single words are atomics that need no
 * lock, while encoders, scheduler, token bucket and whole records are swapped or copied under one
 * mutex. Setters that refuse a value return before they store, so the former setting stays in
 * force.
 */
#include "context/outbound_config.h"

#include "base/fec_bandwidth_probing_context.h"
#include "base/trace.h"
#include "base/units.h"
#include "base/vid_sequence_manager.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "send/smooth_send_scheduler.h"
#include "send/token_bucket.h"

#include <bit>
#include <utility>

namespace qrtp {

namespace {

/// Puts `value` in place and lets the former one go once the caller's lock is released.
template <class Part>
std::shared_ptr<Part> Replace(std::shared_ptr<Part>& slot, std::shared_ptr<Part> value)
{
    // The former part is returned, not dropped: each caller keeps it in a variable declared before
    // its lock. Ignoring the result would destroy the part here, with the mutex still held.
    return std::exchange(slot, std::move(value));
}

} // namespace

uint64_t RtxPair::Pack() const
{
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. Mode 1 with factor
    // 1.0, whose bits are 0x3F800000, packs to 0x3F80000000000001.
    return uint64_t{std::bit_cast<uint32_t>(factor)} << 32 | rtxMode;
}

// The probing context and the VID sequences are created here and their pointers are const, which
// is why their getters can give out references without a lock.
COutboundConfig::COutboundConfig(uint32_t sessionType, std::string tag)
    : CBaseConfig("COutboundConfig", sessionType, std::move(tag), STREAM_OUT, true),
      m_fecProbing(std::make_shared<CFecBandwidthProbingContext>()),
      m_vidSequences(std::make_shared<CVidSequenceManager>())
{}

COutboundConfig::~COutboundConfig() = default;

Result COutboundConfig::SetInitialBandwidth(uint32_t bandwidth)
{
    // Multiplied in 64 bits, as the bit rate of a large 32-bit byte rate would wrap: 600000000
    // bytes per second is 4800000000 bps.
    QRTP_INFO("SetInitialBandwidth: bandwidth=" << uint64_t{bandwidth} * kBitsPerByte << "bps");
    if (bandwidth == 0)
        return QRTP_ERR_INVALID_PARAM;
    m_initialBandwidth = bandwidth;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::GetInitialBandwidth(uint32_t& bandwidth) const
{
    bandwidth = m_initialBandwidth;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::SetMaxSessionBandwidth(uint32_t bandwidth)
{
    QRTP_INFO("SetMaxSessionBandwidth " << bandwidth);
    if (bandwidth == 0)
        return QRTP_ERR_INVALID_PARAM;
    m_maxSessionBandwidth = bandwidth;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::GetMaxSessionBandwidth(uint32_t& bandwidth) const
{
    // Loaded once, so that the value tested is the value returned even if another thread sets a
    // new maximum meanwhile.
    const uint32_t stored = m_maxSessionBandwidth;
    if (stored == kMaxSessionBandwidthUnset) {
        bandwidth = 0;
        return QRTP_ERR_WRONG_STATE;
    }
    bandwidth = stored;
    return QRTP_ERR_NOERR;
}

uint32_t COutboundConfig::GetSessionBandwidth() const
{
    // One load serves both the test and the result; a second could return 0 if the word were reset
    // in between. With nothing set the result is the initial 320000, and once 500000 is required
    // it is 500000.
    const uint32_t required = m_maxRequiredBandwidth;
    return required != 0 ? required : m_initialBandwidth.load();
}

Result COutboundConfig::SetPacketizationMode(uint32_t mode)
{
    QRTP_INFO("SetPacketizationMode: mode = " << mode);
    m_packetizationMode = mode;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::SetMaxDelay(uint32_t ms)
{
    if (ms == 0) {
        QRTP_WARN_PLAIN("SetMaxDelay maxDelay can't be zero" << QRTP_THIS);
        return QRTP_ERR_INVALID_PARAM;
    }
    QRTP_INFO("SetMaxDelay: maxDelay = " << ms);
    m_maxDelayMs = ms;
    return QRTP_ERR_NOERR;
}

bool COutboundConfig::_RegisterCodecInfo(const CodecInfo& info)
{
    QRTP_INFO("_RegisterCodecInfo: codecType = " << info.codecType
                                                 << ", payloadType = " << static_cast<uint32_t>(info.payloadType)
                                                 << ", clockRate = " << info.clockRate);
    bool conflict = false;
    {
        const std::scoped_lock lock(ConfigMutex());
        // An existing record is left untouched by try_emplace, so its clock rate can still be
        // compared before the new record overwrites it. Registering a codec type at 90000 and then
        // at 48000 gives false, yet later queries read 48000.
        auto [entry, inserted] = m_codecInfos.try_emplace(info.codecType, info);
        if (!inserted) {
            conflict = entry->second.clockRate != info.clockRate;
            entry->second = info;
        }
    }
    if (conflict) {
        QRTP_WARN_PLAIN(QRTP_KEY << "_RegisterCodecInfo: the codec info with differnet clockrate has been registered "
                                    "already, clockrate update is unsported!");
    }
    return !conflict;
}

Result COutboundConfig::_QueryCodecInfoByCodecType(CodecType codecType, CodecInfo& info) const
{
    const std::scoped_lock lock(ConfigMutex());
    const auto found = m_codecInfos.find(codecType);
    if (found == m_codecInfos.end())
        return QRTP_ERR_UNKNOWN_CODEC_TYPE;
    info = found->second;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::QueryPayloadTypeByCodecType(CodecType codecType, uint8_t& payloadType) const
{
    payloadType = 0;
    CodecInfo info;
    const Result result = _QueryCodecInfoByCodecType(codecType, info);
    if (result == QRTP_ERR_NOERR)
        payloadType = info.payloadType;
    return result;
}

Result COutboundConfig::QueryClockRateByCodecType(CodecType codecType, uint32_t& clockRate) const
{
    clockRate = 0;
    CodecInfo info;
    const Result result = _QueryCodecInfoByCodecType(codecType, info);
    if (result == QRTP_ERR_NOERR)
        clockRate = info.clockRate;
    return result;
}

bool COutboundConfig::QueryCodecTypeByPayloadType(uint8_t payloadType, CodecType& codecType) const
{
    const std::scoped_lock lock(ConfigMutex());
    // Walks in order of codec type, so when two codec types share a payload type the lower one is
    // given. Without a match the output keeps the caller's value.
    for (const auto& [type, info] : m_codecInfos) {
        if (info.payloadType == payloadType) {
            codecType = type;
            return true;
        }
    }
    return false;
}

Result COutboundConfig::_QueryCodecInfoByVid(int32_t vid, CodecType codecType, CodecInfo& info) const
{
    {
        // Released before the fallback takes the configuration mutex. This lookup therefore never
        // holds both, and sets no lock order that other code would have to follow.
        const std::scoped_lock lock(m_vidMapMutex);
        if (const auto found = m_vidMap.find(vid); found != m_vidMap.end()) {
            info = found->second;
            return QRTP_ERR_NOERR;
        }
    }
    return _QueryCodecInfoByCodecType(codecType, info);
}

Result COutboundConfig::QueryPayloadTypeByVid(int32_t vid, CodecType codecType, uint8_t& payloadType) const
{
    // Unlike the query by codec type, a failure here leaves the caller's payload type as it was,
    // so the result must be checked before the output is used.
    CodecInfo info;
    if (_QueryCodecInfoByVid(vid, codecType, info) != QRTP_ERR_NOERR)
        return QRTP_ERR_UNKNOWN_CODEC_TYPE;
    payloadType = info.payloadType;
    return QRTP_ERR_NOERR;
}

Result COutboundConfig::ReplaceVidMap(VidMap& vids)
{
    const std::scoped_lock lock(m_vidMapMutex);
    // Lookups see either the whole old map or the whole new one. The caller receives the old
    // content in its own map and frees it there, outside this lock.
    m_vidMap.swap(vids);
    return QRTP_ERR_NOERR;
}

void COutboundConfig::SetRovaEncoderManager(std::shared_ptr<CRovaEncoderManager> manager)
{
    // Must stay above the lock: locals are destroyed in reverse order, so the mutex is released
    // first and the former manager goes after it. The mutex is not recursive, so a destructor that
    // called a getter of this class under the lock would deadlock. The other setters of shared
    // parts keep the same order.
    std::shared_ptr<CRovaEncoderManager> former;
    const std::scoped_lock lock(m_partsMutex);
    if (m_rovaEncoderManager)
        QRTP_ASSERT_FAILED("!m_rovaEncoderManager");
    former = Replace(m_rovaEncoderManager, std::move(manager));
}

std::shared_ptr<CRovaEncoderManager> COutboundConfig::GetRovaEncoderManager() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_rovaEncoderManager;
}

void COutboundConfig::SetRTXEncoderManager(std::shared_ptr<CRTXEncoderManager> manager)
{
    std::shared_ptr<CRTXEncoderManager> former;
    const std::scoped_lock lock(m_partsMutex);
    former = Replace(m_rtxEncoderManager, std::move(manager));
}

std::shared_ptr<CRTXEncoderManager> COutboundConfig::GetRTXEncoderManager() const
{
    // The copy is made under the lock and shares ownership, so the manager stays alive for the
    // caller even if another thread replaces it straight afterwards.
    const std::scoped_lock lock(m_partsMutex);
    return m_rtxEncoderManager;
}

void COutboundConfig::SetScheduler(std::shared_ptr<CSmoothSendingScheduler> scheduler)
{
    std::shared_ptr<CSmoothSendingScheduler> former;
    const std::scoped_lock lock(m_partsMutex);
    former = Replace(m_scheduler, std::move(scheduler));
}

std::shared_ptr<CSmoothSendingScheduler> COutboundConfig::GetScheduler() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_scheduler;
}

void COutboundConfig::SetVideoTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    std::shared_ptr<CTokenBucket> former;
    const std::scoped_lock lock(m_partsMutex);
    former = Replace(m_videoTokenBucket, std::move(bucket));
}

std::shared_ptr<CTokenBucket> COutboundConfig::GetVideoTokenBucket() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_videoTokenBucket;
}

void COutboundConfig::SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config)
{
    const std::scoped_lock lock(m_partsMutex);
    m_adaptiveAudioConfig = config;
}

qqos::AdaptiveAudioBWConfig COutboundConfig::GetAdaptiveAudioConfig() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_adaptiveAudioConfig;
}

void COutboundConfig::SetBandwidthShareFlag(bool share)
{
    // The exchange tests and stores in one step, so two threads that set the same new value trace
    // the change once.
    if (m_bandwidthShareFlag.exchange(share) != share)
        QRTP_INFO("COutboundConfig::SetBandwidthShareFlag valuer=" << static_cast<uint32_t>(share));
}

void COutboundConfig::SetShareTypeInfo(uint8_t shareType, uint8_t annotation)
{
    m_shareType = shareType;
    m_annotation = annotation;
}

void COutboundConfig::SetDredConfig(const rova::DredConfig& config)
{
    const std::scoped_lock lock(m_partsMutex);
    m_dredConfig = config;
}

rova::DredConfig COutboundConfig::GetDredConfig() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_dredConfig;
}

void COutboundConfig::SetResilienceMode(const qqos::ResilienceModeRecord& record, const RtxPair& pair)
{
    // Record and pair are replaced under one lock, so neither getter can copy a half-written
    // value.
    const std::scoped_lock lock(m_partsMutex);
    m_resilienceMode = record;
    m_rtxPair = pair;
}

qqos::ResilienceModeRecord COutboundConfig::GetResilienceModeRecord() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_resilienceMode;
}

RtxPair COutboundConfig::GetRtxPair() const
{
    const std::scoped_lock lock(m_partsMutex);
    return m_rtxPair;
}

} // namespace qrtp
