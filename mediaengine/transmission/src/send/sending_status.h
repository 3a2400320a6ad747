#pragma once

#include "base/object_key.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// How far a sender is behind, from readings of the time that it would need to send what it holds. It falls back to
/// normal only after a quiet period. The QoS group's bucket carries the one that counts: the screen-share buffer feeds
/// it on its scheduler thread, and the video buffer of another session reads it on its own. Times are millisecond
/// ticks, passed in by the caller.
///
/// One thread writes; the words are atomic, so a reader on another thread sees no torn value.
class CSendingStatus : public CObjectKey {
public:
    enum State : uint32_t {
        STATE_NORMAL = 0,
        /// More than kBehindMs needed.
        STATE_BEHIND = 1,
        /// More than kFarBehindMs needed. It returns to normal directly, never through STATE_BEHIND.
        STATE_FAR_BEHIND = 2,
    };

    static constexpr uint32_t kBehindMs = 1000;
    static constexpr uint32_t kFarBehindMs = 3000;
    /// Quiet time after the last high reading before a state returns to normal.
    static constexpr int32_t kBehindExpiryMs = 5000;
    static constexpr int32_t kFarBehindExpiryMs = 10000;
    /// A reader takes a state whose last update is older than this for normal.
    static constexpr int32_t kStaleMs = 200;

    CSendingStatus() : CObjectKey("CSendingStatus") {}

    /// One reading: the ms that the sender would need for what it holds.
    void UpdateSendingStatus(uint32_t sendingNeedMs, uint32_t nowMs);
    /// The current state; a stale one is set to normal first.
    uint32_t GetSendingStatus(uint32_t nowMs);

private:
    uint32_t NextState(uint32_t state, uint32_t sendingNeedMs, uint32_t nowMs) const;

    std::atomic<uint32_t> m_state{STATE_NORMAL};
    /// Of the latest reading above kBehindMs, or of the latest change to a state behind.
    std::atomic<uint32_t> m_lastHighMs{0};
    std::atomic<uint32_t> m_lastUpdateMs{0};
};

} // namespace qrtp
