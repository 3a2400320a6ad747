#pragma once

#include "channel/video_stream.h"

#include <cstdint>
#include <memory>

namespace qrtp {

/// The stream of screen-share sessions: a video stream that paces through one of two send controllers, its own
/// screen-share controller or, while the session shares over the video pipeline, the video stream's. A controller
/// once built is kept, so switching back reuses it with the current settings. Its frame manager gives new frames the
/// longer screen-share time budget.
class CASStream final : public CVideoStream {
public:
    CASStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    ~CASStream() override;

    /// The video controller while sharing over the video pipeline, else the screen-share one.
    std::shared_ptr<ISendingControl> GetSendingControl() const override;
    void SharingOverVideoPipelineChanged(bool overVideoPipeline) override;
    /// The screen-share buffer offers a refused packet again, whatever the transport.
    bool ReusesRefusedNumbers() const override;
};

} // namespace qrtp
