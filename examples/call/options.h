#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace call {

struct Options {
    uint32_t seconds = 10;
    /// Without --seconds, a call with --input lasts as long as the file.
    bool secondsGiven = false;
    double lossPercent = 5;
    uint32_t delayMs = 25;
    /// 0 for no bottleneck.
    uint32_t rateKbit = 0;
    uint32_t seed = 1;
    /// An Annex B H.264 file to send in place of the generated video, and where to write what arrived.
    std::string input;
    std::string output;
    bool help = false;
};

/// The exit code of a bad command line.
inline constexpr int kExitUsage = 2;

extern const char* const kUsage;

/// Reads the arguments that follow the program's name. On failure `error` holds one line that says why.
std::optional<Options> ParseOptions(std::span<const char* const> arguments, std::string& error);

} // namespace call
