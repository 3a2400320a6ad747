#pragma once

// Groups the received packets of a video stream into frames by RTP timestamp, infers where each frame starts and ends
// from marker bits and from its neighbours, and hands the frames on oldest first, each with the reason why.

#include "base/object_pool.h"
#include "packet/rtp_packet_ptr.h"
#include "qrtp/media_data.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrtp {

/// Why a received packet was dropped after its stream took it.
enum PacketDropCause : uint32_t {
    /// Its sequence number lies inside the range of a frame of another timestamp.
    PACKET_DROP_INVALID_SEQ = 0,
    /// Its frame was handed on already.
    PACKET_DROP_FRAME_POPPED = 1,
    /// It is older than the last frame handed on.
    PACKET_DROP_TOO_OLD = 2,
    PACKET_DROP_STAP_ERROR = 3,
    /// Its FU-A run had a gap, or no start or end.
    PACKET_DROP_FU_INCOMPLETE = 4,
};
inline constexpr uint32_t kPacketDropCauseCount = 5;
inline constexpr uint32_t kFramePopCauseCount = 4;

/// Traces calls of one object that overlap, as from two threads at once. Calls in turn from several threads are
/// right. The check itself is thread-safe.
class COverlapGuard {
public:
    class Scope {
    public:
        explicit Scope(COverlapGuard& guard);
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { m_guard.m_inside.fetch_sub(1, std::memory_order_release); }

    private:
        COverlapGuard& m_guard;
    };

private:
    std::atomic<uint32_t> m_inside{0};
};

/// One received packet with what the frame manager reads of it. Pooled.
class CVideoRecvFramePacket {
public:
    void Take(RTPPacketPtr packet);
    /// The packet, which its user may take over.
    RTPPacketPtr& Packet() { return m_packet; }
    const CRTPPacket* GetPacket() const { return m_packet.get(); }
    uint16_t GetSequence() const { return m_sequence; }
    bool HasMarker() const { return m_marker != 0; }
    uint32_t GetTimestamp() const { return m_timestamp; }
    void Reset();

private:
    RTPPacketPtr m_packet;
    uint16_t m_sequence = 0;
    uint8_t m_marker = 0;
    uint32_t m_timestamp = 0;
};

using FramePacketPtr = Pooled<CVideoRecvFramePacket>;
using FramePacketList = std::vector<FramePacketPtr>;

/// What is known of one frame's sequence range. Shared between the frame and its neighbours, which update it.
struct CRTPVideoRecvFrameInfo {
    /// A sequence number that may not be known yet.
    struct Mark {
        bool known = false;
        uint16_t value = 0;

        void Set(uint16_t sequence)
        {
            known = true;
            value = sequence;
        }
        bool Is(uint16_t sequence) const { return known && value == sequence; }
    };

    explicit CRTPVideoRecvFrameInfo(uint32_t timestamp) : rtpTimestamp(timestamp) {}
    CRTPVideoRecvFrameInfo(const CRTPVideoRecvFrameInfo&) = delete;
    CRTPVideoRecvFrameInfo& operator=(const CRTPVideoRecvFrameInfo&) = delete;
    /// Traces a start after the minimum or an end before the maximum.
    ~CRTPVideoRecvFrameInfo();

    std::string ToString() const;

    uint32_t rtpTimestamp;
    Mark start;
    Mark end;
    Mark minimum; ///< Of the packets received.
    Mark maximum;
};

using FrameInfoPtr = std::shared_ptr<CRTPVideoRecvFrameInfo>;

/// Infers starts and ends from one packet's sequence number and marker and from the neighbouring frames.
class CRTPVideoRecvFrameInfoUpdater {
public:
    CRTPVideoRecvFrameInfoUpdater(CRTPVideoRecvFrameInfo* current, CRTPVideoRecvFrameInfo* previous,
                                  CRTPVideoRecvFrameInfo* next)
        : m_currentInfo(current), m_previousInfo(previous), m_nextInfo(next)
    {}

    void Update(uint16_t sequence, bool marker);

private:
    void UpdateStart(bool marker);
    void UpdateEnd(bool marker);

    CRTPVideoRecvFrameInfo* m_currentInfo;
    CRTPVideoRecvFrameInfo* m_previousInfo;
    CRTPVideoRecvFrameInfo* m_nextInfo;
};

/// One frame being assembled: its packets, sorted by sequence number, and its infos. Pooled.
class CRTPVideoRecvFrame {
public:
    static constexpr uint32_t kFirstWaitMs = 1000;
    static constexpr uint32_t kScreenShareFirstWaitMs = 1200;
    static constexpr uint32_t kLastWaitMs = 500;
    /// An incomplete frame of this many packets is handed on at once, so that a peer cannot grow it without end.
    static constexpr uint32_t kMaxPacketCount = 8192;

    /// False for a packet of another timestamp or a copy of one held.
    bool PushPacket(FramePacketPtr& holder, uint32_t nowMs);
    bool IsComplete() const;
    bool IsReady(uint32_t nowMs, FramePopCause& cause) const;
    /// No gap between the lowest and the highest packet; start and end need not be known.
    bool IsContiguous() const;
    uint32_t GetRtpTimestamp() const { return m_currentInfo ? m_currentInfo->rtpTimestamp : 0; }
    /// A new info for the frame, replacing any it had.
    void CreateInfo(uint32_t rtpTimestamp, uint32_t firstWaitMs);
    /// Returns the packets to their pool and drops the three infos.
    void Clear();
    void Reset() { Clear(); }
    std::string ToString() const;

    /// The packets in sequence order; their user may take the packets out of the holders.
    FramePacketList& Packets() { return m_rtpPackets; }
    const FramePacketList& Packets() const { return m_rtpPackets; }
    const FrameInfoPtr& Info() const { return m_currentInfo; }
    const FrameInfoPtr& PreviousInfo() const { return m_previousInfo; }
    const FrameInfoPtr& NextInfo() const { return m_nextInfo; }
    void SetPreviousInfo(FrameInfoPtr info) { m_previousInfo = std::move(info); }
    void SetNextInfo(FrameInfoPtr info) { m_nextInfo = std::move(info); }
    uint32_t GetFirstArrival() const { return m_firstArrivalMs; }
    uint32_t GetFirstWait() const { return m_firstWaitMs; }

private:
    bool AddPacket(FramePacketPtr& holder);

    FramePacketList m_rtpPackets;
    FrameInfoPtr m_currentInfo;
    FrameInfoPtr m_previousInfo;
    FrameInfoPtr m_nextInfo;
    uint32_t m_firstArrivalMs = 0;
    uint32_t m_lastArrivalMs = 0;
    uint32_t m_firstWaitMs = kFirstWaitMs;
    uint32_t m_lastWaitMs = kLastWaitMs;
};

using RecvFramePtr = Pooled<CRTPVideoRecvFrame>;

/// Sits between a receiving video stream's reorder buffer and its depacketizer. There is no timer: frames time out
/// when a packet is pushed or the stream flushes. Pushes, flushes and clears come from the receive thread and the
/// reorder buffer's timer thread in turn, never at once; the manager takes no lock of its own.
class CRTPVideoRecvFrameManager {
public:
    enum StreamKind : uint32_t { STREAM_KIND_VIDEO = 0, STREAM_KIND_SCREEN_SHARE = 1 };
    static constexpr uint32_t kMaxFrameCount = 4;
    static constexpr int32_t kPoolCapacity = 128;

    /// Gets each frame handed on; it may move the frame out of the handle to keep it.
    using FrameCallback = std::function<void(RecvFramePtr& frame)>;
    using DropCallback = std::function<void(uint32_t packetCount, PacketDropCause cause)>;
    using PopCauseCallback = std::function<void(FramePopCause cause)>;

    explicit CRTPVideoRecvFrameManager(FrameCallback frameCallback = nullptr);
    CRTPVideoRecvFrameManager(const CRTPVideoRecvFrameManager&) = delete;
    CRTPVideoRecvFrameManager& operator=(const CRTPVideoRecvFrameManager&) = delete;
    ~CRTPVideoRecvFrameManager();

    void SetStreamKind(StreamKind kind) { m_streamKind = kind; }
    void SetFrameCallback(FrameCallback callback) { m_frameCallback = std::move(callback); }
    void SetDropCallback(DropCallback callback) { m_dropCallback = std::move(callback); }
    void SetFramePopCauseCallback(PopCauseCallback callback) { m_popCauseCallback = std::move(callback); }

    /// Files a packet that left the reorder buffer and hands on the frames that are ready.
    void PushPacket(RTPPacketPtr packet, uint32_t nowMs);
    /// Hands on the ready frames and discards the rest; the next packets are judged afresh.
    void FlushLastFrame(uint32_t nowMs);
    /// Counts a dropped packet; the depacketizers report theirs here too.
    void NotifyPacketDrop(uint32_t packetCount, PacketDropCause cause);
    /// Discards every frame without handing it on, and forgets the last one handed on.
    void Clear();

    uint32_t GetFramePopCount(FramePopCause cause) const;
    uint32_t GetTotalFramePopCount() const;
    uint32_t GetPacketDropCount(PacketDropCause cause) const;
    uint32_t GetTotalPacketDropCount() const;
    uint32_t GetIncompleteFrameCount() const { return m_incompleteFrames; }
    uint32_t GetPushedPacketCount() const { return m_pushedPackets; }
    size_t GetFrameCount() const { return m_frames.size(); }

private:
    using FrameList = std::deque<RecvFramePtr>;

    bool IsPacketExpired(const CVideoRecvFramePacket& holder, PacketDropCause& cause) const;
    CRTPVideoRecvFrame* FindFrameByTimestamp(uint32_t rtpTimestamp) const;
    CRTPVideoRecvFrame* GetOrCreateFrame(const CVideoRecvFramePacket& holder);
    CRTPVideoRecvFrame* CreateFirstFrame(const CVideoRecvFramePacket& holder);
    CRTPVideoRecvFrame* CreateFrameForPacketReverse(const CVideoRecvFramePacket& holder);
    /// Where a frame for a packet of this sequence number goes; false when it lies inside another frame.
    bool FindInsertBeforePoint(uint16_t sequence, size_t& position) const;
    RecvFramePtr NewFrame(uint32_t rtpTimestamp);

    void PopReadyFrames(uint32_t nowMs);
    void PopFramesUpTo(size_t index, FramePopCause cause);
    void PopFrame(FramePopCause cause);
    void NotifyFramePopped(FramePopCause cause);
    void ReportFrameDelay(uint32_t nowMs, const CRTPVideoRecvFrame& frame);
    void ClearFrames();

    StreamKind m_streamKind = STREAM_KIND_VIDEO;
    FrameList m_frames; ///< Oldest first.
    FrameInfoPtr m_lastPoppedInfo;
    uint32_t m_maxFrameCount = kMaxFrameCount;
    FrameCallback m_frameCallback;
    DropCallback m_dropCallback;
    PopCauseCallback m_popCauseCallback;
    uint32_t m_ssrc = 0;
    uint32_t m_popCounts[kFramePopCauseCount] = {};
    uint32_t m_dropCounts[kPacketDropCauseCount] = {};
    uint32_t m_incompleteFrames = 0;
    uint32_t m_pushedPackets = 0;
    COverlapGuard m_guard;
    MMObjectManager<CVideoRecvFramePacket> m_holderPool{"CVideoRecvFramePacket", kPoolCapacity};
    MMObjectManager<CRTPVideoRecvFrame> m_framePool{"CRTPVideoRecvFrame", kPoolCapacity};
    uint32_t m_maxFrameDelayMs = 0;
    uint32_t m_longDelayCount = 0;
};

/// Appends `count` times `mark`, but lets `marks` grow to no more than 1024 characters, however large the gaps of a
/// peer's sequence numbers.
void AppendMarks(std::string& marks, size_t count, char mark);

} // namespace qrtp
