#pragma once

#include "base/object_key.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/observers.h"
#include "qrtp/resilience.h"
#include "qrtp/result.h"
#include "qrtp/types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qrtp {

/// What both directions of a session are configured with: the largest packet, SRTP and SFrame, the header extensions
/// that signalling agreed, the orders of SRTP against FEC and RTX, and the engine's observers of the payload room that
/// this leaves. The engine configures from its threads while the packet paths read; every switch and size is atomic.
/// The configuration mutex guards the observer set, the last notified payload size, the derived classes' codec maps
/// and each change of the SRTP/FEC order, and is held while observers are called.
class CBaseConfig : public CObjectKey {
public:
    static constexpr uint16_t kDefaultMaxPacketSize = 1200;
    /// The RTP header that the payload-size rule allows for, with and without the header flag.
    static constexpr uint16_t kLongRTPHeaderSize = 16;
    static constexpr uint16_t kShortRTPHeaderSize = 12;
    /// What SRTP and SFrame add to every packet.
    static constexpr uint16_t kSRTPOverhead = 16;
    static constexpr uint16_t kSFrameOverhead = 33;

    CBaseConfig(const CBaseConfig&) = delete;
    CBaseConfig& operator=(const CBaseConfig&) = delete;
    virtual ~CBaseConfig();

    const std::string& GetTag() const { return m_tag; }
    /// STREAM_IN or STREAM_OUT.
    StreamDirection GetDirection() const { return m_direction; }

    // Orders of SRTP against FEC and RTX.
    /// An order that the resilience negotiation gave holds against later ones that it did not give. Gives 0.
    Result SetSrtpFecOrder(uint32_t order, bool negotiatedByRova);
    uint32_t GetSrtpFecOrder() const { return m_srtpFecOrder.load(); }
    bool IsSrtpFecOrderNegotiatedByRova() const { return m_srtpFecOrderNegotiatedByRova.load(); }
    void SetSrtpRTXOrder(uint32_t order) { m_srtpRtxOrder.store(order); }
    uint32_t GetSrtpRTXOrder() const { return m_srtpRtxOrder.load(); }

    // Header extensions.
    /// Registers the extension of this URI (null is refused by the registry) under the id, and tells the observers
    /// of the new payload room. The registry's failure comes back unchanged.
    Result RegisterRTPExtensionId(const char* extName, uint8_t id);
    CRTPHeaderExtManager& GetHeaderExtManager() { return m_headerExtManager; }
    const CRTPHeaderExtManager& GetHeaderExtManager() const { return m_headerExtManager; }

    // Security and packet size; each tells the observers of a changed payload room.
    void EnableSFrame(bool enabled);
    bool IsSFrameEnabled() const { return m_sframeEnabled.load(); }
    void EnableSRTP(bool enabled);
    bool IsSRTPEnabled() const { return m_srtpEnabled.load(); }
    /// 0 is refused with QRTP_ERR_INVALID_PARAM.
    Result SetMaxPacketSize(uint16_t bytes);
    /// In bytes; an unset size reads as kDefaultMaxPacketSize and is stored so.
    uint16_t GetMaxPacketSize() const;
    /// Selects the long RTP header in the payload-size rule; it is set from the start and nothing clears it.
    bool GetHeaderFlag() const { return m_headerFlag; }
    /// 16 or 12 bytes, as the header flag says.
    uint16_t GetRTPHeaderSize() const { return m_headerFlag ? kLongRTPHeaderSize : kShortRTPHeaderSize; }
    /// The payload that fits one packet: the maximum packet size less SRTP, SFrame, the RTP header and the
    /// header-extension block, in 16-bit arithmetic that stops at 0.
    uint16_t GetMaxPayloadSize() const;

    // The engine's observers.
    /// Calls the observer at once with the current payload size, then keeps it (once). Null is refused.
    Result RegisterConfigObserver(IRTPConfigObserver* observer);
    /// Null is refused.
    Result UnregisterConfigObserver(IRTPConfigObserver* observer);
    /// Passes the recommendation to every observer in turn; the first failure ends the walk and is returned.
    Result NotifyDREDRecommendation(uint8_t recommendation);

protected:
    /// `className` names the derived class in trace lines; `builders` chooses the header-extension builders
    /// (sending) over the parsers (receiving).
    CBaseConfig(const char* className, uint32_t sessionType, std::string tag, StreamDirection direction, bool builders);

    std::recursive_mutex& ConfigMutex() const { return m_configMutex; }
    /// " direction=STREAM_IN" or " direction=STREAM_OUT", for the order traces.
    const char* DirectionText() const;

private:
    /// After each change that can move the payload room: tells the observers when it moved.
    void NotifyPayloadSizeChanged();

    mutable std::recursive_mutex m_configMutex;
    const std::string m_tag;
    const StreamDirection m_direction;
    CRTPHeaderExtManager m_headerExtManager;
    const bool m_headerFlag = true;
    /// Mutable, as reading an unset size stores the default.
    mutable std::atomic<uint16_t> m_maxPacketSize{kDefaultMaxPacketSize};
    std::set<IRTPConfigObserver*> m_observers; ///< Guarded by m_configMutex.
    uint16_t m_lastNotifiedPayloadSize = 0;    ///< Guarded by m_configMutex.
    std::atomic<bool> m_srtpEnabled{false};
    std::atomic<uint32_t> m_srtpRtxOrder{SRTP_RTX_ORDER_RTX_FIRST};
    std::atomic<bool> m_sframeEnabled{false};
    std::atomic<bool> m_srtpFecOrderNegotiatedByRova{false};
    std::atomic<uint32_t> m_srtpFecOrder{SRTP_FEC_ORDER_SRTP_FIRST};
};

} // namespace qrtp
