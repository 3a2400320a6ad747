#pragma once

#include "base/object_key.h"
#include "qrtp/result.h"
#include "send/pacing_context.h"
#include "send/smooth_send_scheduler.h"
#include "send/token_bucket.h"
#include "video/video_units.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qrtp {

/// Owns one frame of a smooth-send buffer and gives it back to its pool.
using FrameHolder = Pooled<CFrameUnit>;

/// Told of the packets and events of a smooth-send buffer, on the session's smooth-send thread.
class IFrameSendBufferSink {
public:
    /// Sends one packet now; non-zero refuses it.
    virtual uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame) = 0;
    /// A frame has left the buffer completely.
    virtual uint32_t OnFrameSent(uint32_t channelId) = 0;
    /// A base-layer frame was dropped; a key frame is needed.
    virtual uint32_t OnT0FrameDropped(uint32_t ssrc) = 0;
    virtual uint32_t OnMaxDelayReached(uint32_t ssrc) = 0;
    virtual void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                                    uint32_t maxBytes) = 0;
    virtual ~IFrameSendBufferSink() = default;
};

/// The bytes that a buffer may still send in one tick, and the full bursts that tell an oversize packet.
struct TickBudget {
    /// Of the session's bucket, lowered by every packet.
    uint32_t total = 0;
    /// Of the buffer's own bucket, lowered by media packets.
    uint32_t media = 0;
    uint32_t fullSession = 0;
    /// 0 without a group bucket.
    uint32_t fullGroup = 0;
    uint32_t fullMedia = 0;
};

/// The settings that a bandwidth owner gives a smooth-send buffer. Any thread.
class ISendBufferControl {
public:
    virtual void UpdateBandwidth(uint32_t bytesPerSecond) = 0;
    virtual void SetProbing(uint8_t probing) = 0;
    virtual void SetTokenBucket(std::shared_ptr<CTokenBucket> /*bucket*/) {}
    virtual ~ISendBufferControl() = default;
};

/// A smooth-send buffer as its frame smooth send drives it.
class IFrameSendBuffer : public ISendBufferControl {
public:
    virtual uint32_t InputData(FrameHolder frame) = 0;
    virtual uint32_t SetMaxPacketSize(uint16_t bytes) = 0;
    virtual void SetMaxDelay(uint32_t delayMs) = 0;
    /// On the scheduler's thread.
    virtual void Reset() = 0;
    virtual void SetTransportType(bool isTransportType1) = 0;
};

/// Holds the encoded frames of one sending SSRC of a video or screen-share session and lets their packets out, one
/// scheduler tick at a time, paced by its own token bucket and the session's bucket above it. Each tick first sends
/// the waiting retransmission and FEC packets of the session, which hold media back while they wait. The variants add
/// the per-tick output and the dropping policy.
///
/// Frames are queued and sent on the session's smooth-send thread. UpdateBandwidth, SetProbing, SetTokenBucket,
/// SetMaxPacketSize and SetMaxDelay may come from any thread; what the tick reads of them is atomic or under the
/// bucket's lock. The destructor may run on any thread.
class CFrameSmoothSendBuffer : public IFrameSendBuffer, public CObjectKey {
public:
    static constexpr uint32_t kDefaultBandwidth = 320000;
    static constexpr uint32_t kMaxFrameCount = 900;
    static constexpr uint16_t kDefaultMaxPacketSize = 1200;
    static constexpr uint32_t kDefaultMaxDelayMs = 800;
    /// What the delay limit becomes while the session observes whether to downgrade.
    static constexpr uint32_t kDowngradingDelayMs = 50;
    /// A buffer found empty on more ticks than this leaves the scheduler.
    static constexpr uint8_t kMaxIdleTicks = 50;
    /// A debt beyond this is forgiven.
    static constexpr int32_t kTokenFloorBytes = -20000;
    /// The 30-ms bursts.
    static constexpr uint32_t kBurstMs = 30;

    CFrameSmoothSendBuffer(IFrameSendBufferSink* sink, std::string_view className, std::string_view tag,
                           std::shared_ptr<IPacingContext> context);
    ~CFrameSmoothSendBuffer() override;
    CFrameSmoothSendBuffer(const CFrameSmoothSendBuffer&) = delete;
    CFrameSmoothSendBuffer& operator=(const CFrameSmoothSendBuffer&) = delete;

    void UpdateBandwidth(uint32_t bytesPerSecond) override;
    void SetProbing(uint8_t probing) override;
    /// The session's bucket becomes the parent of the buffer's own.
    void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket) override;
    /// 0 for a queued or dropped frame; QRTP_ERR_INVALID_PARAM without a frame or a session.
    uint32_t InputData(FrameHolder frame) override;
    uint32_t SetMaxPacketSize(uint16_t bytes) override;
    void SetMaxDelay(uint32_t delayMs) override;
    void Reset() override {}
    void SetTransportType(bool /*isTransportType1*/) override {}
    /// One tick.
    virtual void OnTimerFromSmoothSender();

    // What the tick is made of, for the variants.
    void AddFrame(FrameHolder frame);
    int32_t SendFecPackets(uint32_t& budget, bool probing, const TickBudget& full);
    int32_t SendRtxPackets(uint32_t& budget, bool probing, bool probeRequest, const TickBudget& full);
    void SendProbingRtxPackets(uint32_t& budget, const TickBudget& full);
    bool IsFull() const { return m_frames.size() >= kMaxFrameCount; }
    static void DeductBudget(uint32_t& budget, uint32_t bytes) { budget = bytes >= budget ? 0 : budget - bytes; }
    uint32_t DeductBufferedBytes(uint32_t bytes);

    // For tests and the session.
    uint32_t GetSsrc() const { return m_ssrc; }
    uint32_t GetMaxBytes() const { return m_maxBytes.load(); }
    uint32_t GetBufferedBytes() const { return m_currentBufferSizeWithBytes; }
    uint32_t GetBufferedTimeMs() const { return m_bufferedTimeMs; }
    size_t GetFrameCount() const { return m_frames.size(); }
    bool IsRegistered() const;
    CTokenBucket& OwnBucket() { return m_ownBucket; }
    const StreamResolutionKey& GetResolutionKey() const { return m_resolutionKey; }

protected:
    /// Gives the media bytes sent.
    virtual uint32_t TryOutputDataImpl() { return 0; }
    /// Drops buffered frames for an arriving one and measures the buffered time; the number dropped.
    virtual uint32_t DropTimeoutLowPriorityFrames(uint8_t /*keyFrame*/, uint8_t /*priority*/, uint32_t /*captureMs*/)
    {
        return 0;
    }
    virtual void OnFrameAdded(uint32_t bytes, uint32_t /*channelId*/) { m_currentBufferSizeWithBytes += bytes; }

    /// The bursts of this tick.
    TickBudget ComputeBudget();
    /// Whether the packet exceeds a full burst of a bucket that pays for it.
    static bool IsOversize(uint32_t bytes, bool media, const TickBudget& full);
    /// What the tests against tokens and budgets count of a packet: 1 for an oversize one.
    static uint32_t TestedLength(uint32_t bytes, bool media, const TickBudget& full)
    {
        return IsOversize(bytes, media, full) ? 1 : bytes;
    }
    /// The own bucket's tokens, with a deep debt traced and forgiven unless an oversize packet made it or it is the
    /// session's or the group's.
    int32_t QueryMediaTokens(const TickBudget& budget, const char* traceText);
    /// Whether the session's or the group's bucket is deep in debt. Another stream of the session or the group, or
    /// another spender of the group, ran that debt up, and a reset here would forgive it.
    bool IsParentInDeepDebt(bool borrow);
    /// Notes that an oversize packet went, whose debt must stand.
    void NoteCharged(uint32_t bytes, bool media, const TickBudget& full);
    /// The probing allowance of the FEC encoder, set for each media packet.
    void SetFecProbingAllowance(size_t packetsLeft, uint32_t totalBudget);
    void AdoptResolutionKey(const CFrameUnit& frame);
    /// Drops everything of an overlapped resolution; true when it did.
    bool RemoveOverlappedResolution();
    void ClearBufferedFrames();
    void ReleaseAllFrames() { m_frames.clear(); }
    void RemoveFrontFrame() { m_frames.erase(m_frames.begin()); }
    void ReportStatistics(uint32_t bufferedMs, uint32_t droppedFrames);
    Result Register();
    /// Removes the SSRC from the scheduler it registered with, and with `stopTimer` asks that one to stop. Its lock
    /// waits for a tick that is inside this buffer.
    void Leave(bool stopTimer);
    bool IsProbingStream() const;
    /// The own bucket's rate in bits per second.
    uint64_t BandwidthBps();

    IFrameSendBufferSink* const m_sink;
    const std::shared_ptr<IPacingContext> m_context;
    std::vector<FrameHolder> m_frames;
    std::atomic<uint32_t> m_bandwidth{kDefaultBandwidth};
    std::atomic<float> m_rateDiscount{1.0F};
    std::atomic<uint8_t> m_probing{0};
    uint8_t m_t0Break = 0;
    std::atomic<uint16_t> m_maxPacketSize{kDefaultMaxPacketSize};
    std::atomic<uint32_t> m_maxDelayMs{kDefaultMaxDelayMs};
    uint8_t m_idleTicks = 0;
    uint32_t m_ssrc = 0;
    CTokenBucket m_ownBucket{kDefaultBandwidth};
    /// Set at the first frame; then the session is known.
    std::atomic<bool> m_bound{false};
    uint32_t m_currentBufferSizeWithBytes = 0;
    std::atomic<uint32_t> m_maxBytes{kDefaultBandwidth};
    uint32_t m_bufferedTimeMs = 0;
    std::shared_ptr<CVideoDidStreamSendStats> m_didStats;
    uint32_t m_lastChannelId = 0;
    uint32_t m_lastSendTimeMs = 0;
    StreamResolutionKey m_resolutionKey;
    uint8_t m_overlapMode = 1;
    /// An oversize packet has put the own bucket in a debt that must not be forgiven.
    bool m_oversizeDebt = false;

private:
    void OnInputData(FrameHolder frame);
    /// The scheduler that the buffer registered with while it lives, else the session's.
    std::shared_ptr<CSmoothSendingScheduler> LeavingScheduler() const;

    /// The scheduler that the buffer registered with, kept apart from the session's, which the session may clear
    /// while ticks still run.
    mutable std::mutex m_registeredMutex;
    std::weak_ptr<CSmoothSendingScheduler> m_registered; ///< Guarded by m_registeredMutex.
    /// Expires with the buffer, so that a tick skips a buffer destroyed before its turn.
    std::shared_ptr<const int> m_liveness = std::make_shared<const int>(0);
};

} // namespace qrtp
