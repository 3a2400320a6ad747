#pragma once

// The media of a call: generated audio and H.264 frames that the receiving side can check byte for byte, and the
// ledger of one direction that holds what was sent until it has arrived.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace call {

enum Medium : uint8_t {
    MEDIUM_AUDIO = 0,
    MEDIUM_VIDEO = 1,
    /// A screen share, in a session of its own beside the video.
    MEDIUM_SCREEN = 2,
};
inline constexpr size_t kMediumCount = 3;
/// The layers of simulcast video, from the smallest up.
inline constexpr size_t kSimulcastLayers = 3;

const char* MediumName(Medium medium);

/// One frame as the engine hands it to a channel: a single audio packet, or the NAL units of a video frame (without
/// start codes, the frame's parameter sets first).
struct Frame {
    uint32_t rtpTimestamp = 0;
    bool keyFrame = false;
    std::vector<std::vector<uint8_t>> units;

    size_t Bytes() const;
};

/// Makes frames whose bytes follow from a seed and the frame's number, so that no two frames are alike.
class CFrameGenerator {
public:
    explicit CFrameGenerator(uint32_t seed) : m_random(seed) {}

    Frame Audio(uint32_t rtpTimestamp, size_t bytes);
    /// A key frame has a sequence and a picture parameter set before its IDR slice. Larger frames are cut into
    /// slices of at most `sliceBytes`.
    Frame Video(uint32_t rtpTimestamp, size_t bytes, bool keyFrame, size_t sliceBytes);

private:
    std::vector<uint8_t> Unit(uint8_t nalHeader, size_t bytes);

    std::mt19937 m_random;
};

/// What became of the frames of one medium in one direction.
struct MediaCounts {
    /// Counted frames sent, and of those the ones that arrived whole and byte for byte.
    uint64_t sent = 0;
    uint64_t intact = 0;
    /// The bytes of the counted frames sent.
    uint64_t sentBytes = 0;
    /// The counted frames sent that were key frames.
    uint64_t keyFrames = 0;
    /// Frames, counted or not, with a unit that matches no unit sent or that came out of its place.
    uint64_t corrupt = 0;
    /// Units that arrived more than once.
    uint64_t duplicates = 0;
    /// Units that arrived for a frame that was never sent, or that had been settled (see CMediaLedger).
    uint64_t strays = 0;

    MediaCounts& operator+=(const MediaCounts& other);
};

/// The frames sent one way, by RTP timestamp. The sender records each frame before it hands it in; the receiver's
/// sink matches each unit that arrives against the units of its frame. Any thread.
///
/// The ledger holds the latest kHeldFrames frames. An older frame is settled: it keeps its place in the counts, and
/// a unit that arrives for it later counts as a stray. So a call of any length holds a bounded ledger.
class CMediaLedger {
public:
    /// Tens of seconds of either medium, far longer than any repair may take.
    static constexpr size_t kHeldFrames = 1500;

    void Sent(const Frame& frame, bool counted);
    /// False for a unit that matches none of its frame's units, or that comes after one sent behind it. Video says
    /// in `endsFrame` whether the unit ends its frame: a frame's last unit must, and no unit may follow one that did.
    bool Arrived(uint32_t rtpTimestamp, const uint8_t* data, size_t size, std::optional<bool> endsFrame = std::nullopt);
    MediaCounts Counts() const;
    /// Whether the frame of `rtpTimestamp` was sent in the counted time; false for a frame that the ledger does not
    /// hold.
    bool Counted(uint32_t rtpTimestamp) const;

private:
    struct Entry {
        std::vector<std::vector<uint8_t>> units;
        bool keyFrame = false;
        std::vector<bool> arrived;
        /// One past the last unit that arrived, and whether that unit ended the frame.
        size_t nextUnit = 0;
        bool ended = false;
        bool counted = false;
        bool corrupt = false;
    };

    static void Tally(const Entry& entry, MediaCounts& counts);

    mutable std::mutex m_mutex;
    std::map<uint32_t, Entry> m_frames;
    /// The timestamps of m_frames in the order sent.
    std::deque<uint32_t> m_order;
    /// The counted frames settled so far.
    MediaCounts m_settled;
    uint64_t m_duplicates = 0;
    uint64_t m_strays = 0;
};

/// Splits an Annex B byte stream into frames: NAL units end at the next start code, and a frame ends before the
/// parameter sets, delimiter or first slice of the next one. Timestamps are left at 0.
std::vector<Frame> SplitAnnexB(const std::vector<uint8_t>& stream);

/// A NAL unit with a 4-byte start code before it.
void AppendAnnexB(std::vector<uint8_t>& stream, const uint8_t* unit, size_t size);

} // namespace call
