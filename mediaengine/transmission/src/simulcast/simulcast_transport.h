#pragma once

#include "qrtp/result.h"

#include <cstdint>

namespace qrtp {

/// Where the subsession-channel messages leave: the session's RTCP handler, which sends the bytes as the FCI of one
/// payload-specific application-layer feedback packet (RFC 4585, section 6.4). Any thread.
class ISimulcastRequestTransport {
public:
    virtual Result SendRTCP_PSFB_AFB(const uint8_t* buffer, uint16_t length) = 0;
    virtual ~ISimulcastRequestTransport() = default;
};

} // namespace qrtp
