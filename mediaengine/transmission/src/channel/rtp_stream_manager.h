#pragma once

#include "base/trace.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qrtp {

class CRTPStream;

/// The key of a video channel's sending streams: ordered by codec type first, then by the selector (a resolution
/// word, a VID or a DID, as the channel chooses).
struct StreamClassifier {
    uint32_t selector = 0;
    uint32_t codecType = 0;

    friend bool operator==(const StreamClassifier&, const StreamClassifier&) = default;
    friend auto operator<=>(const StreamClassifier& a, const StreamClassifier& b)
    {
        return a.codecType != b.codecType ? a.codecType <=> b.codecType : a.selector <=> b.selector;
    }
};

/// A channel's table of sending streams, with a one-entry cache for the key found or added last and an optional
/// maximum beyond which the oldest key goes. Thread-safe: every operation holds the table's mutex for its run. The
/// streams that leave the table are let go after the mutex is released, as a stream's last owner may call its session.
/// `Stream` is CRTPStream in the channels; tests may use another type with GetSSRC().
template <typename Key, typename Stream = CRTPStream>
class CRTPStreamManager {
public:
    using StreamPtr = std::shared_ptr<Stream>;
    static constexpr uint32_t kUnlimited = 0xFFFFFFFF;

    explicit CRTPStreamManager(uint32_t maxCount = kUnlimited) : m_maxCount(maxCount) {}

    /// A key already present keeps its stream; both cases are reported as assertions.
    void AddStream(const Key& key, StreamPtr stream)
    {
        Leaving leaving;
        std::lock_guard lock(m_mutex);
        QRTP_ASSERT(stream != nullptr);
        QRTP_ASSERT(!FindLocked(key));
        m_cacheKey = key;
        leaving.cached = std::exchange(m_cacheStream, stream);
        m_streams.try_emplace(key, std::move(stream));
        m_keys.push_back(key);
        if (m_maxCount != kUnlimited && m_keys.size() > m_maxCount)
            leaving.evicted = RemoveLocked(Key(m_keys.front()));
    }

    StreamPtr GetStream(const Key& key)
    {
        std::lock_guard lock(m_mutex);
        return FindLocked(key);
    }

    StreamPtr GetStreamBySSRC(uint32_t ssrc)
    {
        std::lock_guard lock(m_mutex);
        if (m_cacheStream && m_cacheStream->GetSSRC() == ssrc)
            return m_cacheStream;
        for (const auto& [key, stream] : m_streams) {
            if (stream && stream->GetSSRC() == ssrc) {
                m_cacheKey = key;
                m_cacheStream = stream;
                return stream;
            }
        }
        return nullptr;
    }

    void RemoveStream(const Key& key)
    {
        Leaving leaving;
        std::lock_guard lock(m_mutex);
        leaving.evicted = RemoveLocked(key);
    }

    /// Every stream, in key order. What `out` held goes after the mutex.
    void GetAllStreams(std::vector<StreamPtr>& out)
    {
        std::vector<StreamPtr> streams;
        {
            std::lock_guard lock(m_mutex);
            streams.reserve(m_streams.size());
            for (const auto& entry : m_streams)
                streams.push_back(entry.second);
        }
        out.swap(streams);
    }

    void GetStreamMap(std::map<Key, StreamPtr>& out)
    {
        std::map<Key, StreamPtr> streams;
        {
            std::lock_guard lock(m_mutex);
            streams = m_streams;
        }
        out.swap(streams);
    }

    /// Empties the table.
    void Clear()
    {
        std::map<Key, StreamPtr> streams;
        StreamPtr cached;
        std::lock_guard lock(m_mutex);
        streams.swap(m_streams);
        m_cacheKey.reset();
        cached = std::move(m_cacheStream);
        m_keys.clear();
    }

    size_t Size()
    {
        std::lock_guard lock(m_mutex);
        return m_streams.size();
    }

private:
    /// The references that an operation takes out of the table. Declared before the operation's lock, it goes after.
    struct Removed {
        StreamPtr entry;
        StreamPtr cached;
    };
    struct Leaving {
        StreamPtr cached;
        Removed evicted;
    };

    StreamPtr FindLocked(const Key& key)
    {
        if (m_cacheKey && *m_cacheKey == key && m_cacheStream)
            return m_cacheStream;
        auto found = m_streams.find(key);
        if (found == m_streams.end())
            return nullptr;
        m_cacheKey = key;
        m_cacheStream = found->second;
        return found->second;
    }

    Removed RemoveLocked(const Key& key)
    {
        Removed removed;
        if (auto node = m_streams.extract(key))
            removed.entry = std::move(node.mapped());
        if (m_cacheKey && *m_cacheKey == key) {
            m_cacheKey.reset();
            removed.cached = std::move(m_cacheStream);
        }
        if (auto first = std::find(m_keys.begin(), m_keys.end(), key); first != m_keys.end())
            m_keys.erase(first);
        return removed;
    }

    std::recursive_mutex m_mutex;
    std::map<Key, StreamPtr> m_streams;
    std::optional<Key> m_cacheKey;
    StreamPtr m_cacheStream;
    const uint32_t m_maxCount;
    std::vector<Key> m_keys; ///< In the order they were added.
};

} // namespace qrtp
