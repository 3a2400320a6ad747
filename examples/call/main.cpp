// ./run: a two-way audio and H.264 call between two endpoints of this process, over UDP on 127.0.0.1.

#include "call/call.h"
#include "call/options.h"
#include "call/udp_network.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using namespace call;

/// Media goes on this long after the last counted frame, so that its repairs can still come.
constexpr uint32_t kDrainMs = 2000;
// A lower bound for the pause between passes, since a sleep can last longer. The loop in Run
// therefore works out its times from the clock and never from the number of passes.
constexpr uint32_t kStepMs = 1;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Each rate is the sum over the sessions of one end, so rates[0] is what A sends towards B. Round
// trip and loss are the worst among both ends' sessions, while the repair counters are added up
// over all of them.
void PrintSecond(CCall& call, uint32_t second)
{
    uint32_t rates[2] = {};
    uint32_t rttMs = 0;
    float loss = 0;
    uint64_t fec = 0;
    uint64_t rtx = 0;
    CEndpoint* ends[2] = {&call.A(), &call.B()};
    for (size_t end = 0; end < 2; ++end) {
        for (size_t medium = 0; medium < kMediumCount; ++medium) {
            const SessionFigures figures = ends[end]->Figures(static_cast<Medium>(medium));
            rates[end] += figures.sendBitRate;
            rttMs = std::max(rttMs, figures.rttMs);
            loss = std::max(loss, figures.lossRatio);
            fec += figures.fecRecovered;
            rtx += figures.retransmitted;
        }
    }
    std::printf("%3us  A>B %5u kbit/s  B>A %5u kbit/s  rtt %4u ms  loss %5.1f%%  fec %6llu  rtx %6llu\n", second,
                rates[0] / 1000, rates[1] / 1000, rttMs, loss * 100.0, static_cast<unsigned long long>(fec),
                static_cast<unsigned long long>(rtx));
    std::fflush(stdout);
}

// Prints the line for one medium and returns its verdict. Strays are printed as part of "corrupt".
// Frames that went missing do not fail the call: sent=300 intact=290 is still good as long as
// nothing was corrupt, stray or duplicated. Without a single intact frame the verdict is false.
bool PrintResult(Medium medium, const MediumResult& result)
{
    const MediaCounts& counts = result.counts;
    std::printf("%s: sent=%llu intact=%llu corrupt=%llu fec=%llu rtx=%llu", MediumName(medium),
                static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.intact),
                static_cast<unsigned long long>(counts.corrupt + counts.strays),
                static_cast<unsigned long long>(result.fecRepaired),
                static_cast<unsigned long long>(result.rtxRepaired));
    if (counts.duplicates != 0)
        std::printf(" duplicated=%llu", static_cast<unsigned long long>(counts.duplicates));
    std::printf("\n");
    return counts.intact > 0 && counts.corrupt == 0 && counts.strays == 0 && counts.duplicates == 0;
}

int Run(const Options& options)
{
    // These locals must stay declared ahead of `call`: its configuration points to fileFrames, and
    // the video tap holds references to outputMutex and written. Locals are destroyed in reverse
    // order, so all of them outlive the call.
    std::vector<Frame> fileFrames;
    std::ofstream output;
    std::mutex outputMutex;
    std::vector<uint8_t> written;
    if (!options.input.empty()) {
        std::ifstream input(options.input, std::ios::binary);
        const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
        // A stream without a start code gives no frames, so the check below also covers a file
        // that yielded no bytes.
        fileFrames = SplitAnnexB(stream);
        if (fileFrames.empty()) {
            std::fprintf(stderr, "run: no H.264 in %s\n", options.input.c_str());
            return kExitUsage;
        }
        output.open(options.output, std::ios::binary | std::ios::trunc);
        if (!output) {
            std::fprintf(stderr, "run: cannot write %s\n", options.output.c_str());
            return kExitUsage;
        }
    }

    CallConfig config;
    config.seed = options.seed;
    config.link.lossRatio = options.lossPercent / 100.0;
    config.link.delayMs = options.delayMs;
    config.link.rateBps = options.rateKbit * 1000;
    config.videoFile = fileFrames.empty() ? nullptr : &fileFrames;
    // A file is sent once, and the call lasts as long as it, unless --seconds sets the length: then it loops.
    const bool fileOnce = !fileFrames.empty() && !options.secondsGiven;
    config.loopVideoFile = !fileOnce;
    CCall call(config);
    CUdpNetwork network(call);
    std::string error;
    // Only B gets a tap, so the output holds the direction from A to B. The tap goes in before the
    // call starts, so no early unit is missed.
    if (output.is_open())
        call.B().SetVideoTap([&](const uint8_t* data, size_t size) {
            const std::scoped_lock lock(outputMutex);
            AppendAnnexB(written, data, size);
        });
    if (!call.Start(error) || !network.Start(error)) {
        std::fprintf(stderr, "run: %s\n", error.c_str());
        return kExitFailed;
    }

    const uint32_t countedMs = fileOnce ? VideoFileDurationMs(fileFrames.size()) : options.seconds * 1000;
    const uint32_t startMs = qrtp::NowMs();
    uint32_t nextSecond = 1;
    for (;;) {
        // The unsigned difference stays right when the millisecond clock wraps past its 32-bit
        // range during the call.
        const uint32_t elapsedMs = qrtp::NowMs() - startMs;
        if (elapsedMs >= countedMs + kDrainMs)
            break;
        // With 10 counted seconds, frames are counted up to 9,999 ms. Media then flows uncounted
        // until the loop ends at 12,000 ms.
        call.Tick(qrtp::NowMs(), elapsedMs < countedMs);
        network.Pump(qrtp::NowMs());
        // Prints at most one line in each pass, so after a long stall the overdue lines follow in
        // the next passes.
        if (elapsedMs >= nextSecond * 1000)
            PrintSecond(call, nextSecond++);
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }

    network.Stop();
    const MediumResult audio = call.Result(MEDIUM_AUDIO);
    const MediumResult video = call.Result(MEDIUM_VIDEO);
    call.Stop();
    bool good = PrintResult(MEDIUM_AUDIO, audio);
    // PrintResult stands left of && so that the video line is printed even when audio has already
    // failed.
    good = PrintResult(MEDIUM_VIDEO, video) && good;
    if (output.is_open()) {
        const std::scoped_lock lock(outputMutex);
        output.write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size()));
        if (!output) {
            std::fprintf(stderr, "run: cannot write %s\n", options.output.c_str());
            return kExitUsage;
        }
    }
    return good ? kExitOk : kExitFailed;
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    // An argc of 0 gives an empty span; without the test, -1 would turn into a huge size.
    const auto options = ParseOptions({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)}, error);
    if (!options) {
        std::fprintf(stderr, "run: %s (see --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return Run(*options);
}
