/*
 * Records media and FEC configurations in separate vectors in order of arrival, so one object can
 * serve as both sinks; Clear() empties both before the step a test wants to count.
 */
#pragma once

#include "resilience/fec_config.h"

#include <vector>

namespace rova::test {

/// Keeps every configuration that a controller publishes.
class CFecConfigRecorder : public IMediaConfigSink, public IFecConfigSink {
public:
    void OnMediaConfigChange(const MediaConfig& config, uint32_t /*nowMs*/) override { media.push_back(config); }
    void OnFecConfigChange(const FecConfig& config, uint32_t /*nowMs*/) override { fec.push_back(config); }

    void Clear()
    {
        media.clear();
        fec.clear();
    }

    std::vector<MediaConfig> media;
    std::vector<FecConfig> fec;
};

} // namespace rova::test
