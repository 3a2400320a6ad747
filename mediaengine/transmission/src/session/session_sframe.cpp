/*
 * Encrypts and decrypts frames with an SFrame context and manages the context, ids and epoch
 * behind it. Configuration calls write one small state under a mutex; the frame paths copy what
 * they need from it, let go of the mutex and run the cipher on their copy, so slow crypto does not
 * hold up a key change. Exceptions of the SFrame library are caught here and become an empty span,
 * an error code or a trace line. The on/off flag is separate from that state, and EncryptFrame and
 * DecryptFrame do not check it.
 */
#include "session/session_sframe.h"

#include "base/trace.h"

#include <openssl/crypto.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace qrtp {
namespace {

/// Context ids of the process; the first one given out is 1.
std::atomic<uint64_t> g_lastContextId{0};

uint64_t NextContextId()
{
    // fetch_add gives the value before the addition, so the first caller gets 0 + 1 = 1, and 0
    // stays free to mean that no id was given yet. Relaxed order is enough because only the
    // uniqueness of the number matters.
    return g_lastContextId.fetch_add(1, std::memory_order_relaxed) + 1;
}

constexpr uint32_t kSframeVersion1 = 1;
constexpr uint32_t kDecryptTracePeriod = 500;

bool Overlap(std::span<const uint8_t> input, std::span<uint8_t> output)
{
    // std::less gives a total order even for pointers into different arrays, where the built-in
    // comparison is unspecified.
    const std::less<const uint8_t*> before;
    // Two half-open ranges overlap when each begins before the other ends: input [100, 200) and
    // output [150, 300) do, as 100 < 300 and 150 < 200, while [100, 200) and [200, 300) do not, as
    // 200 < 200 fails.
    return before(input.data(), output.data() + output.size()) && before(output.data(), input.data() + input.size());
}

/// The input itself, or a copy of it in `copy` when it shares storage with the output.
std::span<const uint8_t> ApartFrom(std::span<const uint8_t> input, std::span<uint8_t> output,
                                   std::vector<uint8_t>& copy)
{
    if (!Overlap(input, output))
        return input;
    // The returned span then points into `copy`, so the caller's vector has to outlive its use.
    copy.assign(input.begin(), input.end());
    return copy;
}

sframe_impl::SFrameGeneration GenerationOf(uint32_t version)
{
    // Every version other than 1 selects V2, 0 included.
    return version == kSframeVersion1 ? sframe_impl::SFrameGeneration::V1 : sframe_impl::SFrameGeneration::V2;
}

} // namespace

CSessionSframe::CSessionSframe(const CPartKey& owner, OutboundFlagSink outboundFlag)
    : CPartKey(owner), m_outboundFlag(std::move(outboundFlag))
{
    // A context exists from the start, so epochs can be added before InitSframe; the id stays 0
    // until InitSframe or EnableSframe gives one.
    m_state.context =
        std::make_shared<sframe_impl::VersionedMLSContext>(kDefaultGeneration, kDefaultSuite, kDefaultEpochBits);
}

Result CSessionSframe::InitSframe(uint16_t cipherSuite, uint16_t epochBits, uint32_t version)
{
    const uint64_t contextId = NextContextId();
    QRTP_INFO("CRTPSessionClient::InitSframe cipherSuite = " << cipherSuite << " epochBits=" << epochBits
                                                             << " version=" << version << " contextID=" << contextId);
    // Stays null if the constructor throws, and the swap below then installs that null.
    std::shared_ptr<sframe_impl::VersionedMLSContext> context;
    Result result = QRTP_ERR_NOERR;
    try {
        context = std::make_shared<sframe_impl::VersionedMLSContext>(
            GenerationOf(version), static_cast<sframe_impl::SFrameCipherSuite>(cipherSuite), epochBits);
    } catch (const std::exception& failure) {
        // SFrame stays on without a context: no frame leaves in the clear or under the keys of the old context.
        QRTP_ERROR("CRTPSessionClient::InitSframe: exception caught: " << failure.what());
        result = QRTP_ERR_INVALID_PARAM;
    }
    {
        const std::scoped_lock lock(m_mutex);
        // The old context goes with `context`, outside the lock.
        m_state.context.swap(context);
        // Changed under the same lock as the context, so Snapshot never pairs the new context with
        // the old id.
        m_state.contextId = contextId;
    }
    // Only now: a frame sent in between would go out under the context being replaced.
    SwitchOn(true);
    return result;
}

Result CSessionSframe::UpdateEpochKey(uint64_t epoch, const uint8_t* key, uint32_t keyLength, bool add,
                                      uint32_t senderId, uint16_t senderBits)
{
    QRTP_INFO("CRTPSessionClient::UpdateEpochKey epochId = " << epoch << " keyLen=" << keyLength << "  add=" << add
                                                             << " senderid=" << senderId
                                                             << " sender_bits=" << senderBits);
    std::shared_ptr<sframe_impl::VersionedMLSContext> context;
    {
        const std::scoped_lock lock(m_mutex);
        m_state.senderId = senderId;
        context = m_state.context;
    }
    if (!add || context == nullptr || key == nullptr)
        return QRTP_ERR_NOERR;
    std::vector<uint8_t> secret(key, key + keyLength);
    try {
        context->add_epoch(epoch, secret, senderBits);
    } catch (const std::exception& failure) {
        QRTP_ERROR("CRTPSessionClient::UpdateEpochKey: exception caught: " << failure.what());
    }
    // Reached on the failure path too, since the catch does not return, so the key copy is wiped
    // before its memory is freed. A plain memset could be optimised away here, because nothing
    // reads the vector afterwards.
    OPENSSL_cleanse(secret.data(), secret.size());
    return QRTP_ERR_NOERR;
}

Result CSessionSframe::SetUseEpoch(uint64_t epoch)
{
    QRTP_INFO("CRTPSessionClient::SetUseEpoch epochId = " << epoch);
    const std::scoped_lock lock(m_mutex);
    m_state.epoch = epoch;
    return QRTP_ERR_NOERR;
}

Result CSessionSframe::PurgeKeyBefore(uint64_t epoch)
{
    QRTP_INFO("CRTPSessionClient::PurgeKeyBefore epochId = " << epoch);
    if (const auto context = Context()) {
        try {
            context->purge_before(epoch);
        } catch (const std::exception& failure) {
            QRTP_ERROR("CRTPSessionClient::PurgeKeyBefore: exception caught: " << failure.what());
        }
    }
    return QRTP_ERR_NOERR;
}

void CSessionSframe::EnableSframe(bool enable)
{
    uint64_t contextId = 0;
    {
        const std::scoped_lock lock(m_mutex);
        // Sessions that never had InitSframe would all send as context 0, and one sender's sessions would share keys.
        if (enable && m_state.contextId == 0)
            m_state.contextId = NextContextId();
        contextId = m_state.contextId;
    }
    QRTP_INFO("CRTPSessionClient::EnableSframe enabled = " << enable << " contextID=" << contextId);
    // Called after the lock is released, because SwitchOn runs a callback that may ask this object
    // for its state.
    SwitchOn(enable);
}

uint64_t CSessionSframe::GetContextId() const
{
    const std::scoped_lock lock(m_mutex);
    return m_state.contextId;
}

std::span<uint8_t> CSessionSframe::EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output)
{
    const SendState state = Snapshot();
    if (state.context == nullptr)
        return {};
    // The output may be the payload's own storage, which the context must not read while it writes.
    std::vector<uint8_t> copy;
    const std::span<const uint8_t> plaintext = ApartFrom(payload, output, copy);
    try {
        return state.context->protect(state.epoch, state.senderId, state.contextId, output, plaintext, {});
    } catch (const std::exception& failure) {
        QRTP_ERROR_PLAIN("CRTPSessionClient::EncryptFrame: exception caught: " << failure.what());
    }
    return {};
}

std::span<uint8_t> CSessionSframe::DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output)
{
    const auto context = Context();
    if (context == nullptr)
        return {};
    std::vector<uint8_t> copy;
    const std::span<const uint8_t> ciphertext = ApartFrom(payload, output, copy);
    try {
        return context->unprotect(output, ciphertext, {});
    } catch (const std::exception& failure) {
        // The trace is thinned by kDecryptTracePeriod, since a missing or wrong key makes frame
        // after frame fail.
        QRTP_ERROR_EVERY(kDecryptTracePeriod, "CRTPSessionClient::DecryptFrame: exception caught: " << failure.what());
    }
    return {};
}

CSessionSframe::SendState CSessionSframe::Snapshot() const
{
    const std::scoped_lock lock(m_mutex);
    return m_state;
}

std::shared_ptr<sframe_impl::VersionedMLSContext> CSessionSframe::Context() const
{
    const std::scoped_lock lock(m_mutex);
    return m_state.context;
}

void CSessionSframe::SwitchOn(bool enable)
{
    m_enabled.store(enable, std::memory_order_relaxed);
    if (m_outboundFlag)
        m_outboundFlag(enable);
}

} // namespace qrtp
