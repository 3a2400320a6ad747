#include "context/base_config.h"

#include "base/trace.h"

#include <utility>

namespace qrtp {

namespace {

/// Subtracts in 16 bits and stops at 0, so that a small packet size leaves no room rather than a huge one.
uint16_t LessOrZero(uint16_t value, uint32_t deduction)
{
    return value > deduction ? static_cast<uint16_t>(value - deduction) : 0;
}

} // namespace

CBaseConfig::CBaseConfig(const char* className, uint32_t sessionType, std::string tag, StreamDirection direction,
                         bool builders)
    : m_tag(std::move(tag)),
      m_direction(direction),
      m_headerExtManager(IsVideoSession(static_cast<QRTPSessionType>(sessionType)), builders)
{
    SetObjectKey(className, m_tag);
}

CBaseConfig::~CBaseConfig() = default;

const char* CBaseConfig::DirectionText() const
{
    return m_direction == STREAM_IN ? " direction=STREAM_IN" : " direction=STREAM_OUT";
}

Result CBaseConfig::SetSrtpFecOrder(uint32_t order, bool negotiatedByRova)
{
    // The test of the flag and the store go together, so that an order that was not negotiated cannot slip in after
    // a negotiated one on another thread.
    const std::scoped_lock lock(m_configMutex);
    if (negotiatedByRova) {
        m_srtpFecOrderNegotiatedByRova = true;
        m_srtpFecOrder = order;
        QRTP_INFO("SetSrtpFecOrder rova negotiation m_srtpFecOrder=" << order << DirectionText());
    } else if (m_srtpFecOrderNegotiatedByRova) {
        QRTP_WARN_PLAIN("SetSrtpFecOrder non-rova negotiation can't overwrite rova negotiation, m_srtpFecOrder="
                        << m_srtpFecOrder.load() << " non-rova order=" << order << DirectionText() << QRTP_THIS);
    } else {
        m_srtpFecOrder = order;
        QRTP_INFO_PLAIN("SetSrtpFecOrder non-rova negotiation m_srtpFecOrder=" << order << DirectionText()
                                                                               << QRTP_THIS);
    }
    return QRTP_ERR_NOERR;
}

Result CBaseConfig::RegisterRTPExtensionId(const char* extName, uint8_t id)
{
    QRTP_INFO("RegisterRTPExtensionId: extName=" << (extName != nullptr ? extName : "NULL")
                                                 << ", id=" << static_cast<uint32_t>(id));
    if (const Result result = m_headerExtManager.RegisterExt(extName, id); result != QRTP_ERR_NOERR)
        return result;
    NotifyPayloadSizeChanged();
    return QRTP_ERR_NOERR;
}

void CBaseConfig::EnableSFrame(bool enabled)
{
    QRTP_INFO("EnableSFrame, enabled=" << static_cast<uint32_t>(enabled));
    m_sframeEnabled = enabled;
    NotifyPayloadSizeChanged();
}

void CBaseConfig::EnableSRTP(bool enabled)
{
    QRTP_INFO("EnableSRTP, enabled=" << static_cast<uint32_t>(enabled));
    m_srtpEnabled = enabled;
    NotifyPayloadSizeChanged();
}

Result CBaseConfig::SetMaxPacketSize(uint16_t bytes)
{
    QRTP_INFO("SetMaxPacketSize: maxPacketSize" << bytes);
    if (bytes == 0)
        return QRTP_ERR_INVALID_PARAM;
    m_maxPacketSize = bytes;
    NotifyPayloadSizeChanged();
    return QRTP_ERR_NOERR;
}

uint16_t CBaseConfig::GetMaxPacketSize() const
{
    uint16_t unset = 0;
    // Stores the default only over an unset size, never over one that another thread has just set.
    if (m_maxPacketSize.compare_exchange_strong(unset, kDefaultMaxPacketSize))
        return kDefaultMaxPacketSize;
    return unset;
}

uint16_t CBaseConfig::GetMaxPayloadSize() const
{
    uint16_t size = GetMaxPacketSize();
    if (m_srtpEnabled)
        size = LessOrZero(size, kSRTPOverhead);
    if (m_sframeEnabled)
        size = LessOrZero(size, kSFrameOverhead);
    size = LessOrZero(size, GetRTPHeaderSize());
    return LessOrZero(size, m_headerExtManager.GetStoredExtensionBlockLength());
}

Result CBaseConfig::RegisterConfigObserver(IRTPConfigObserver* observer)
{
    if (observer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    const std::scoped_lock lock(m_configMutex);
    // A change made on another thread whose notice has not run yet reaches the others here first; the new observer
    // joins after, so every observer knows the size and the pending notice, finding it told, tells nobody again.
    m_observers.insert(observer);
    if (GetMaxPayloadSize() == m_lastNotifiedPayloadSize)
        observer->OnMaxPayloadSizeChanged(m_lastNotifiedPayloadSize);
    else
        NotifyPayloadSizeChanged();
    return QRTP_ERR_NOERR;
}

Result CBaseConfig::UnregisterConfigObserver(IRTPConfigObserver* observer)
{
    if (observer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    const std::scoped_lock lock(m_configMutex);
    m_observers.erase(observer);
    return QRTP_ERR_NOERR;
}

Result CBaseConfig::NotifyDREDRecommendation(uint8_t recommendation)
{
    const std::scoped_lock lock(m_configMutex);
    // A copy, as an observer may unregister itself from its callback.
    const std::set<IRTPConfigObserver*> observers = m_observers;
    for (IRTPConfigObserver* observer : observers) {
        if (const Result result = observer->OnDREDRecommendation(recommendation != 0); result != QRTP_ERR_NOERR)
            return result;
    }
    return QRTP_ERR_NOERR;
}

void CBaseConfig::NotifyPayloadSizeChanged()
{
    const std::scoped_lock lock(m_configMutex);
    const uint16_t payloadSize = GetMaxPayloadSize();
    if (payloadSize != m_lastNotifiedPayloadSize) {
        const std::set<IRTPConfigObserver*> observers = m_observers;
        for (IRTPConfigObserver* observer : observers)
            observer->OnMaxPayloadSizeChanged(payloadSize);
    }
    m_lastNotifiedPayloadSize = payloadSize;
}

} // namespace qrtp
