#pragma once

#include "base/fec_bandwidth_probing_context.h"
#include "base/scheduler.h"
#include "base/vid_list.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp {

/// What a send stream sends: its resolution word (width << 16 | height) or, in SSRC mode, its SSRC, and its VIDs.
struct StreamResolutionKey {
    static constexpr uint32_t kUnsetWord = 0xFFFFFFFF;
    static constexpr uint32_t kResolutionShift = 16;
    static constexpr uint32_t kHeightMask = 0xFFFF;

    uint32_t word = kUnsetWord;
    CVidList vids;

    bool IsSet() const { return word != kUnsetWord || !vids.empty(); }
    /// The word, or without one the first VID; kUnsetWord for neither.
    uint32_t MapKey() const;
    /// "1280x720, 2 5", or in SSRC mode "SSRC:1234".
    std::string ToString(bool ssrcMode) const;
    bool operator==(const StreamResolutionKey& other) const = default;
};

/// The 20 ms pacing clock of one video or screen-share session, on the session's "smoothsend" thread, which also runs
/// the frame intake of its streams. Each tick calls the callback of every registered smooth-send buffer in ascending
/// SSRC order, the stream that carries probing last, so that it spends what the others left. Also keeps the session's
/// overlapped send resolutions.
///
/// Thread-safe: the callbacks, the overlap map and the whole tick are under one recursive lock. A callback is bound
/// weakly to its buffer: one destroyed earlier in the same tick is skipped, one that was only removed still runs.
class CSmoothSendingScheduler : public CScheduler {
public:
    using Callback = std::function<void()>;

    /// `probing` names the stream that carries probing; null for none.
    explicit CSmoothSendingScheduler(std::shared_ptr<CFecBandwidthProbingContext> probing,
                                     uint32_t intervalUs = kDefaultIntervalUs);
    ~CSmoothSendingScheduler() override;

    /// Replaces an earlier callback of the SSRC. `owner` expires with the buffer.
    void RegisterStream(uint32_t ssrc, std::weak_ptr<const void> owner, Callback callback);
    void UnregisterStream(uint32_t ssrc);
    bool IsStreamRegistered(uint32_t ssrc);
    /// Stops the ticks only when no SSRC is left.
    Result StopTimer() override;

    void OnTimer(CCmTimerWrapperID* timer) override;
    /// One tick.
    void Tick();
    /// Posts one tick to the thread.
    Result PostTick();

    bool IsResolutionOverlapped(const StreamResolutionKey& key);
    void MarkResolutionOverlapped(const StreamResolutionKey& key, bool overlapped);
    void ClearOverlappedResolution(const StreamResolutionKey& key);

    /// Runs `operation` under the lock of the ticks.
    template <class Operation>
    auto WithLock(Operation&& operation)
    {
        const std::scoped_lock lock(m_lock);
        return operation();
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        Callback callback;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    static void Run(const Entry& entry);

    std::recursive_mutex m_lock; ///< Guards everything below.
    std::map<uint32_t, bool> m_overlapped;
    std::map<uint32_t, EntryPtr> m_callbacks;
    /// What a tick walks, kept to save allocations.
    std::vector<std::pair<uint32_t, EntryPtr>> m_tickCopy;
    const std::shared_ptr<CFecBandwidthProbingContext> m_probing;
};

} // namespace qrtp
