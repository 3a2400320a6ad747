/*
 * Generates test frames, keeps a ledger of what was sent to judge what arrives, and converts
 * between H.264 frames and Annex B byte streams. A sender records a frame with Sent before handing
 * it over, and the receiving side passes each unit to Arrived, which looks up the frame by RTP
 * timestamp and compares bytes. Counts adds the frames still held to the totals of those already
 * settled. The ledger's public methods take its mutex, so sender and receiver may run on different
 * threads. The generator has no lock, and its output depends on the order of the calls made to it.
 */
#include "call/media.h"

#include <algorithm>
#include <numeric>

namespace call {
namespace {

// Whole header bytes for generated units; the low five bits are the type that the constants
// further down name. For example, 0x67 & 0x1F is 7 and 0x41 & 0x1F is 1.
constexpr uint8_t kNalSps = 0x67;
constexpr uint8_t kNalPps = 0x68;
constexpr uint8_t kNalIdrSlice = 0x65;
constexpr uint8_t kNalSlice = 0x41;
constexpr size_t kSpsBytes = 14;
constexpr size_t kPpsBytes = 5;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalTypeSlice = 1;
constexpr uint8_t kNalTypeIdr = 5;
constexpr uint8_t kNalTypeSei = 6;
constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
constexpr uint8_t kNalTypeDelimiter = 9;
/// The top bit of a slice's first byte after its header: first_mb_in_slice is 0, so a new picture begins.
constexpr uint8_t kFirstSliceOfPicture = 0x80;

// Types 2 to 4, the data partitions of a slice, count as slices too.
bool IsSlice(uint8_t type)
{
    return type >= kNalTypeSlice && type <= kNalTypeIdr;
}

} // namespace

const char* MediumName(Medium medium)
{
    switch (medium) {
    case MEDIUM_AUDIO: return "audio";
    case MEDIUM_VIDEO: return "video";
    case MEDIUM_SCREEN: return "screen";
    }
    return "unknown";
}

size_t Frame::Bytes() const
{
    return std::accumulate(units.begin(), units.end(), size_t{0},
                           [](size_t sum, const std::vector<uint8_t>& unit) { return sum + unit.size(); });
}

std::vector<uint8_t> CFrameGenerator::Unit(uint8_t nalHeader, size_t bytes)
{
    // Two bytes at least, because the header and the byte with the first-slice bit are both
    // written whatever size was asked for.
    std::vector<uint8_t> unit(std::max<size_t>(bytes, 2));
    unit[0] = nalHeader;
    // No zero bytes, so that no unit holds what reads as a start code when it is written as a byte stream.
    for (size_t i = 1; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(m_random() % 255 + 1);
    unit[1] |= kFirstSliceOfPicture;
    return unit;
}

Frame CFrameGenerator::Audio(uint32_t rtpTimestamp, size_t bytes)
{
    Frame frame{rtpTimestamp, false, {}};
    // Audio has no NAL header, so its first byte is random as well.
    frame.units.push_back(Unit(static_cast<uint8_t>(m_random()), bytes));
    return frame;
}

Frame CFrameGenerator::Video(uint32_t rtpTimestamp, size_t bytes, bool keyFrame, size_t sliceBytes)
{
    Frame frame{rtpTimestamp, keyFrame, {}};
    if (keyFrame) {
        frame.units.push_back(Unit(kNalSps, kSpsBytes));
        frame.units.push_back(Unit(kNalPps, kPpsBytes));
    }
    // Rounds up, so 2,500 bytes with slices of 1,000 give 3 slices. Each then has 2500 / 3 = 833
    // bytes, and the remainder of 1 is dropped. `sliceBytes` must not be 0.
    const size_t slices = std::max<size_t>(1, (bytes + sliceBytes - 1) / sliceBytes);
    for (size_t i = 0; i < slices; ++i) {
        // Only the first slice keeps the bit that Unit sets. If later ones kept it, SplitAnnexB
        // would take each slice for a new picture.
        auto slice = Unit(keyFrame ? kNalIdrSlice : kNalSlice, bytes / slices);
        if (i > 0)
            slice[1] &= static_cast<uint8_t>(~kFirstSliceOfPicture);
        frame.units.push_back(std::move(slice));
    }
    return frame;
}

MediaCounts& MediaCounts::operator+=(const MediaCounts& other)
{
    sent += other.sent;
    intact += other.intact;
    sentBytes += other.sentBytes;
    keyFrames += other.keyFrames;
    corrupt += other.corrupt;
    duplicates += other.duplicates;
    strays += other.strays;
    return *this;
}

void CMediaLedger::Sent(const Frame& frame, bool counted)
{
    const std::scoped_lock lock(m_mutex);
    // A timestamp joins m_order only when it is new to the map. Each held frame thus has exactly
    // one place there, which the removal below relies on when it uses the result of find
    // unchecked.
    const auto [place, added] = m_frames.try_emplace(frame.rtpTimestamp);
    if (added)
        m_order.push_back(frame.rtpTimestamp);
    Entry& entry = place->second;
    entry = Entry{};
    entry.units = frame.units;
    entry.keyFrame = frame.keyFrame;
    entry.arrived.assign(frame.units.size(), false);
    entry.counted = counted;
    while (m_order.size() > kHeldFrames) {
        const auto oldest = m_frames.find(m_order.front());
        // The frame is tallied before it is erased, so its outcome at this moment becomes final.
        Tally(oldest->second, m_settled);
        m_frames.erase(oldest);
        m_order.pop_front();
    }
}

bool CMediaLedger::Arrived(uint32_t rtpTimestamp, const uint8_t* data, size_t size, std::optional<bool> endsFrame)
{
    const std::scoped_lock lock(m_mutex);
    const auto found = m_frames.find(rtpTimestamp);
    if (found == m_frames.end()) {
        ++m_strays;
        return false;
    }
    Entry& entry = found->second;
    bool seenBefore = false;
    // The search goes on past a match that has already arrived, because a frame may hold two
    // identical units. The second copy then fills the second place and is no duplicate.
    for (size_t i = 0; i < entry.units.size(); ++i) {
        const auto& unit = entry.units[i];
        if (unit.size() != size || !std::equal(unit.begin(), unit.end(), data))
            continue;
        if (!entry.arrived[i]) {
            // A unit may be missing, but none may come before one that was sent ahead of it, nor after the unit
            // that ended the frame; and the frame's last unit ends it.
            const bool lastUnit = i + 1 == entry.units.size();
            // With units 0, 1 and 2 sent, the arrivals 0, 2, 1 fail at the last step: nextUnit is
            // 3 by then, so unit 1 is out of place and the frame is corrupt. The arrivals 0, 2
            // pass here and merely leave the frame incomplete.
            const bool inPlace = i >= entry.nextUnit && !entry.ended && (!endsFrame || *endsFrame || !lastUnit);
            entry.arrived[i] = true;
            entry.nextUnit = std::max(entry.nextUnit, i + 1);
            entry.ended = endsFrame.value_or(false);
            entry.corrupt = entry.corrupt || !inPlace;
            return inPlace;
        }
        seenBefore = true;
    }
    if (seenBefore) {
        // Reached only when every matching unit had arrived before. The repeat is counted, but the
        // frame does not become corrupt.
        ++m_duplicates;
        return true;
    }
    entry.corrupt = true;
    return false;
}

MediaCounts CMediaLedger::Counts() const
{
    const std::scoped_lock lock(m_mutex);
    MediaCounts counts = m_settled;
    // Assigned and not added, because Tally never touches these two fields and they stay 0 in
    // m_settled.
    counts.duplicates = m_duplicates;
    counts.strays = m_strays;
    for (const auto& [timestamp, entry] : m_frames)
        Tally(entry, counts);
    return counts;
}

bool CMediaLedger::Counted(uint32_t rtpTimestamp) const
{
    const std::scoped_lock lock(m_mutex);
    const auto found = m_frames.find(rtpTimestamp);
    return found != m_frames.end() && found->second.counted;
}

void CMediaLedger::Tally(const Entry& entry, MediaCounts& counts)
{
    // Corruption counts wherever it happened; the rest only inside the counted time.
    if (entry.corrupt)
        ++counts.corrupt;
    if (!entry.counted)
        return;
    ++counts.sent;
    counts.keyFrames += entry.keyFrame ? 1 : 0;
    for (const auto& unit : entry.units)
        counts.sentBytes += unit.size();
    if (!entry.corrupt && std::all_of(entry.arrived.begin(), entry.arrived.end(), [](bool arrived) { return arrived; }))
        ++counts.intact;
}

std::vector<Frame> SplitAnnexB(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    // npos means that no start code has been seen yet; bytes before the first one belong to no
    // unit.
    size_t start = std::string::npos;
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1)
            continue;
        if (start != std::string::npos) {
            // Zeros before a start code are not part of the unit. A 4-byte code 0 0 0 1 is matched
            // at its second zero, so the first would otherwise stay on the end of the previous
            // unit.
            size_t end = i;
            while (end > start && stream[end - 1] == 0)
                --end;
            units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(start),
                               stream.begin() + static_cast<ptrdiff_t>(end));
        }
        start = i + 3;
        i += 2;
    }
    if (start != std::string::npos && start < stream.size())
        units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(start), stream.end());

    std::vector<Frame> frames;
    bool frameHasSlice = false;
    for (auto& unit : units) {
        if (unit.empty())
            continue;
        const uint8_t type = unit[0] & kNalTypeMask;
        const bool opensPicture = type == kNalTypeDelimiter || type == kNalTypeSps || type == kNalTypePps ||
                                  type == kNalTypeSei ||
                                  (IsSlice(type) && unit.size() > 1 && (unit[1] & kFirstSliceOfPicture) != 0);
        // A new frame opens only once the current one has a slice, which keeps a delimiter,
        // parameter sets and SEI together with the picture after them. SPS, PPS, IDR slice, SPS
        // splits before the second SPS.
        if (frames.empty() || (frameHasSlice && opensPicture)) {
            frames.emplace_back();
            frameHasSlice = false;
        }
        frameHasSlice = frameHasSlice || IsSlice(type);
        frames.back().keyFrame = frames.back().keyFrame || type == kNalTypeIdr;
        frames.back().units.push_back(std::move(unit));
    }
    return frames;
}

// `unit` must not point into `stream`, since the first insert may move its storage.
void AppendAnnexB(std::vector<uint8_t>& stream, const uint8_t* unit, size_t size)
{
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
    stream.insert(stream.end(), unit, unit + size);
}

} // namespace call
