#pragma once

#include "session/rtp_session_client.h"

#include <cstdint>
#include <vector>

namespace qrtp {

/// The session client of game state: the common client, sending on the engine's thread without token rules or
/// pacing, that passes the peer's active speakers to the engine.
class CRTPSessionClientGamestate : public virtual CRTPSessionClient {
public:
    /// A more derived class builds the virtual base itself, and this part then takes no part in that.
    explicit CRTPSessionClientGamestate(const QRTPSessionParams& params);
    ~CRTPSessionClientGamestate() override;

    Result OnRecvASNO(const std::vector<uint32_t>& csis) override;
    Result SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position) override;
};

} // namespace qrtp
