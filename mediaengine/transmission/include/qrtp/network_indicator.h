#pragma once

#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// Rates the network for display, from the loss, delay and round trip of all sessions of the process.
class QRTP_API CNetworkIndicator {
public:
    enum NetworkDirection : uint32_t {
        /// What this side sends.
        DIRECTION_UPLINK = 0,
        DIRECTION_DOWNLINK = 1,
        /// The mean of the two.
        DIRECTION_BOTH = 2,
    };

    enum NetworkIndex : uint32_t {
        /// Also the answer before any session has been rated.
        INDEX_NONE = 0,
        INDEX_VERY_BAD = 10,
        INDEX_BAD = 20,
        INDEX_POOR = 30,
        INDEX_FAIR = 35,
        INDEX_GOOD = 40,
        INDEX_VERY_GOOD = 45,
        INDEX_EXCELLENT = 50,
    };

    /// Any thread. The rating is renewed about once a second.
    static NetworkIndex GetNetworkIndex(NetworkDirection direction);
};

} // namespace qrtp
