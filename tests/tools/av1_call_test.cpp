// AV1 from a real encoder through a whole call of the example host engine, on the virtual clock: what arrives is the
// encoder's bitstream, and ffmpeg decodes it to the same pictures as the source.

#include "call/call.h"
#include "support/virtual_clock.h"
#include "tools/tool_support.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tools {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kDrainMs = 2000;
constexpr uint32_t kFramesPerSecond = 30;
constexpr uint32_t kClipFrames = 30;

// The type sits in bits 3 to 6 of the OBU header. 0x12 gives (0x12 >> 3) & 0x0F = 2, a temporal
// delimiter, with the size flag 0x02 set; 0x0A gives type 1, a sequence header.
constexpr uint8_t kObuTypeShift = 3;
constexpr uint8_t kObuTypeMask = 0x0F;
constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kLeb128More = 0x80;
constexpr uint8_t kLeb128Bits = 0x7F;
// Eight bytes of 7 bits make at most 56 bits, so the shifts below stay within 64.
constexpr unsigned kLeb128MaxBytes = 8;

/// Splits a low-overhead AV1 bitstream into temporal units, one OBU to a unit; a temporal unit with a sequence
/// header is a key frame. Empty when an OBU has no size field or runs past the end.
std::vector<call::Frame> SplitTemporalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<call::Frame> frames;
    size_t position = 0;
    while (position < stream.size()) {
        const uint8_t header = stream[position];
        // Skips the header byte and, when flagged, the one extension byte, to reach the size
        // field.
        size_t payload = position + 1 + ((header & kObuExtensionFlag) != 0 ? 1 : 0);
        if ((header & kObuHasSizeField) == 0)
            return {};
        uint64_t size = 0;
        for (unsigned i = 0;; ++i) {
            // Checked before each read, so a size field cut off by the end of the stream, or one
            // that goes on past its eighth byte, ends in the empty result.
            if (payload >= stream.size() || i == kLeb128MaxBytes)
                return {};
            const uint8_t byte = stream[payload++];
            // The lowest 7 bits come first: the bytes 0xE5 0x02 give 0x65 + (2 << 7) = 101 + 256 =
            // 357.
            size |= static_cast<uint64_t>(byte & kLeb128Bits) << (7 * i);
            if ((byte & kLeb128More) == 0)
                break;
        }
        // `payload` is never past the end here, so the subtraction cannot wrap, and a huge size is
        // turned away before it is added to a position.
        if (size > stream.size() - payload)
            return {};
        const auto type = static_cast<uint8_t>((header >> kObuTypeShift) & kObuTypeMask);
        // The second condition opens a unit for a stream that does not begin with a delimiter, so
        // that back() is valid below.
        if (type == kObuTemporalDelimiter || frames.empty())
            frames.emplace_back();
        frames.back().keyFrame = frames.back().keyFrame || type == kObuSequenceHeader;
        const size_t end = payload + size;
        // Copies from the header on, with the size field. The units joined in order therefore
        // equal the stream byte for byte, which the comparison in the test depends on.
        frames.back().units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(position),
                                         stream.begin() + static_cast<ptrdiff_t>(end));
        position = end;
    }
    return frames;
}

class Av1ThroughACall : public qrtp::test::CVirtualClockTest {};

// Encodes a clip, splits it into frames, plays it through the call, and compares what B got with
// the source twice: first as bytes, then as decoded pictures.
TEST_F(Av1ThroughACall, ArrivesAsTheEncoderWroteItAndDecodesToTheSamePictures)
{
    const auto ffmpeg = FindProgram("ffmpeg");
    if (!ffmpeg)
        GTEST_SKIP() << "ffmpeg is not installed (group tools in scripts/packages.txt)";
    const CWorkFolder folder;
    const std::string source = (folder / "source.obu").string();
    std::string log;
    // Two key frames, each temporal unit with its delimiter, and OBUs with size fields.
    ASSERT_EQ(RunProgram({*ffmpeg,
                          "-hide_banner",
                          "-nostdin",
                          "-loglevel",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc=size=320x240:rate=30",
                          "-frames:v",
                          std::to_string(kClipFrames),
                          "-c:v",
                          "libaom-av1",
                          "-usage",
                          "realtime",
                          "-cpu-used",
                          "8",
                          "-g",
                          "15",
                          "-f",
                          "obu",
                          "-y",
                          source},
                         log),
              0)
        << log;
    const std::vector<uint8_t> stream = ReadFile(source);
    const std::vector<call::Frame> frames = SplitTemporalUnits(stream);
    // Each encoded picture must have become one temporal unit; otherwise the frame counts expected
    // below would not hold.
    ASSERT_EQ(frames.size(), kClipFrames);
    ASSERT_TRUE(frames.front().keyFrame);

    call::CallConfig config;
    config.seed = 3;
    config.link.delayMs = 25;
    // The config holds only the address, so `frames` has to outlive the call.
    config.videoFile = &frames;
    config.videoCodec = qrtp::CODEC_TYPE_AV1;
    call::CCall call(config);
    std::mutex mutex;
    std::vector<uint8_t> arrived;
    // The lock keeps the tap's appends apart from the test's own reading of `arrived` further
    // down.
    call.B().SetVideoTap([&](const uint8_t* data, size_t size) {
        const std::scoped_lock lock(mutex);
        arrived.insert(arrived.end(), data, data + size);
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    // The clip twice over, each direction; B's tap keeps what A sent.
    const uint32_t countedMs = 2 * kClipFrames * 1000 / kFramesPerSecond;
    for (uint32_t elapsed = 0; elapsed < countedMs + kDrainMs; elapsed += kStepMs) {
        // The flag turns false after the counted time. The remaining steps give packets still on
        // the 25 ms link time to arrive before the counts are read. Each step delivers at the time
        // just advanced to, so the order of the three calls matters.
        call.Tick(qrtp::NowMs(), elapsed < countedMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
    }
    const call::MediaCounts counts = call.Result(call::MEDIUM_VIDEO).counts;
    call.Stop();

    // 30 frames, twice over, in two directions make at least 120.
    EXPECT_GE(counts.sent, 4 * kClipFrames);
    EXPECT_EQ(counts.intact, counts.sent);
    EXPECT_EQ(counts.corrupt, 0U);
    EXPECT_EQ(counts.duplicates, 0U);
    const std::scoped_lock lock(mutex);
    // A fatal check, because resize would pad a shorter result with zeros. The cut leaves just the
    // first of the two passes.
    ASSERT_GE(arrived.size(), stream.size());
    arrived.resize(stream.size());
    EXPECT_TRUE(arrived == stream) << "the first pass of the clip did not arrive as it was sent";
    WriteFile(folder / "received.obu", arrived);

    // Index 0 holds the source's hashes and index 1 those of the received stream, both decoded
    // with the same options so that only the input can make them differ.
    std::vector<std::vector<std::string>> hashes;
    for (const char* name : {"source", "received"}) {
        const std::string input = (folder / (std::string(name) + ".obu")).string();
        const std::string output = (folder / (std::string(name) + ".md5")).string();
        EXPECT_EQ(RunProgram({*ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "obu", "-i", input,
                              "-fps_mode", "passthrough", "-f", "framemd5", "-y", output},
                             log),
                  0)
            << log;
        hashes.push_back(FrameHashes(output));
    }
    // Without this count, two empty hash lists would compare equal and pass.
    EXPECT_EQ(hashes[0].size(), kClipFrames);
    EXPECT_EQ(hashes[1], hashes[0]);
}

} // namespace
} // namespace tools
