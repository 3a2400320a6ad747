/*
 * Sorts RTP video packets into frames by timestamp and hands the frames on from the oldest,
 * complete or not. A pushed packet is checked against the last popped frame, put into a frame
 * found or made for it, and then ready frames are popped. Where a frame starts and ends is worked
 * out from markers and from the sequence numbers at the border to its neighbours. Frames share
 * these findings through linked info objects, and the last popped frame's info is kept for the
 * next one. Calls on one manager must not overlap.
 */
#include "video/recv_frame_manager.h"

#include "base/trace.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace qrtp {
namespace {

// Half the range apart, the smaller number is the newer one here.
constexpr rova::Tie kTie = rova::Tie::SmallerIsNewer;

bool IsNewerSeq16(uint16_t a, uint16_t b)
{
    return rova::IsNewerSeq(a, b, kTie);
}

bool IsOlderSeq16(uint16_t a, uint16_t b)
{
    return rova::IsOlderSeq(a, b, kTie);
}

bool IsOlderOrEqualSeq16(uint16_t a, uint16_t b)
{
    return rova::IsOlderOrEqualSeq(a, b, kTie);
}

bool IsNewerSeq32(uint32_t a, uint32_t b)
{
    return rova::IsNewerTick(a, b, kTie);
}

// Wraps as sequence numbers do: 65535 + 1 gives 0. The cast is needed because the sum is computed
// as an int.
uint16_t SeqAdd(uint16_t sequence, uint16_t steps)
{
    return static_cast<uint16_t>(sequence + steps);
}

/// A packet that arrives this far behind the last frame handed on starts a new range, as after a restart.
constexpr uint16_t kNewRangeDistance = 5000;
constexpr uint32_t kPopSummaryPeriod = 1000;
constexpr uint32_t kDropSummaryPeriod = 100;
constexpr uint32_t kFrameDelayTracePeriod = 300;
/// The longest text of marks that a trace shows.
constexpr size_t kMaxMarksLength = 1024;

// Indexed by the drop cause, like m_dropCounts, so the names must stay in the order of that enum.
constexpr std::array<const char*, kPacketDropCauseCount> kDropCauseNames = {"invalid-seq", "frame-popped", "too-old",
                                                                            "STAP-error", "FU-incomplete"};

// An unknown number is shown as a question mark, since 0 is a valid sequence number.
void AppendMark(std::string& text, const CRTPVideoRecvFrameInfo::Mark& mark)
{
    if (mark.known)
        text += std::to_string(mark.value);
    else
        text += '?';
}

} // namespace

// Appends up to `count` marks but stops at kMaxMarksLength: with 1020 characters present, 10 more
// become 4. The inner minimum keeps the subtraction from wrapping when the text is already longer
// than the limit. A large sequence gap therefore cannot blow up a trace.
void AppendMarks(std::string& marks, size_t count, char mark)
{
    marks.append(std::min(count, kMaxMarksLength - std::min(marks.size(), kMaxMarksLength)), mark);
}

// Counts the calls that are inside; a count that was not 0 on entry means another call is still
// running. This only reports the overlap. It neither waits nor keeps the second call out, so the
// callers must do their own serializing.
COverlapGuard::Scope::Scope(COverlapGuard& guard) : m_guard(guard)
{
    if (m_guard.m_inside.fetch_add(1, std::memory_order_acquire) != 0)
        QRTP_ASSERT_FAILED("calls overlap");
}

// ---- CVideoRecvFramePacket

void CVideoRecvFramePacket::Take(RTPPacketPtr packet)
{
    // The fields below are read through the member because the parameter has been moved from. They
    // are copies, so sorting and comparing need not go back to the packet.
    m_packet = std::move(packet);
    m_sequence = m_packet->GetSequenceNumber();
    m_marker = m_packet->HasMarker() ? 1 : 0;
    m_timestamp = m_packet->GetTimestamp();
}

// Lets go of the packet and blanks the copied fields with it, so that they do not describe a
// packet the holder no longer has.
void CVideoRecvFramePacket::Reset()
{
    m_packet.reset();
    m_sequence = 0;
    m_marker = 0;
    m_timestamp = 0;
}

// ---- CRTPVideoRecvFrameInfo

CRTPVideoRecvFrameInfo::~CRTPVideoRecvFrameInfo()
{
    // The start is partly inferred from neighbours, so it is held against what really arrived: a
    // packet older than the start, or below one newer than the end, shows that an inference did
    // not hold. This is traced and has no other effect.
    if (start.known && minimum.known && IsNewerSeq16(start.value, minimum.value))
        QRTP_WARN_PLAIN("CRTPVideoRecvFrameInfo: start/min sequence not right: " << ToString() << QRTP_THIS);
    if (end.known && maximum.known && IsOlderSeq16(end.value, maximum.value))
        QRTP_WARN_PLAIN("CRTPVideoRecvFrameInfo: end/max sequence not right: " << ToString() << QRTP_THIS);
}

std::string CRTPVideoRecvFrameInfo::ToString() const
{
    std::string text = "rtpTS=" + std::to_string(rtpTimestamp) + ", [startSeq, stopSeq]=[";
    AppendMark(text, start);
    text += ", ";
    AppendMark(text, end);
    text += "], [minSeq, maxSeq]=[";
    AppendMark(text, minimum);
    text += ", ";
    AppendMark(text, maximum);
    text += ']';
    return text;
}

// ---- CRTPVideoRecvFrameInfoUpdater

void CRTPVideoRecvFrameInfoUpdater::Update(uint16_t sequence, bool marker)
{
    QRTP_ASSERT_RETURN(m_currentInfo, );
    CRTPVideoRecvFrameInfo& current = *m_currentInfo;
    // The marker sits on a frame's last packet, so it settles the end even when that packet
    // overtakes earlier ones.
    if (marker)
        current.end.Set(sequence);
    // Both changes are worked out and stored before the borders are looked at, because UpdateStart
    // and UpdateEnd read the new minimum and maximum. A frame's first packet changes both; one
    // that fills a gap inside the range changes neither and tells nothing about the neighbours.
    const bool minimumChanged = !current.minimum.known || IsOlderSeq16(sequence, current.minimum.value);
    if (minimumChanged)
        current.minimum.Set(sequence);
    const bool maximumChanged = !current.maximum.known || IsNewerSeq16(sequence, current.maximum.value);
    if (maximumChanged)
        current.maximum.Set(sequence);
    if (minimumChanged)
        UpdateStart(marker);
    if (maximumChanged)
        UpdateEnd(marker);
}

// Works out where this frame starts after its lowest number has changed, and may settle the end of
// the previous frame on the way. When the gap between the two cannot be assigned, the start is
// left as it was; while it is unknown the frame does not count as complete.
void CRTPVideoRecvFrameInfoUpdater::UpdateStart(bool marker)
{
    CRTPVideoRecvFrameInfo& current = *m_currentInfo;
    const uint16_t lowest = current.minimum.value;
    if (marker) {
        current.end.Set(lowest);
        if (m_nextInfo != nullptr)
            m_nextInfo->start.Set(SeqAdd(lowest, 1));
    }
    // With no earlier frame to compare with, the lowest packet so far is taken as the start. An
    // older one that arrives later comes through here again and moves it down.
    if (m_previousInfo == nullptr) {
        current.start.Set(lowest);
        return;
    }
    CRTPVideoRecvFrameInfo& previous = *m_previousInfo;
    if (!previous.maximum.known)
        return;
    const uint16_t previousHighest = previous.maximum.value;
    // No gap: with 99 as the previous frame's highest and 100 as the lowest here, 99 is its end
    // and 100 this start, even if no marker was seen.
    if (SeqAdd(previousHighest, 1) == lowest) {
        previous.end.Set(previousHighest);
        current.start.Set(lowest);
    } else if (SeqAdd(previousHighest, 2) == lowest) {
        // One packet is missing between the frames: it belongs to whichever frame has no end yet.
        if (previous.end.Is(previousHighest)) {
            // Previous highest 98, lowest here 100: the previous frame is known to end at 98, so
            // the missing 99 is this frame's first packet and the frame stays incomplete until it
            // arrives.
            current.start.Set(SeqAdd(previousHighest, 1));
        } else {
            // Without a known end at 98, the missing 99 is taken as the previous frame's last
            // packet, and this frame starts at 100.
            previous.end.Set(SeqAdd(previousHighest, 1));
            current.start.Set(lowest);
        }
    } else if (previous.end.known) {
        // With a wider gap only a known end helps: the start is the number after it, however many
        // packets are still missing.
        current.start.Set(SeqAdd(previous.end.value, 1));
    }
}

// The mirror image of UpdateStart, run after the highest number has changed: it looks at the next
// frame and settles this end and that start. It matters for packets that arrive after the next
// frame has begun.
void CRTPVideoRecvFrameInfoUpdater::UpdateEnd(bool marker)
{
    CRTPVideoRecvFrameInfo& current = *m_currentInfo;
    const uint16_t highest = current.maximum.value;
    // A marker needs no comparison with the neighbour, so the next frame's start follows directly,
    // even before its lowest packets are in.
    if (marker) {
        current.end.Set(highest);
        if (m_nextInfo != nullptr)
            m_nextInfo->start.Set(SeqAdd(highest, 1));
        return;
    }
    if (m_nextInfo == nullptr || !m_nextInfo->minimum.known)
        return;
    CRTPVideoRecvFrameInfo& next = *m_nextInfo;
    const uint16_t nextLowest = next.minimum.value;
    if (SeqAdd(highest, 1) == nextLowest) {
        current.end.Set(highest);
        next.start.Set(nextLowest);
    } else if (SeqAdd(highest, 2) == nextLowest) {
        // Highest 104 here, next lowest 106: if this frame ends at 104, the missing 105 opens the
        // next frame. Otherwise 105 is taken as this frame's end and the next one starts at 106.
        if (current.end.Is(highest)) {
            next.start.Set(SeqAdd(highest, 1));
        } else {
            current.end.Set(SeqAdd(highest, 1));
            next.start.Set(nextLowest);
        }
    } else if (current.end.known) {
        next.start.Set(SeqAdd(current.end.value, 1));
    }
}

// ---- CRTPVideoRecvFrame

void CRTPVideoRecvFrame::CreateInfo(uint32_t rtpTimestamp, uint32_t firstWaitMs)
{
    m_currentInfo = std::make_shared<CRTPVideoRecvFrameInfo>(rtpTimestamp);
    m_firstWaitMs = firstWaitMs;
    m_lastWaitMs = kLastWaitMs;
}

// Gives false for a packet of another timestamp or a sequence number already present. The holder
// is moved from only when the packet is taken, and a refused packet changes neither the arrival
// times nor the borders.
bool CRTPVideoRecvFrame::PushPacket(FramePacketPtr& holder, uint32_t nowMs)
{
    // Read before the holder is moved into the list, as the update at the end still needs both.
    const uint16_t sequence = holder->GetSequence();
    const bool marker = holder->HasMarker();
    if (m_rtpPackets.empty()) {
        if (!m_currentInfo)
            CreateInfo(holder->GetTimestamp(), m_firstWaitMs);
        m_currentInfo->rtpTimestamp = holder->GetTimestamp();
        m_rtpPackets.push_back(std::move(holder));
        m_firstArrivalMs = nowMs;
        m_lastArrivalMs = nowMs;
    } else {
        if (!AddPacket(holder))
            return false;
        m_lastArrivalMs = nowMs;
    }
    CRTPVideoRecvFrameInfoUpdater(m_currentInfo.get(), m_previousInfo.get(), m_nextInfo.get()).Update(sequence, marker);
    return true;
}

// Keeps the list sorted by sequence number without duplicates, which IsContiguous relies on when
// it compares the count with the range.
bool CRTPVideoRecvFrame::AddPacket(FramePacketPtr& holder)
{
    QRTP_ASSERT_RETURN(!m_rtpPackets.empty(), false);
    if (holder->GetTimestamp() != GetRtpTimestamp())
        return false;
    const uint16_t sequence = holder->GetSequence();
    if (IsNewerSeq16(sequence, m_rtpPackets.back()->GetSequence())) {
        m_rtpPackets.push_back(std::move(holder));
        return true;
    }
    // Walks back to the last packet that is not newer. With 10, 11 and 14 present, 12 stops behind
    // 11 and goes in before 14, while a second 11 stops at its equal and is refused. Searching
    // from the end keeps the walk short for packets that are only slightly late.
    auto after = m_rtpPackets.end();
    while (after != m_rtpPackets.begin() && !IsOlderOrEqualSeq16((*std::prev(after))->GetSequence(), sequence))
        --after;
    if (after != m_rtpPackets.begin() && (*std::prev(after))->GetSequence() == sequence)
        return false;
    m_rtpPackets.insert(after, std::move(holder));
    return true;
}

bool CRTPVideoRecvFrame::IsContiguous() const
{
    if (m_rtpPackets.empty() || !m_currentInfo)
        return false;
    const CRTPVideoRecvFrameInfo& info = *m_currentInfo;
    // The 16-bit cast makes the range hold across the wrap: minimum 65534 and maximum 1 give 4,
    // for 65534, 65535, 0 and 1. As there are no duplicates, an equal count means no gap.
    const auto span = static_cast<uint16_t>(info.maximum.value - info.minimum.value + 1);
    return info.minimum.known && info.maximum.known && m_rtpPackets.size() == span;
}

bool CRTPVideoRecvFrame::IsComplete() const
{
    if (!IsContiguous())
        return false;
    const CRTPVideoRecvFrameInfo& info = *m_currentInfo;
    // A run without gaps is not enough, since packets may be missing at either side; both borders
    // must be known and must be the ones that arrived.
    return info.start.Is(info.minimum.value) && info.end.Is(info.maximum.value);
}

// Tells whether the frame may leave the buffer, and why. Completeness is tested first, so a whole
// frame is not reported as overflowed or late. `cause` is left alone when the answer is false.
bool CRTPVideoRecvFrame::IsReady(uint32_t nowMs, FramePopCause& cause) const
{
    if (IsComplete()) {
        cause = FRAME_POP_COMPLETE;
        return true;
    }
    if (m_rtpPackets.size() >= kMaxPacketCount) {
        cause = FRAME_POP_OVERFLOW;
        return true;
    }
    // Both waits must be over, so a frame whose packets still trickle in is kept past the first
    // one. With waits of, say, 300 and 50 ms and packets at 0 and 280, it times out after 330. A
    // wait of 0 switches the timeout off, as its half of the condition stays false.
    const bool firstWaitOver = m_firstWaitMs != 0 && IsNewerSeq32(nowMs, m_firstArrivalMs + m_firstWaitMs);
    const bool lastWaitOver = m_lastWaitMs != 0 && IsNewerSeq32(nowMs, m_lastArrivalMs + m_lastWaitMs);
    if (firstWaitOver && lastWaitOver) {
        cause = FRAME_POP_TIMEOUT;
        return true;
    }
    return false;
}

// Brings the frame back to an empty state with the default waits. The info objects are shared, so
// neighbours that still refer to them keep what they have learned.
void CRTPVideoRecvFrame::Clear()
{
    m_rtpPackets.clear();
    m_currentInfo.reset();
    m_previousInfo.reset();
    m_nextInfo.reset();
    m_firstArrivalMs = 0;
    m_lastArrivalMs = 0;
    m_firstWaitMs = kFirstWaitMs;
    m_lastWaitMs = kLastWaitMs;
}

std::string CRTPVideoRecvFrame::ToString() const
{
    if (m_rtpPackets.empty() || !m_currentInfo)
        return "[]";
    const CRTPVideoRecvFrameInfo& info = *m_currentInfo;
    const CRTPPacket* first = m_rtpPackets.front()->GetPacket();
    std::string marks;
    uint16_t expected = info.minimum.value;
    // Draws the frame as one character per sequence number: s for the start, m for the end, * for
    // both, 1 for other packets and 0 for missing ones. Packets 10, 11 and 13 of a frame from 10
    // to 13 give s10m, followed by 3/4 for the packets present and the length.
    for (const FramePacketPtr& holder : m_rtpPackets) {
        const uint16_t sequence = holder->GetSequence();
        AppendMarks(marks, static_cast<uint16_t>(sequence - expected), '0');
        const bool start = info.start.Is(sequence);
        const bool end = info.end.Is(sequence);
        AppendMarks(marks, 1, start && end ? '*' : start ? 's' : end ? 'm' : '1');
        expected = SeqAdd(sequence, 1);
    }
    const std::string span = info.start.known && info.end.known
                                 ? std::to_string(static_cast<uint16_t>(info.end.value - info.start.value + 1))
                                 : "n";
    return "ssrc=" + std::to_string(first != nullptr ? first->GetSSRC() : 0) +
           ", rtpTS=" + std::to_string(m_rtpPackets.front()->GetTimestamp()) + ", [" +
           std::to_string(info.minimum.value) + ", " + std::to_string(info.maximum.value) + "]:[" + marks + "]:[" +
           std::to_string(m_rtpPackets.size()) + "/" + span + "]";
}

// ---- CRTPVideoRecvFrameManager

CRTPVideoRecvFrameManager::CRTPVideoRecvFrameManager(FrameCallback frameCallback)
    : m_frameCallback(std::move(frameCallback))
{}

// Frames still waiting are discarded and do not reach the frame callback.
CRTPVideoRecvFrameManager::~CRTPVideoRecvFrameManager()
{
    ClearFrames();
}

void CRTPVideoRecvFrameManager::PushPacket(RTPPacketPtr packet, uint32_t nowMs)
{
    if (!packet)
        return;
    FramePacketPtr holder = m_holderPool.Get();
    holder->Take(std::move(packet));

    const COverlapGuard::Scope guard(m_guard);
    m_ssrc = holder->GetPacket()->GetSSRC();
    ++m_pushedPackets;
    QRTP_VERBOSE("CRTPVideoRecvFrameManager::PushPacket: ssrc=" << m_ssrc << ", TS=" << holder->GetTimestamp()
                                                                << ", Seq=" << holder->GetSequence()
                                                                << ", marker=" << holder->HasMarker());
    // Tested before a frame is looked up, because a late packet would otherwise open a new frame
    // for a timestamp that has already been handed on.
    if (PacketDropCause cause{}; IsPacketExpired(*holder, cause)) {
        NotifyPacketDrop(1, cause);
        return;
    }
    CRTPVideoRecvFrame* frame = GetOrCreateFrame(*holder);
    if (frame == nullptr) {
        NotifyPacketDrop(1, PACKET_DROP_INVALID_SEQ);
        return;
    }
    // The packet goes in before the frames are checked, since it may be the one that completes its
    // frame. The check covers all frames, so this is also where older ones are found to have timed
    // out.
    frame->PushPacket(holder, nowMs);
    PopReadyFrames(nowMs);
}

// Compares a packet with the last popped frame and sets `cause` when it comes too late. Before the
// first pop, and after the frames have been cleared, there is nothing to compare with and the
// packet passes.
bool CRTPVideoRecvFrameManager::IsPacketExpired(const CVideoRecvFramePacket& holder, PacketDropCause& cause) const
{
    if (!m_lastPoppedInfo)
        return false;
    const CRTPVideoRecvFrameInfo& last = *m_lastPoppedInfo;
    const uint16_t sequence = holder.GetSequence();
    // The timestamp settles it whatever the sequence number: a frame cannot be extended once it
    // has been handed on.
    if (holder.GetTimestamp() == last.rtpTimestamp) {
        cause = PACKET_DROP_FRAME_POPPED;
        QRTP_WARN("CRTPVideoRecvFrameManager::IsPacketExpired: [PacketDropping]: Frame just being popped out, ssrc="
                  << m_ssrc << ", seq=" << sequence << ", rtpTS=" << holder.GetTimestamp()
                  << ", lastMinSeq=" << last.minimum.value << ", lastFrameSeq=" << last.maximum.value
                  << ", hasStartSeq=" << int{last.start.known} << ", hasEndSeq=" << int{last.end.known}
                  << ", lastFrameRtpTS=" << last.rtpTimestamp);
        return true;
    }
    const uint16_t lastHighest = last.maximum.value;
    // With 20000 as the last highest, 15000 to 20000 count as too old. 14999 is more than
    // kNewRangeDistance behind and passes as the start of a new range, so a sender that jumps back
    // is not shut out.
    if (!last.maximum.known || IsNewerSeq16(sequence, lastHighest) ||
        IsNewerSeq16(lastHighest, SeqAdd(sequence, kNewRangeDistance)))
        return false;
    cause = PACKET_DROP_TOO_OLD;
    QRTP_WARN("CRTPVideoRecvFrameManager::IsPacketExpired: [PacketDropping]: Packet too old, ssrc="
              << m_ssrc << ", seq=" << sequence << ", rtpTS=" << holder.GetTimestamp()
              << ", lastFrameSeq=" << lastHighest << ", lastFrameRtpTS=" << last.rtpTimestamp
              << ", seqDiff=" << static_cast<uint16_t>(lastHighest - sequence));
    return true;
}

CRTPVideoRecvFrame* CRTPVideoRecvFrameManager::FindFrameByTimestamp(uint32_t rtpTimestamp) const
{
    for (const RecvFramePtr& frame : m_frames) {
        if (frame->GetRtpTimestamp() == rtpTimestamp)
            return frame.get();
    }
    return nullptr;
}

CRTPVideoRecvFrame* CRTPVideoRecvFrameManager::GetOrCreateFrame(const CVideoRecvFramePacket& holder)
{
    if (CRTPVideoRecvFrame* frame = FindFrameByTimestamp(holder.GetTimestamp()))
        return frame;
    return m_frames.empty() ? CreateFirstFrame(holder) : CreateFrameForPacketReverse(holder);
}

// Screen sharing gets a first wait of its own; the stream kind is read when the frame is made, so
// a later change does not reach frames already waiting.
RecvFramePtr CRTPVideoRecvFrameManager::NewFrame(uint32_t rtpTimestamp)
{
    RecvFramePtr frame = m_framePool.Get();
    frame->CreateInfo(rtpTimestamp, m_streamKind == STREAM_KIND_SCREEN_SHARE
                                        ? CRTPVideoRecvFrame::kScreenShareFirstWaitMs
                                        : CRTPVideoRecvFrame::kFirstWaitMs);
    return frame;
}

CRTPVideoRecvFrame* CRTPVideoRecvFrameManager::CreateFirstFrame(const CVideoRecvFramePacket& holder)
{
    QRTP_ASSERT(m_frames.empty());
    RecvFramePtr frame = NewFrame(holder.GetTimestamp());
    // Links to the last popped frame, so that the start can be checked against where that one
    // ended. Without one, the lowest packet counts as the start.
    frame->SetPreviousInfo(m_lastPoppedInfo);
    return m_frames.emplace_back(std::move(frame)).get();
}

// Finds the index at which a new frame keeps the list in sequence order; the list's size means
// append. With frames 10 to 12 and 20 to 22, 25 gives 2, 15 gives 1 and 5 gives 0. 11 lies inside
// a frame of another timestamp and is refused.
bool CRTPVideoRecvFrameManager::FindInsertBeforePoint(uint16_t sequence, size_t& position) const
{
    QRTP_ASSERT_RETURN(!m_frames.empty(), false);
    // The usual case, a packet newer than all that is waiting, needs no search.
    if (IsNewerSeq16(sequence, m_frames.back()->Info()->maximum.value)) {
        position = m_frames.size();
        return true;
    }
    size_t index = m_frames.size();
    // Passes over the frames that begin after the packet; the one before `index` is then the only
    // one that could contain it.
    while (index > 0 && IsNewerSeq16(m_frames[index - 1]->Info()->minimum.value, sequence))
        --index;
    if (index == 0) {
        position = 0;
        return true;
    }
    const CRTPVideoRecvFrame& frame = *m_frames[index - 1];
    if (IsNewerSeq16(sequence, frame.Info()->maximum.value)) {
        position = index;
        return true;
    }
    QRTP_WARN("CRTPVideoRecvFrameManager::FindInsertBeforePoint: Invalid pakcet sequence, " << frame.ToString()
                                                                                            << ", pktSeq=" << sequence);
    return false;
}

// Makes a frame for a timestamp not seen among the waiting ones and links it with its neighbours
// in both directions. The links are set before the packet goes in, because its update settles the
// borders through them.
CRTPVideoRecvFrame* CRTPVideoRecvFrameManager::CreateFrameForPacketReverse(const CVideoRecvFramePacket& holder)
{
    QRTP_ASSERT_RETURN(!m_frames.empty(), nullptr);
    size_t position = 0;
    if (!FindInsertBeforePoint(holder.GetSequence(), position)) {
        QRTP_WARN("CRTPVideoRecvFrameManager::CreateFrameForPacketReverse: Not find proper frame for packet with seq="
                  << holder.GetSequence() << ", rtpTS=" << holder.GetTimestamp());
        return nullptr;
    }
    RecvFramePtr frame = NewFrame(holder.GetTimestamp());
    const FrameInfoPtr& info = frame->Info();
    if (position == m_frames.size()) {
        CRTPVideoRecvFrame& newest = *m_frames.back();
        frame->SetPreviousInfo(newest.Info());
        newest.SetNextInfo(info);
    } else if (position == 0) {
        CRTPVideoRecvFrame& oldest = *m_frames.front();
        // The new frame takes over the link to what came before the oldest one, which may be the
        // last popped frame, and then stands between the two.
        frame->SetPreviousInfo(oldest.PreviousInfo());
        frame->SetNextInfo(oldest.Info());
        oldest.SetPreviousInfo(info);
    } else {
        CRTPVideoRecvFrame& older = *m_frames[position - 1];
        CRTPVideoRecvFrame& newer = *m_frames[position];
        frame->SetPreviousInfo(older.Info());
        frame->SetNextInfo(newer.Info());
        older.SetNextInfo(info);
        newer.SetPreviousInfo(info);
    }
    return m_frames.insert(m_frames.begin() + static_cast<std::ptrdiff_t>(position), std::move(frame))->get();
}

// Pops for as long as some frame is ready, then trims the list to its maximum from the oldest
// side.
void CRTPVideoRecvFrameManager::PopReadyFrames(uint32_t nowMs)
{
    while (!m_frames.empty()) {
        size_t index = 0;
        FramePopCause cause = FRAME_POP_COMPLETE;
        // The search goes on past frames that are not ready, so an incomplete old frame does not
        // hold back a complete newer one.
        while (index < m_frames.size() && !m_frames[index]->IsReady(nowMs, cause))
            ++index;
        if (index == m_frames.size())
            break;
        // Reported before the pop, while the frame is still in the list.
        ReportFrameDelay(nowMs, *m_frames[index]);
        PopFramesUpTo(index, cause);
    }
    while (m_frames.size() > m_maxFrameCount)
        PopFrame(FRAME_POP_OVERFLOW);
}

// Pops the older frames first, with FRAME_POP_PUSHED, to keep the order. If the third frame is
// complete, the two before it leave as pushed and it leaves as complete.
void CRTPVideoRecvFrameManager::PopFramesUpTo(size_t index, FramePopCause cause)
{
    QRTP_ASSERT_RETURN(index < m_frames.size(), );
    for (; index > 0; --index)
        PopFrame(FRAME_POP_PUSHED);
    PopFrame(cause);
}

void CRTPVideoRecvFrameManager::PopFrame(FramePopCause cause)
{
    // The frame leaves the list and becomes the last popped one before the callbacks run, so they
    // find the manager's state already up to date.
    RecvFramePtr frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_lastPoppedInfo = frame->Info();
    const bool complete = frame->IsComplete();
    if (!complete)
        ++m_incompleteFrames;
    if (!m_frameCallback)
        return;
    QRTP_VERBOSE("CRTPVideoRecvFrameManager::PopFrame: ssrc=" << m_ssrc << ",complete=" << int{complete}
                                                              << ",cause=" << cause << ",info=" << frame->ToString());
    NotifyFramePopped(cause);
    m_frameCallback(frame);
}

void CRTPVideoRecvFrameManager::NotifyFramePopped(FramePopCause cause)
{
    if (cause < kFramePopCauseCount)
        ++m_popCounts[cause];
    // The total is the sum of the counts per cause, so there is no separate counter to keep in
    // step.
    const uint32_t total = GetTotalFramePopCount();
    if (total % kPopSummaryPeriod == 0) {
        QRTP_INFO("CRTPVideoRecvFrameManager::NotifyFramePopped: ssrc="
                  << m_ssrc << ", incomplete/total=" << m_incompleteFrames << "/" << total
                  << ": [complete=" << m_popCounts[FRAME_POP_COMPLETE] << ", timeout=" << m_popCounts[FRAME_POP_TIMEOUT]
                  << ", overflow=" << m_popCounts[FRAME_POP_OVERFLOW] << ", pushed=" << m_popCounts[FRAME_POP_PUSHED]
                  << "]" << (m_streamKind == STREAM_KIND_SCREEN_SHARE ? ",[ScreenShare]" : ",[Video]"));
    }
    if (m_popCauseCallback)
        m_popCauseCallback(cause);
}

void CRTPVideoRecvFrameManager::NotifyPacketDrop(uint32_t packetCount, PacketDropCause cause)
{
    QRTP_VERBOSE("CRTPVideoRecvFrameManager::NotifyPacketDrop: packetCount=" << packetCount << ", cause=" << cause);
    const uint32_t before = GetTotalPacketDropCount();
    if (cause < kPacketDropCauseCount)
        m_dropCounts[cause] += packetCount;
    // A report may cover several packets and step over a multiple of the period, so the crossing
    // is tested: 95 before and 10 more make 105 and give a trace. The 64-bit sum cannot wrap.
    const bool crossedPeriod = before % kDropSummaryPeriod + uint64_t{packetCount} >= kDropSummaryPeriod;
    if (crossedPeriod || get_external_trace_mask() >= kTraceVerbose) {
        QRTP_INFO("CRTPVideoRecvFrameManager::NotifyPacketDrop: ssrc="
                  << m_ssrc << ", total=" << GetTotalPacketDropCount() << ": [" << kDropCauseNames[0] << "="
                  << m_dropCounts[0] << ", " << kDropCauseNames[1] << "=" << m_dropCounts[1] << ", "
                  << kDropCauseNames[2] << "=" << m_dropCounts[2] << ", " << kDropCauseNames[3] << "="
                  << m_dropCounts[3] << ", " << kDropCauseNames[4] << "=" << m_dropCounts[4] << "]");
    }
    if (m_dropCallback)
        m_dropCallback(packetCount, cause);
}

// Counts and traces frames that waited longer than half their first wait; with a wait of 300 ms,
// 150 is still quiet and 151 is not. A new longest delay is traced at once, the others only now
// and then.
void CRTPVideoRecvFrameManager::ReportFrameDelay(uint32_t nowMs, const CRTPVideoRecvFrame& frame)
{
    // The unsigned difference stays right when the millisecond tick wraps between arrival and now.
    const uint32_t delayMs = nowMs - frame.GetFirstArrival();
    const uint32_t limitMs = frame.GetFirstWait();
    const uint32_t halfMs = limitMs / 2;
    if (delayMs <= halfMs)
        return;
    ++m_longDelayCount;
    const CRTPVideoRecvFrameInfo& info = *frame.Info();
    const uint16_t start = info.start.known ? info.start.value : 0;
    if (delayMs > m_maxFrameDelayMs) {
        QRTP_INFO_PLAIN("CRTPVideoRecvFrame frame buffer take "
                        << halfMs << "+ms delay=" << delayMs << ",ts=" << info.rtpTimestamp << ",seq=" << start
                        << ",maxInterval=" << limitMs << ",times=" << m_longDelayCount << ",max=" << delayMs
                        << QRTP_THIS);
    } else {
        QRTP_INFO_PLAIN_EVERY(kFrameDelayTracePeriod, "CRTPVideoRecvFrame frame buffer take "
                                                          << halfMs << "+ms delay=" << delayMs
                                                          << ",ts=" << info.rtpTimestamp << ",seq=" << start
                                                          << ",maxInterval=" << limitMs << ",times=" << m_longDelayCount
                                                          << ",max=" << m_maxFrameDelayMs << QRTP_THIS);
    }
    // Raised after the comparison above, which needs the previous maximum.
    m_maxFrameDelayMs = std::max(m_maxFrameDelayMs, delayMs);
}

// Hands on the frames that are ready at `nowMs`, with the older ones they push out. What remains
// after that is discarded without reaching the frame callback.
void CRTPVideoRecvFrameManager::FlushLastFrame(uint32_t nowMs)
{
    const COverlapGuard::Scope guard(m_guard);
    if (!m_frames.empty())
        QRTP_INFO("CRTPVideoRecvFrameManager::FlushLastFrame size=" << m_frames.size());
    PopReadyFrames(nowMs);
    ClearFrames();
}

void CRTPVideoRecvFrameManager::Clear()
{
    const COverlapGuard::Scope guard(m_guard);
    ClearFrames();
}

// Forgetting the last popped frame along with the waiting ones lets the next packet in whatever
// its number, and its frame starts without a predecessor. The counters are kept.
void CRTPVideoRecvFrameManager::ClearFrames()
{
    m_frames.clear();
    m_lastPoppedInfo.reset();
}

uint32_t CRTPVideoRecvFrameManager::GetFramePopCount(FramePopCause cause) const
{
    return cause < kFramePopCauseCount ? m_popCounts[cause] : 0;
}

uint32_t CRTPVideoRecvFrameManager::GetTotalFramePopCount() const
{
    return std::accumulate(std::begin(m_popCounts), std::end(m_popCounts), 0U);
}

uint32_t CRTPVideoRecvFrameManager::GetPacketDropCount(PacketDropCause cause) const
{
    return cause < kPacketDropCauseCount ? m_dropCounts[cause] : 0;
}

uint32_t CRTPVideoRecvFrameManager::GetTotalPacketDropCount() const
{
    return std::accumulate(std::begin(m_dropCounts), std::end(m_dropCounts), 0U);
}

} // namespace qrtp
