#pragma once

#include "qrtp/package_info.h"

#include <cstdint>

class CCmMessageBlock;

namespace qrtp {

/// Travels with one outgoing packet from its stream or encoder, through pacing, to the transport. Ticks are in ms.
struct CRTPPacketMetaInfo {
    FrameKind frameKind = FRAME_KIND_DELTA;
    uint32_t ssrc = 0; ///< Only video has it.
    uint32_t captureTick = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t enqueueTick = 0; ///< When the frame began to wait; 0 when unknown.
    uint32_t clockRate = 0;   ///< Hz.
    bool isFec = false;
    bool isRtx = false;
    bool marker = false;
    uint8_t startFlag = 0; ///< MediaDataRecord::startFlag in a frame's first packet, else 0.
    uint8_t did = 0;
    uint32_t packetCount = 0; ///< Of the frame.
    uint32_t packetIndex = 0; ///< In the frame, from 0.
    /// The AV1 dependency descriptor, or null. The packet's fragment owns it.
    CCmMessageBlock* extensionBlock = nullptr;
    uint32_t packetLength = 0; ///< The bytes that pacing charges for a video packet.
    PackagePriority priority = PACKAGE_PRIORITY_NORMAL;
};

} // namespace qrtp
