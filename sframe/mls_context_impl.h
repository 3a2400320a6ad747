/*
 * Puts the contexts of both protocol versions behind one abstract interface, so that a caller
 * needs the version only when it creates the object. The adapter template builds the context and
 * passes the epoch calls to it, while each version's `Impl` adds the frame calls, which differ in
 * what becomes of the metadata. Exceptions from the contexts reach the caller unchanged.
 */
#pragma once

#include "sframe/v1/mls_context.h"
#include "sframe/v2/mls_context.h"

namespace sframe_impl {

using sframe::input_bytes;
using sframe::output_bytes;

/// The operations of an epoch-keyed SFrame context, whatever its version. Not thread-safe.
class MLSContextImpl {
public:
    // Virtual, so that deleting through this interface also destroys the context inside the
    // adapter.
    virtual ~MLSContextImpl() = default;
    virtual void add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits) = 0;
    // Leaves the sender bits to the context's default. In version 1 that is 0, with which
    // `protect` accepts no sender id but 0.
    virtual void add_epoch_no_context(uint64_t epochId, input_bytes secret) = 0;
    virtual void purge_before(uint64_t epochId) = 0;
    // The epoch must have been added first. Version 1 throws unless `metadata` is empty.
    virtual output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                                 input_bytes plaintext, input_bytes metadata) = 0;
    // In version 1 the sender id takes the bits that `protect` divides between sender and context.
    virtual output_bytes protect_no_context(uint64_t epochId, uint64_t senderId, output_bytes ciphertext,
                                            input_bytes plaintext, input_bytes metadata) = 0;
    // Takes no epoch or sender, since the KID in the frame's header identifies both.
    virtual output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata) = 0;
};

/// Owns one version's context and forwards the epoch operations, which both versions spell alike.
template <typename Context>
class ContextAdapter : public MLSContextImpl {
public:
    /// `suite` is the version's own suite number.
    ContextAdapter(uint16_t suite, uint64_t epochBits) : m_context(suite, epochBits) {}

    void add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits) override
    {
        m_context.add_epoch(epochId, secret, senderBits);
    }

    void add_epoch_no_context(uint64_t epochId, input_bytes secret) override { m_context.add_epoch(epochId, secret); }
    void purge_before(uint64_t epochId) override { m_context.purge_before(epochId); }

protected:
    // Protected, because the frame calls of the derived classes use it directly.
    Context m_context;
};

} // namespace sframe_impl

namespace sframe_impl_v1 {

using sframe::input_bytes;
using sframe::output_bytes;

/// Version 1, which cannot authenticate metadata and so refuses any.
class Impl final : public sframe_impl::ContextAdapter<sframe_v1::MLSContext> {
public:
    using ContextAdapter::ContextAdapter;

    output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                         input_bytes plaintext, input_bytes metadata) override
    {
        // Comes before the context is touched, so a refused call changes no state in it.
        refuse(metadata);
        return m_context.protect(epochId, senderId, contextId, ciphertext, plaintext);
    }

    output_bytes protect_no_context(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext,
                                    input_bytes metadata) override
    {
        refuse(metadata);
        return m_context.protect(epochId, senderId, ciphertext, plaintext);
    }

    output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata) override
    {
        // Ignoring the metadata instead would let a caller believe that the tag had covered it.
        refuse(metadata);
        return m_context.unprotect(plaintext, ciphertext);
    }

private:
    static void refuse(input_bytes metadata)
    {
        // Empty metadata passes, so callers can use one call for both versions. The exception is a
        // plain `std::runtime_error`, which a handler for `invalid_parameter_error` does not
        // catch.
        if (!metadata.empty())
            throw std::runtime_error("Metadata not supported in v1");
    }
};

} // namespace sframe_impl_v1

namespace sframe_impl_v2 {

using sframe::input_bytes;
using sframe::output_bytes;

// Version 2, whose context takes the metadata with each frame, so it is handed on without a check.
class Impl final : public sframe_impl::ContextAdapter<sframe_v2::MLSContext> {
public:
    using ContextAdapter::ContextAdapter;

    output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                         input_bytes plaintext, input_bytes metadata) override
    {
        return m_context.protect(epochId, senderId, contextId, ciphertext, plaintext, metadata);
    }

    output_bytes protect_no_context(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext,
                                    input_bytes metadata) override
    {
        return m_context.protect(epochId, senderId, ciphertext, plaintext, metadata);
    }

    output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata) override
    {
        return m_context.unprotect(plaintext, ciphertext, metadata);
    }
};

} // namespace sframe_impl_v2
