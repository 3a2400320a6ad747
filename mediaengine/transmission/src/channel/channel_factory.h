#pragma once

#include <cstdint>
#include <memory>

namespace qrtp {

class CRTPChannel;
class IChannelSession;

/// Makes the channel class of the session's type (audio and audio slide, video, screen share, game state), owned by a
/// new shared pointer; empty without a session or for another type. Its user count starts at 0: the caller gives the
/// engine its first reference.
std::shared_ptr<CRTPChannel> CreateRTPChannelFactoryMethod(IChannelSession* session, uint32_t channelId);

} // namespace qrtp
