#pragma once

#include "base/object_pool.h"
#include "qrtp/rtp_packet.h"

namespace qrtp {

/// The owning handle of an RTP packet. A packet of a pool goes back to it, reset; one of no pool is deleted.
using RTPPacketPtr = Pooled<CRTPPacket>;
/// A packet that several owners share; the last one returns it as the handle would.
using SharedRTPPacketPtr = std::shared_ptr<CRTPPacket>;

} // namespace qrtp
