#pragma once

#include "base/object_key.h"
#include "qrtp/crypto.h"
#include "qrtp/resilience.h"
#include "qrtp/result.h"
#include "qrtp/types.h"

#include <functional>
#include <memory>
#include <string>

namespace qrtp {

class CRTPSessionContext;

/// A session's SRTP configuration, as the engine gives it for each direction. The keys go to the context's crypto
/// suite and are never traced. A new outbound configuration ends the sending streams, so that the next media leave
/// in new streams under it. Thread-safe; the engine's threads.
class CSessionSecurity : public CPartKey {
public:
    struct Hooks {
        /// The session's SetSrtpFecOrder, which empties the FEC encoder when the outbound order changes.
        std::function<Result(SrtpFecOrder order, StreamDirection directions, bool negotiated)> setSrtpFecOrder;
        /// Every channel lets its sending streams go (the session's ClearStreams of the local direction).
        std::function<void()> clearLocalStreams;
    };

    CSessionSecurity(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks);

    // IRTPSecurityConfigure. A null configuration gives QRTP_ERR_INVALID_PARAM.
    Result SetOutboundSecurityConfiguration(const CryptoConfiguration* config);
    Result SetInboundSecurityConfiguration(const CryptoConfiguration* config);
    Result GetSecurityConfiguration(SecurityState* state);
    Result EnableMultiSSRCforSRTP(bool enable);

private:
    const std::shared_ptr<CRTPSessionContext> m_context;
    const Hooks m_hooks;
};

} // namespace qrtp
