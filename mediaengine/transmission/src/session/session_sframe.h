#pragma once

#include "base/object_key.h"
#include "qrtp/result.h"
#include "sframe/versioned_mls_context.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace qrtp {

/// A session's end-to-end payload protection (SFrame): its context, the context id that names the session in every
/// key id it sends, this side's sender id and the epoch that it sends with. Key bytes pass through to the context and
/// are never traced.
///
/// Thread-safe. One mutex guards the context, the context id, the sender id and the epoch, so that a frame is always
/// protected with a context and the id that belongs to it; a frame in progress keeps the context that it started
/// with alive when another thread replaces it. The context locks for itself. Configuration calls come on the
/// engine's threads, EncryptFrame on the sending threads and DecryptFrame on the engine's receive threads.
class CSessionSframe : public CPartKey {
public:
    /// Tells the outbound configuration whether SFrame is on, which changes the payload room.
    using OutboundFlagSink = std::function<void(bool enabled)>;

    /// The context that a session has before InitSframe.
    static constexpr auto kDefaultGeneration = sframe_impl::SFrameGeneration::V1;
    static constexpr auto kDefaultSuite = sframe_impl::SFrameCipherSuite::AES_256_GCM_SHA512_128;
    static constexpr uint64_t kDefaultEpochBits = 8;

    CSessionSframe(const CPartKey& owner, OutboundFlagSink outboundFlag);

    /// Switches SFrame on with a new context under a new context id. A suite or width that the version refuses gives
    /// QRTP_ERR_INVALID_PARAM and leaves SFrame on without a context, so that no frame leaves at all.
    Result InitSframe(uint16_t cipherSuite, uint16_t epochBits, uint32_t version);
    /// Sets the sender id; with `add`, gives the epoch its secret. A refused secret is traced; the answer is 0.
    Result UpdateEpochKey(uint64_t epoch, const uint8_t* key, uint32_t keyLength, bool add, uint32_t senderId,
                          uint16_t senderBits);
    Result SetUseEpoch(uint64_t epoch);
    Result PurgeKeyBefore(uint64_t epoch);
    /// Switches the use on and off and keeps the keys. A session that is switched on without an id of its own takes
    /// the next one, so that no two sessions share key ids.
    void EnableSframe(bool enable);
    bool IsSFrameEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
    uint64_t GetContextId() const;

    /// The protected frame as a part of `output`; empty without a context or on any failure of the context.
    std::span<uint8_t> EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output);
    /// The plain payload as a part of `output`; empty when the frame does not authenticate.
    std::span<uint8_t> DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output);

private:
    struct SendState {
        std::shared_ptr<sframe_impl::VersionedMLSContext> context;
        uint64_t contextId = 0;
        uint32_t senderId = 0;
        uint64_t epoch = 0;
    };

    SendState Snapshot() const;
    std::shared_ptr<sframe_impl::VersionedMLSContext> Context() const;
    void SwitchOn(bool enable);

    const OutboundFlagSink m_outboundFlag;
    std::atomic<bool> m_enabled{false};

    mutable std::mutex m_mutex;
    SendState m_state; ///< Guarded by m_mutex.
};

} // namespace qrtp
