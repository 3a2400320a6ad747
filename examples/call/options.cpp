/*
 * Turns the command line into an Options value, or into an error text that names the argument at
 * fault. ParseOptions walks the arguments once, checks each name with IsValueOption before taking
 * the value after it, and has ReadNumber convert and range-check the numbers. What concerns
 * several options, or the input file, is checked after the walk. The first problem ends the parse.
 */
#include "call/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <string_view>

namespace call {
namespace {

// A day is 86,400,000 ms, which still fits in 32 bits when the seconds are turned into
// milliseconds.
constexpr uint32_t kMaxSeconds = 24 * 3600;
constexpr uint32_t kMaxDelayMs = 10'000;
constexpr uint32_t kMaxRateKbit = 10'000'000;

// Accepts only text that is a number from start to end and lies within both bounds, so "10s" is
// refused. On failure `value` keeps what it held.
template <class Number>
bool ReadNumber(std::string_view text, Number& value, Number least, Number most)
{
    Number parsed{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Written so that a NaN, which compares false with everything, is refused too.
    if (error != std::errc() || end != text.data() + text.size() || !(parsed >= least && parsed <= most))
        return false;
    value = parsed;
    return true;
}

} // namespace

const char* const kUsage = R"(Runs a two-way audio and H.264 call between two endpoints in this process, over UDP on
127.0.0.1, with SRTP, retransmission, FEC and QoS, and checks every frame that arrives.

  --seconds N      how long media is counted (default 10, or with --input the file's length); the call goes on
                   2 s more while repairs come, with media that is neither counted nor written out
  --loss PERCENT   random loss in each direction (default 5)
  --delay MS       one-way delay (default 25)
  --rate KBIT      a bottleneck in each direction, in kbit/s (default none)
  --seed N         seeds the loss and the media (default 1)
  --input FILE     an Annex B H.264 file to send in place of the generated video, at 30 frames a second: once,
                   so that the output holds it once when every frame arrives, or with --seconds again and
                   again for that long
  --output FILE    where to write, as Annex B, the counted video that arrived from the first endpoint
  --help           this text

Exit status: 0 when media arrived and none was corrupt, 1 otherwise, 2 for a bad option or file.
)";

namespace {

// A new option that takes a value needs its name here as well as a branch in ParseOptions; with
// the name alone it ends in the last else there.
bool IsValueOption(std::string_view name)
{
    constexpr std::array<std::string_view, 7> kNames = {"--seconds", "--loss",  "--delay", "--rate",
                                                        "--seed",    "--input", "--output"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

} // namespace

std::optional<Options> ParseOptions(std::span<const char* const> arguments, std::string& error)
{
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name(arguments[i]);
        if (name == "--help") {
            // Parsing goes on after --help, so a bad option beside it is still an error.
            options.help = true;
            continue;
        }
        if (!IsValueOption(name)) {
            error = "unknown option " + std::string(name);
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            error = std::string(name) + " needs a value";
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like: after "--input
        // --output", the input file is named "--output". An option given twice keeps the later
        // value.
        const std::string_view value(arguments[++i]);
        bool good = true;
        if (name == "--seconds") {
            good = ReadNumber<uint32_t>(value, options.seconds, 1, kMaxSeconds);
            // Lets the caller tell an explicit length from the default, even when both are the
            // same number.
            options.secondsGiven = true;
        } else if (name == "--loss")
            good = ReadNumber<double>(value, options.lossPercent, 0, 100);
        else if (name == "--delay")
            good = ReadNumber<uint32_t>(value, options.delayMs, 0, kMaxDelayMs);
        else if (name == "--rate")
            good = ReadNumber<uint32_t>(value, options.rateKbit, 1, kMaxRateKbit);
        else if (name == "--seed")
            good = ReadNumber<uint32_t>(value, options.seed, 0, std::numeric_limits<uint32_t>::max());
        else if (name == "--input")
            options.input = value;
        else if (name == "--output")
            options.output = value;
        else {
            error = "unknown option " + std::string(name);
            return std::nullopt;
        }
        if (!good) {
            error = "bad value for " + std::string(name) + ": " + std::string(value);
            return std::nullopt;
        }
    }
    if (options.input.empty() != options.output.empty()) {
        error = "--input and --output go together";
        return std::nullopt;
    }
    if (!options.input.empty()) {
        // A folder opens, and fails only when read.
        std::ifstream file(options.input, std::ios::binary);
        // Peeking forces a first read, which brings out such an error. An empty file only reaches
        // its end, which is no failure, so it passes here.
        if (file)
            file.peek();
        if (!file || file.bad()) {
            error = "cannot read " + options.input;
            return std::nullopt;
        }
    }
    return options;
}

} // namespace call
