/*
 * Calls every registered send callback once per tick and keeps a map of overlapped resolutions
 * beside them. OnTimer and PostTick both lead to Tick, which walks a snapshot of the callback map
 * while it holds the recursive lock, so a callback may call back into the scheduler on the same
 * thread. The overlap methods share that lock, and their map is keyed by
 * StreamResolutionKey::MapKey.
 */
#include "send/smooth_send_scheduler.h"

#include "base/trace.h"

namespace qrtp {

uint32_t StreamResolutionKey::MapKey() const
{
    // A word that is set wins even when VIDs are present. Without one, VIDs {2, 5} give 2, and the
    // later VIDs do not count.
    if (word != kUnsetWord)
        return word;
    return vids.empty() ? kUnsetWord : vids.front();
}

std::string StreamResolutionKey::ToString(bool ssrcMode) const
{
    // Word 83886800 is 0x050002D0: the shift gives 1280 and the mask 720, so the text is
    // "1280x720".
    std::string text = ssrcMode ? "SSRC:" + std::to_string(word)
                                : std::to_string(word >> kResolutionShift) + "x" + std::to_string(word & kHeightMask);
    if (!vids.empty()) {
        text += ",";
        for (const uint8_t vid : vids)
            text += " " + std::to_string(vid);
    }
    return text;
}

CSmoothSendingScheduler::CSmoothSendingScheduler(std::shared_ptr<CFecBandwidthProbingContext> probing,
                                                 uint32_t intervalUs)
    : m_probing(std::move(probing))
{
    m_timerIntervalInMicroSec = intervalUs;
}

CSmoothSendingScheduler::~CSmoothSendingScheduler()
{
    // Stops while the maps and the lock still exist: they are destroyed after this body, before
    // the base class.
    CSmoothSendingScheduler::Stop();
}

void CSmoothSendingScheduler::RegisterStream(uint32_t ssrc, std::weak_ptr<const void> owner, Callback callback)
{
    auto entry = std::make_shared<const Entry>(Entry{std::move(owner), std::move(callback)});
    const std::scoped_lock lock(m_lock);
    m_callbacks[ssrc] = std::move(entry);
}

void CSmoothSendingScheduler::UnregisterStream(uint32_t ssrc)
{
    // Declared before the lock, so the entry is released after this guard has let go.
    EntryPtr removed;
    const std::scoped_lock lock(m_lock);
    if (const auto found = m_callbacks.find(ssrc); found != m_callbacks.end()) {
        removed = std::move(found->second);
        m_callbacks.erase(found);
    }
}

bool CSmoothSendingScheduler::IsStreamRegistered(uint32_t ssrc)
{
    const std::scoped_lock lock(m_lock);
    return m_callbacks.contains(ssrc);
}

Result CSmoothSendingScheduler::StopTimer()
{
    const std::scoped_lock lock(m_lock);
    // While streams remain, the call reports success and the timer keeps running.
    return m_callbacks.empty() ? CScheduler::StopTimer() : QRTP_ERR_NOERR;
}

void CSmoothSendingScheduler::OnTimer(CCmTimerWrapperID* timer)
{
    if (IsOwnTimer(timer))
        Tick();
}

void CSmoothSendingScheduler::Run(const Entry& entry)
{
    // The locked pointer keeps the owner alive until its callback returns.
    if (const auto owner = entry.owner.lock(); owner && entry.callback)
        entry.callback();
}

void CSmoothSendingScheduler::Tick()
{
    const uint32_t probingSsrc = m_probing ? m_probing->GetSsrc() : CFecBandwidthProbingContext::kNoSsrc;
    const std::scoped_lock lock(m_lock);
    // A callback may add or remove streams: that changes the map, not what this tick walks.
    std::vector<std::pair<uint32_t, EntryPtr>> walk;
    // Taking the buffer out of the member lets a nested Tick fill its own vector instead of
    // overwriting this walk.
    walk.swap(m_tickCopy);
    walk.assign(m_callbacks.begin(), m_callbacks.end());
    const Entry* probing = nullptr;
    for (const auto& [ssrc, entry] : walk) {
        if (ssrc == probingSsrc && probingSsrc != CFecBandwidthProbingContext::kNoSsrc)
            probing = entry.get();
        else
            Run(*entry);
    }
    if (probing != nullptr)
        Run(*probing);
    // Clearing drops the references to the entries but keeps the capacity for the next tick.
    walk.clear();
    walk.swap(m_tickCopy);
}

Result CSmoothSendingScheduler::PostTick()
{
    const CCmThreadPtr thread = Thread();
    if (thread)
        RunInCmThread(thread, [this] { Tick(); });
    return QRTP_ERR_NOERR;
}

bool CSmoothSendingScheduler::IsResolutionOverlapped(const StreamResolutionKey& key)
{
    if (!key.IsSet())
        return false;
    const std::scoped_lock lock(m_lock);
    const auto found = m_overlapped.find(key.MapKey());
    return found != m_overlapped.end() && found->second;
}

void CSmoothSendingScheduler::MarkResolutionOverlapped(const StreamResolutionKey& key, bool overlapped)
{
    if (!key.IsSet())
        return;
    const std::scoped_lock lock(m_lock);
    m_overlapped[key.MapKey()] = overlapped;
}

void CSmoothSendingScheduler::ClearOverlappedResolution(const StreamResolutionKey& key)
{
    if (!key.IsSet())
        return;
    const std::scoped_lock lock(m_lock);
    m_overlapped.erase(key.MapKey());
}

} // namespace qrtp
