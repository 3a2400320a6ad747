#pragma once

#include "context/session_stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp {

/// The streams of one direction of a session, by SSRC. It holds them weakly: a stream lives as long as its channel and
/// the snapshots that callers took, and an entry may outlive its stream. Thread-safe; each operation holds the map's
/// mutex for its whole run, and no stream is called or released under it.
class CRTPStreamMap {
public:
    using StreamRef = std::weak_ptr<ISessionStream>;

    /// Empty when the SSRC has no entry.
    StreamRef FindStream(uint32_t ssrc) const;
    /// The stream of the SSRC, cast to the type that every stream of the map has; null when it has none or it is gone.
    template <class Stream>
    std::shared_ptr<Stream> FindStreamAs(uint32_t ssrc) const
    {
        return std::static_pointer_cast<Stream>(FindStream(ssrc).lock());
    }

    /// Inserts the stream when the SSRC has no entry, or only one whose stream is gone; a live entry stays as it is.
    /// True when the stream went in.
    bool AddStream(uint32_t ssrc, StreamRef stream);
    /// Erases the SSRC's entry, if any, and gives the number of entries left.
    size_t RemoveStream(uint32_t ssrc);
    /// Erases the SSRC's entry only when it refers to `stream` or to a stream that is gone, so that a dying stream
    /// leaves the entry of a newer one alone. Gives the number of entries left.
    size_t RemoveStream(uint32_t ssrc, const ISessionStream* stream);
    /// Clears `streams`, then appends every entry in SSRC order; entries whose stream is gone come out expired.
    void GetStreams(std::vector<StreamRef>& streams) const;

    size_t Size() const;

private:
    mutable std::recursive_mutex m_mutex;
    std::map<uint32_t, StreamRef> m_streams; ///< Guarded by m_mutex.
};

} // namespace qrtp
