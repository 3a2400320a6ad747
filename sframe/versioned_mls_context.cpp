/*
 * Puts one thread-safe interface in front of both SFrame versions. The constructor picks the
 * implementation for the generation and translates the session's suite into that version's own
 * number; the choice then stays for the object's lifetime. Each later operation takes the mutex
 * and forwards its arguments unchanged.
 */
#include "sframe/versioned_mls_context.h"

#include "sframe/mls_context_impl.h"

namespace sframe_impl {
namespace {

// Must be a number that version 1 gives to no suite, since numbers_of hands it on without a check.
constexpr uint16_t kNoSuite = 0;

/// A session suite, and its number in each version.
struct SuiteNumbers {
    SFrameCipherSuite session;
    uint16_t v1;
    uint16_t v2;
};

// A session suite without a row here is refused by numbers_of, whichever version is asked for.
constexpr SuiteNumbers kSuiteNumbers[] = {
    {SFrameCipherSuite::AES_128_CTR_HMAC_SHA256_80, kNoSuite, sframe_v2::AES_128_CTR_HMAC_SHA256_80},
    {SFrameCipherSuite::AES_128_CTR_HMAC_SHA256_64, sframe_v1::AES_128_CTR_HMAC_SHA256_64,
     sframe_v2::AES_128_CTR_HMAC_SHA256_64},
    {SFrameCipherSuite::AES_128_GCM_SHA256_128, sframe_v1::AES_128_GCM_SHA256_128, sframe_v2::AES_128_GCM_SHA256_128},
    {SFrameCipherSuite::AES_256_GCM_SHA512_128, sframe_v1::AES_256_GCM_SHA512_128, sframe_v2::AES_256_GCM_SHA512_128},
    {SFrameCipherSuite::AES_128_CTR_HMAC_SHA256_32, sframe_v1::AES_128_CTR_HMAC_SHA256_32,
     sframe_v2::AES_128_CTR_HMAC_SHA256_32},
};

SuiteNumbers numbers_of(SFrameCipherSuite suite)
{
    for (const SuiteNumbers& numbers : kSuiteNumbers) {
        if (numbers.session == suite)
            return numbers;
    }
    throw sframe::unsupported_ciphersuite_error();
}

std::unique_ptr<MLSContextImpl> make_impl(SFrameGeneration generation, SFrameCipherSuite suite, uint64_t epochBits)
{
    switch (generation) {
    case SFrameGeneration::V1: return std::make_unique<sframe_impl_v1::Impl>(numbers_of(suite).v1, epochBits);
    case SFrameGeneration::V2: return std::make_unique<sframe_impl_v2::Impl>(numbers_of(suite).v2, epochBits);
    }
    // Reached by a generation outside the enumerators, such as one cast from an integer.
    throw std::runtime_error("Unsupported version");
}

} // namespace

VersionedMLSContext::VersionedMLSContext(SFrameGeneration generation, SFrameCipherSuite suite, uint64_t epochBits)
    : m_impl(make_impl(generation, suite, epochBits))
{}

// Defined here because the header only declares MLSContextImpl, and unique_ptr needs the complete
// type to delete it. It takes no lock, so no other call may still be running.
VersionedMLSContext::~VersionedMLSContext() = default;

void VersionedMLSContext::add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits)
{
    const std::lock_guard lock(m_mutex);
    m_impl->add_epoch(epochId, secret, senderBits);
}

void VersionedMLSContext::purge_before(uint64_t epochId)
{
    const std::lock_guard lock(m_mutex);
    m_impl->purge_before(epochId);
}

output_bytes VersionedMLSContext::protect(uint64_t epochId, uint64_t senderId, uint64_t contextId,
                                          output_bytes ciphertext, input_bytes plaintext, input_bytes metadata)
{
    const std::lock_guard lock(m_mutex);
    return m_impl->protect(epochId, senderId, contextId, ciphertext, plaintext, metadata);
}

output_bytes VersionedMLSContext::unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata)
{
    // Opening needs the lock as well: the first good frame of a KID adds its keys to the cache.
    const std::lock_guard lock(m_mutex);
    return m_impl->unprotect(plaintext, ciphertext, metadata);
}

} // namespace sframe_impl
