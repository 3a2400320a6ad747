#pragma once

#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet_lazy.h"
#include "qrtp/simulcast.h"

#include <cstdint>
#include <memory>

namespace qrtp {

/// Reads the VIDs, CSRCs and SSRC of a raw RTP packet for the engine. The direction's header-extension manager gives
/// the VID extension's id, which is kept for the querier's life once found. For one thread at a time.
class CRTPPacketQuerier : public IRTPPacketQuerier {
public:
    /// `direction` is STREAM_OUT or STREAM_IN, and chooses the manager that the session gives.
    CRTPPacketQuerier(uint32_t direction, std::shared_ptr<const CRTPHeaderExtManager> extensions);
    CRTPPacketQuerier(const CRTPPacketQuerier&) = delete;
    CRTPPacketQuerier& operator=(const CRTPPacketQuerier&) = delete;
    ~CRTPPacketQuerier() override = default;

    Result SetPacket(const uint8_t* packet, uint16_t length) override;
    uint32_t GetVIDCount() override;
    Result GetVID(uint16_t index, uint8_t& vid) override;
    Result GetVIDList(uint8_t* vids, uint16_t& count) override;
    uint32_t GetCSRCCount() override;
    Result GetCSRC(uint8_t index, uint32_t& csrc) override;
    Result GetCSRCList(uint32_t* csrcs, uint16_t& count) override;
    uint32_t GetSSRC() override;

    uint32_t GetDirection() const { return m_direction; }

private:
    /// The VID element of the bound packet.
    Result FindVids(const uint8_t*& data, uint8_t& length);

    const uint32_t m_direction;
    const std::shared_ptr<const CRTPHeaderExtManager> m_extensions;
    CRTPPacketLazy m_packet;
    bool m_bound = false;
    uint8_t m_vidExtensionId = 0;
};

} // namespace qrtp
