/*
 * Keeps two separate records under one process-wide mutex: remote SSRCs with a count of owners,
 * and local ones that are reserved or not. Generating draws candidates until one is in neither
 * record, then reserves it. Each owner set remembers what it added, so it lowers a count only for
 * an SSRC that it holds.
 */
#include "base/ssrc_registry.h"

#include "base/random.h"
#include "qrtp/ssrc.h"

#include <map>
#include <mutex>
#include <set>

namespace qrtp {
namespace {

constexpr uint32_t kNoSsrc = 0;
constexpr int kMaxAttempts = 1000;

struct SsrcRegistry {
    // Recursive because the functions here call one another with the lock held, and the callers'
    // callbacks run under it too.
    std::recursive_mutex mutex;
    /// Each remote SSRC in use with the number of its owners, never 0.
    std::map<uint32_t, uint32_t> inUse;
    /// The SSRCs that RegisterSSRCInUse noted and UnregisterSSRCInUse has not erased yet. Together they count as one
    /// owner.
    std::set<uint32_t> unowned;
    std::set<uint32_t> handedOut;
};

/// Never destroyed: a stream may give its SSRC back while the process exits.
SsrcRegistry& Registry()
{
    static auto& registry = *new SsrcRegistry;
    return registry;
}

/// Under the registry's lock.
void AddOwner(uint32_t ssrc)
{
    ++Registry().inUse[ssrc];
}

/// Under the registry's lock.
void RemoveOwner(uint32_t ssrc)
{
    const auto found = Registry().inUse.find(ssrc);
    // The entry goes with its last owner, since IsSSRCInUse only looks for the key: a count of 2
    // drops to 1 and stays, 1 drops to 0 and is erased.
    if (found != Registry().inUse.end() && --found->second == 0)
        Registry().inUse.erase(found);
}

} // namespace

uint32_t GenerateSSRC()
{
    return GenerateSSRCFrom(GenerateRandNumber);
}

uint32_t GenerateSSRCFrom(const std::function<uint32_t()>& draw)
{
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const uint32_t candidate = draw();
        // One lock spans the check and the reservation, so no other thread can take the candidate
        // in between. The draw itself runs outside it.
        const std::lock_guard lock(Registry().mutex);
        if (candidate != kNoSsrc && !IsSSRCInUse(candidate) && RegisterGeneratedSSRC(candidate))
            return candidate;
    }
    // Zero is never handed out, so it tells the caller that all 1000 attempts failed.
    return kNoSsrc;
}

void RemoveSSRC(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    Registry().handedOut.erase(ssrc);
}

bool IsSSRCInUse(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    return Registry().inUse.contains(ssrc);
}

bool RegisterSSRCInUse(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    // Asked before AddOwner, which would make the answer always false. If a session already holds
    // the SSRC, the result is false, yet the count still rises from 1 to 2.
    const bool fresh = !IsSSRCInUse(ssrc);
    if (Registry().unowned.insert(ssrc).second)
        AddOwner(ssrc);
    return fresh;
}

void UnregisterSSRCInUse(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    if (Registry().unowned.erase(ssrc) != 0)
        RemoveOwner(ssrc);
}

CSSRCInUseSet::~CSSRCInUseSet()
{
    const std::lock_guard lock(Registry().mutex);
    // Unregister takes the SSRC by value and erases it from m_held, so the loop starts from a new
    // first element each time and ends.
    while (!m_held.empty())
        Unregister(*m_held.begin());
}

bool CSSRCInUseSet::Register(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    if (!m_held.insert(ssrc).second)
        return false;
    AddOwner(ssrc);
    return true;
}

bool CSSRCInUseSet::Register(uint32_t ssrc, const std::function<void()>& addEntry)
{
    const std::lock_guard lock(Registry().mutex);
    // Runs even when the owner already holds the SSRC. A thread that holds a lock which the
    // callback takes must not call into the registry, or the two can deadlock.
    addEntry();
    return Register(ssrc);
}

void CSSRCInUseSet::Unregister(uint32_t ssrc, const std::function<bool()>& stillReceived)
{
    const std::lock_guard lock(Registry().mutex);
    if (!stillReceived())
        Unregister(ssrc);
}

void CSSRCInUseSet::Unregister(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    if (m_held.erase(ssrc) == 0)
        return;
    RemoveOwner(ssrc);
}

bool RegisterGeneratedSSRC(uint32_t ssrc)
{
    const std::lock_guard lock(Registry().mutex);
    return Registry().handedOut.insert(ssrc).second;
}

} // namespace qrtp
