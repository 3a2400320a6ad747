#pragma once

#include <cstdint>
#include <functional>
#include <set>

// The process-wide record of SSRCs: those of remote senders that some session receives, and those handed out to
// local streams. `GenerateSSRC` avoids both. Any thread may call.

namespace qrtp {

/// Whether a receive stream exists for this remote SSRC in some session.
bool IsSSRCInUse(uint32_t ssrc);
/// Notes a remote SSRC for callers that keep no owner of their own; together they count as one owner below. False
/// when it was in use already, by an earlier call or by an owner.
bool RegisterSSRCInUse(uint32_t ssrc);
/// Erases what RegisterSSRCInUse noted, however often, and nothing else: what an owner holds stays in use.
void UnregisterSSRCInUse(uint32_t ssrc);

/// The remote SSRCs that one owner (a session) receives. An SSRC stays in use while any owner holds it, so one
/// session letting it go leaves it in use for another that still receives it. Each owner gives back only what it
/// holds, once; the destructor gives back the rest.
class CSSRCInUseSet {
public:
    CSSRCInUseSet() = default;
    CSSRCInUseSet(const CSSRCInUseSet&) = delete;
    CSSRCInUseSet& operator=(const CSSRCInUseSet&) = delete;
    ~CSSRCInUseSet();

    /// False when this owner holds the SSRC already.
    bool Register(uint32_t ssrc);
    /// The same, after `addEntry`, which runs under the registry's lock: whoever reads the owner's entry of the SSRC
    /// finds the SSRC in use.
    bool Register(uint32_t ssrc, const std::function<void()>& addEntry);
    /// Nothing when this owner does not hold it.
    void Unregister(uint32_t ssrc);
    /// The same, unless `stillReceived`, asked under the registry's lock, says that a stream of the owner holds the
    /// SSRC again. An owner that adds its streams' entries through Register never loses a newer stream's SSRC to the
    /// release of an older one: the check sees the new entry, or the new entry and its registration come after.
    void Unregister(uint32_t ssrc, const std::function<bool()>& stillReceived);

private:
    std::set<uint32_t> m_held; ///< Guarded by the registry's mutex.
};

/// Reserves a local SSRC until `RemoveSSRC`. False when it was reserved already.
bool RegisterGeneratedSSRC(uint32_t ssrc);

/// `GenerateSSRC`, with the candidates drawn from `draw` in place of the random numbers.
uint32_t GenerateSSRCFrom(const std::function<uint32_t()>& draw);

} // namespace qrtp
