#pragma once

#include "sframe/bytes.h"

#include <memory>
#include <mutex>

namespace sframe_impl {

using sframe::input_bytes;
using sframe::output_bytes;

class MLSContextImpl;

enum class SFrameGeneration : uint8_t {
    V1 = 0,
    V2 = 1, ///< The frame format of RFC 9605.
};

/// The suite numbers that the engine gives a session. They are not those of RFC 9605.
enum class SFrameCipherSuite : uint16_t {
    AES_128_CTR_HMAC_SHA256_80 = 1, ///< Version 2 only.
    AES_128_CTR_HMAC_SHA256_64 = 2,
    AES_128_GCM_SHA256_128 = 3,
    AES_256_GCM_SHA512_128 = 4,
    AES_128_CTR_HMAC_SHA256_32 = 5,
};

/// The most that a frame is longer than its plaintext, in bytes: the longest header and the longest tag.
constexpr size_t kMaxOverhead = 33;

/// End-to-end encryption of a session's payloads, in either version of SFrame. Thread-safe.
///
/// Every failure is a `std::runtime_error` (see sframe/errors.h) whose text holds no key material. Results are views
/// into the buffer given, which must not overlap the input. Replays are not detected.
///
/// No key and nonce are used twice as long as the engine never brings back a secret that was replaced, purged or
/// refused, and never gives one secret to two contexts that send with the same sender id and context id. Repeating a
/// secret that is in force is safe.
class VersionedMLSContext {
public:
    /// `epochBits` (at most 63) low bits of an epoch's id go on the wire; epochs that agree in them replace each other.
    VersionedMLSContext(SFrameGeneration generation, SFrameCipherSuite suite, uint64_t epochBits);
    ~VersionedMLSContext();

    /// Copies the secret. Of a key id's 64 bits the sender id gets `senderBits` and the context id what then remains;
    /// but in version 2, 0 gives all to the sender id, and only context id 0 can be used.
    void add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits);
    /// Drops the epochs with a lower id.
    void purge_before(uint64_t epochId);

    /// `metadata` is authenticated but not sent: at most 512 bytes, and none in version 1.
    output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                         input_bytes plaintext, input_bytes metadata);
    output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata);

private:
    std::mutex m_mutex; ///< Held over every operation of `m_impl`.
    const std::unique_ptr<MLSContextImpl> m_impl;
};

} // namespace sframe_impl
