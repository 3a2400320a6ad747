#pragma once

#include "session/rtp_session_client.h"

namespace qrtp {

/// The session client of game state: the common client, sending on the engine's calling thread without pacing or
/// token rules, and passing the peer's active speakers to the engine. It sends no FEC or RTX packet.
class CRTPSessionClientGamestate : public virtual CRTPSessionClient {
public:
    /// A more derived class builds the virtual base itself, and this part then takes no part in that.
    explicit CRTPSessionClientGamestate(const QRTPSessionParams& params);
    ~CRTPSessionClientGamestate() override;

    Result OnRecvASNO(const std::vector<uint32_t>& csis) override;
    Result SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                         const RTPPacketSendInfo& info) override;
    /// The eye position is a video message: nothing is sent.
    Result SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position) override;
};

} // namespace qrtp
