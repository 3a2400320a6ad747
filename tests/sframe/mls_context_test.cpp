/*
 * Tests the SFrame contexts that seal and open frames for a group, mostly by running the same
 * typed test against both versions. A Member holds a context with one epoch and a buffer; it seals
 * a known plaintext, and the tests then read the frame's header or open the frame again. Counters
 * are the main thread through the file: they must not repeat, whatever happens to the epochs
 * around them. The rest covers key id layout, size limits and refused input, where the versions
 * often differ only in their error texts.
 */
#include "sframe/mls_context_impl.h"
#include "sframe/v1/header.h"
#include "sframe/versioned_mls_context.h"
#include "sframe_test_support.h"

#include <set>
#include <thread>

namespace qrtp::test {
namespace {

using sframe::authentication_error;
using sframe::buffer_too_small_error;
using sframe::invalid_parameter_error;
using sframe_impl::SFrameGeneration;

constexpr size_t kRoom = 128;

// The traits through which a typed test reaches version 1. V2 has the same names, so the test
// bodies need few branches.
struct V1 {
    using Impl = sframe_impl_v1::Impl;
    using Context = sframe_v1::MLSContext;
    using Header = sframe_v1::Header;
    static constexpr auto kGeneration = SFrameGeneration::V1;
    // Highest suite number; the tests count up to it from 1.
    static constexpr uint16_t kSuites = 4;

    static Bytes Open(Context& context, Bytes& buffer, const Bytes& frame)
    {
        return ToBytes(context.unprotect(buffer, frame));
    }
};

struct V2 {
    using Impl = sframe_impl_v2::Impl;
    using Context = sframe_v2::MLSContext;
    using Header = sframe_v2::Header;
    static constexpr auto kGeneration = SFrameGeneration::V2;
    static constexpr uint16_t kSuites = 5;

    static Bytes Open(Context& context, Bytes& buffer, const Bytes& frame)
    {
        return ToBytes(context.unprotect(buffer, frame, {}));
    }
};

/// One member of a group, with 8 epoch bits and epoch 1 in place.
template <typename Version>
struct Member {
    // Eight epoch bits mean that an epoch is found by the low byte of its id, so 1 and 257 share a
    // slot.
    explicit Member(uint16_t suite = 4, uint64_t senderBits = 8) : context(suite, 8)
    {
        context.add_epoch(1, kSecret, senderBits);
    }

    // Returns a copy, so a later call can reuse the member's buffer without changing earlier
    // frames.
    Bytes Seal(uint64_t epochId = 1, uint64_t senderId = 2, uint64_t contextId = 0)
    {
        return ToBytes(context.protect(epochId, senderId, contextId, buffer, kPlaintext, {}));
    }

    // Offers only the first bytes of the buffer, to find the smallest room that is enough.
    Bytes SealInto(size_t room)
    {
        return ToBytes(context.protect(1, 2, 0, std::span(buffer).first(room), kPlaintext, {}));
    }
    Bytes Open(const Bytes& frame) { return ToBytes(context.unprotect(buffer, frame, {})); }
    // Seals a real frame to read the counter, so each call also uses one up.
    uint64_t NextCounter(uint64_t epochId = 1) { return Version::Header::parse(Seal(epochId)).counter(); }

    typename Version::Impl context;
    Bytes buffer = Bytes(kRoom);
};

template <typename Version>
class BothVersions : public testing::Test {};

using Versions = testing::Types<V1, V2>;
TYPED_TEST_SUITE(BothVersions, Versions);

TYPED_TEST(BothVersions, EachFrameHasItsOwnNonceAndOpensInAnyOrder)
{
    for (uint16_t suite = 1; suite <= TypeParam::kSuites; ++suite) {
        Member<TypeParam> sender(suite), receiver(suite);
        std::vector<Bytes> frames;
        std::set<Bytes> ciphertexts;
        // 300 frames take the counter past 255, where it no longer fits one byte.
        for (int i = 0; i < 300; ++i) {
            const Bytes& frame = frames.emplace_back(sender.Seal());
            // The header is left out because its counter would make the frames differ anyway. With
            // one key and one plaintext, equal ciphertexts would mean a repeated nonce.
            ciphertexts.insert(
                ToBytes(std::span(frame).subspan(TypeParam::Header::parse(frame).size(), kPlaintext.size())));
        }
        EXPECT_EQ(ciphertexts.size(), frames.size());
        // Index 8 comes twice: opening the same frame again is allowed at this level.
        for (const size_t index : {299u, 0u, 8u, 8u})
            EXPECT_EQ(receiver.Open(frames[index]), kPlaintext);

        EXPECT_EQ(receiver.Open(ToBytes(sender.context.protect(1, 2, 0, sender.buffer, {}, {}))), Bytes{});
    }
}

TYPED_TEST(BothVersions, DamagedFramesAreRefusedAndLeaveNoKeyAndNoPlaintext)
{
    for (uint16_t suite = 1; suite <= TypeParam::kSuites; ++suite) {
        const Bytes frame = Member<TypeParam>(suite).Seal();
        const size_t headerBits = TypeParam::Header::parse(frame).size() * 8;
        typename TypeParam::Context receiver(suite, 8);
        receiver.add_epoch(1, kSecret, 8);
        Bytes buffer(kRoom);

        for (size_t bit = 0; bit < frame.size() * 8; ++bit) {
            Bytes forged = frame;
            forged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // A changed header bit can alter the key id, the counter or the field lengths, so
            // several errors are possible. Past the header only authentication can fail.
            if (bit < headerBits)
                EXPECT_THROW(TypeParam::Open(receiver, buffer, forged), std::runtime_error);
            else
                EXPECT_THROWS(TypeParam::Open(receiver, buffer, forged), authentication_error,
                              "AEAD authentication failure");
        }
        for (Bytes cut = frame; !cut.empty();) {
            cut.pop_back();
            EXPECT_THROW(TypeParam::Open(receiver, buffer, cut), std::runtime_error);
        }
        // No failed attempt may leave a derived key behind or write to the buffer, which still
        // holds its initial zeros.
        EXPECT_EQ(receiver.key_count(), 0u);
        EXPECT_EQ(buffer, Bytes(kRoom));

        EXPECT_EQ(TypeParam::Open(receiver, buffer, frame), kPlaintext);
        EXPECT_EQ(receiver.key_count(), 1u);
    }
}

TYPED_TEST(BothVersions, TheCounterSurvivesTheSameSecretAndReceivedFrames)
{
    Member<TypeParam> member;
    const Bytes own = member.Seal();

    member.Open(own);
    EXPECT_EQ(member.NextCounter(), 1u);
    member.context.add_epoch(1, kSecret, 8);
    EXPECT_EQ(member.NextCounter(), 2u);

    // The slot takes the new id, which outlives the purge, and the new sender bits.
    member.context.add_epoch(257, kSecret, 9);
    // Epoch 257 has index 1 and the same secret, so it takes over the slot of epoch 1 with its
    // counter. The purge would drop an epoch still known as 1.
    member.context.purge_before(257);
    EXPECT_EQ(member.NextCounter(257), 3u);
    // Sender 511 needs nine bits, so this passes only if the new sender bits are in force.
    EXPECT_NO_THROW(member.Seal(257, 511));
}

TYPED_TEST(BothVersions, ANewSecretEvictsOnlyTheEpochWithItsIndex)
{
    Member<TypeParam> member;
    member.context.add_epoch(2, CountingBytes(32, 7), 8);
    const Bytes evicted = member.Seal(1);
    const Bytes kept = member.Seal(2);

    // 257 has the index of epoch 1 but another secret, so here the slot starts afresh.
    member.context.add_epoch(257, kOtherSecret, 8);

    // The frame names only index 1, which now leads to the new secret, so authentication fails
    // rather than the lookup.
    EXPECT_THROW(member.Open(evicted), authentication_error);
    EXPECT_EQ(member.NextCounter(257), 0u);
    EXPECT_EQ(member.Open(kept), kPlaintext);
    EXPECT_EQ(member.NextCounter(2), 1u);
}

TYPED_TEST(BothVersions, PurgingDropsOlderEpochsWithTheirKeys)
{
    Member<TypeParam> member;
    member.context.add_epoch(9, CountingBytes(16, 9), 8);
    member.context.add_epoch(10, CountingBytes(16, 10), 8);
    const Bytes old = member.Seal(9);
    member.Seal(10);

    member.context.purge_before(10);

    const bool isV1 = TypeParam::kGeneration == SFrameGeneration::V1;
    EXPECT_THROWS(member.Open(old), invalid_parameter_error,
                  isV1 ? "Unknown epoch. epoch_index: 9, sender_id:2" : "Unknown epoch: 9");
    // Epoch 257 maps to index 1, and the purge has emptied that slot too.
    EXPECT_THROWS(member.Seal(257, 5), invalid_parameter_error, "Unknown epoch. epoch_index: 1, sender_id:5");
    EXPECT_EQ(member.NextCounter(10), 1u);
}

TYPED_TEST(BothVersions, NoBitOfTheContextIdIsLost)
{
    Member<TypeParam> member(4, 48);
    // From the low end, the key id holds 8 bits of epoch, 40 of sender, then the context: 255 <<
    // 48 | 2 << 8 | 1.
    EXPECT_EQ(TypeParam::Header::parse(Member<TypeParam>(4, 40).Seal(1, 2, 255)).key_id(), 0xFF000000000201u);
    // 8 epoch bits and 48 sender bits leave 8 for the context, so 255 would be the last to fit.
    EXPECT_THROWS(member.Seal(1, 2, 256), invalid_parameter_error, "Context ID overflow");

    // Now epoch and sender fill all 64 bits, and only context 0 is possible.
    member.context.add_epoch(1, kSecret, 56);
    EXPECT_THROWS(member.Seal(1, 2, 1), invalid_parameter_error, "Context ID overflow");
    EXPECT_EQ(member.Open(member.Seal(1, 2, 0)), kPlaintext);

    // Without epoch bits the key id is the sender id alone.
    typename TypeParam::Impl withoutEpochBits(4, 0);
    withoutEpochBits.add_epoch(5, kSecret, 64);
    EXPECT_EQ(TypeParam::Header::parse(withoutEpochBits.protect(5, 300, 0, member.buffer, kPlaintext, {})).key_id(),
              300u);
}

TYPED_TEST(BothVersions, ShortBuffersAreRefusedAndAFailedSendSpendsItsCounter)
{
    const bool isV1 = TypeParam::kGeneration == SFrameGeneration::V1;
    const char* noRoomForTag = isV1 ? "Ciphertext buffer too small" : "Ciphertext too small for cipher overhead";
    Member<TypeParam> member;
    const Bytes frame = member.Seal();

    // The key id 0x201 takes two bytes after the first header byte, so two bytes cannot hold the
    // header.
    EXPECT_THROWS(member.SealInto(2), buffer_too_small_error,
                  isV1 ? "Buffer too small to encode header" : "Ciphertext too small for SFrame header");
    EXPECT_THROWS(member.SealInto(frame.size() - 1), buffer_too_small_error, noRoomForTag);
    // The first frame had counter 0 and the two refused sends used up 1 and 2. A room of exactly
    // the frame's size is enough.
    EXPECT_EQ(TypeParam::Header::parse(member.SealInto(frame.size())).counter(), 3u);

    // Leaves the header and one byte less than the tag.
    EXPECT_THROWS(member.Open(ToBytes(std::span(frame).first(frame.size() - kPlaintext.size() - 1))),
                  buffer_too_small_error, noRoomForTag);
    member.buffer.resize(kPlaintext.size());
    EXPECT_EQ(member.Open(frame), kPlaintext);
    member.buffer.pop_back();
    EXPECT_THROWS(member.Open(frame), buffer_too_small_error,
                  isV1 ? "Plaintext buffer too small" : "Plaintext too small for decrypted value");
}

TYPED_TEST(BothVersions, ThreadsNeverShareACounter)
{
    constexpr size_t kFramesPerThread = 2000;
    // Goes through the wrapper that takes the version as a run-time value.
    sframe_impl::VersionedMLSContext context(TypeParam::kGeneration,
                                             sframe_impl::SFrameCipherSuite::AES_128_GCM_SHA256_128, 8);
    context.add_epoch(1, kSecret, 8);

    // One list per thread, so the lists need no lock. The array does not grow, which keeps the
    // references valid.
    std::array<std::vector<uint64_t>, 3> taken;
    std::vector<std::thread> threads;
    for (auto& counters : taken) {
        threads.emplace_back([&context, &counters] {
            Bytes sealed(kRoom), opened(kRoom);
            while (counters.size() < kFramesPerThread) {
                const auto frame = context.protect(1, 2, 3, sealed, kPlaintext, {});
                counters.push_back(TypeParam::Header::parse(frame).counter());
                EXPECT_EQ(ToBytes(context.unprotect(opened, frame, {})), kPlaintext);
                // Re-adding the same secret and purging up to the epoch in use run against the
                // other threads' sends. Neither may reset the counter or drop the epoch.
                context.add_epoch(1, kSecret, 8);
                context.purge_before(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::set<uint64_t> distinct;
    for (const auto& counters : taken)
        distinct.insert(counters.begin(), counters.end());
    EXPECT_EQ(distinct.size(), taken.size() * kFramesPerThread);
}

TEST(Version1, EpochsWithOneSecretShareTheirCounters)
{
    Member<V1> member;
    member.context.add_epoch(2, kSecret, 8);

    // Epochs 1 and 2 sit in different slots, yet the second continues where the first stopped,
    // even after the first is purged.
    EXPECT_EQ(member.NextCounter(1), 0u);
    EXPECT_EQ(member.NextCounter(2), 1u);
    member.context.purge_before(2);
    EXPECT_EQ(member.NextCounter(2), 2u);
}

TEST(Version1, ChecksSenderBitsOnlyWhenSendingWithAContextId)
{
    Member<V1> member;
    EXPECT_THROWS(member.Seal(1, 256), invalid_parameter_error, "Sender ID too large: 256 > 256 sender_bits:8");

    member.context.add_epoch_no_context(1, kSecret);
    // An epoch added this way has no sender bits, so sealing with a context id accepts sender 0
    // only.
    EXPECT_THROWS(member.Seal(1, 1), invalid_parameter_error, "Sender ID too large: 1 > 1 sender_bits:0");
    EXPECT_EQ(V1::Header::parse(member.Seal(1, 0, 7)).key_id(), 0x701u);
    // This call does not check the sender against the bits: 999 is 0x3E7, placed above the epoch
    // byte.
    EXPECT_EQ(V1::Header::parse(member.context.protect_no_context(1, 999, member.buffer, kPlaintext, {})).key_id(),
              0x3E701u);

    // Version 1 takes these widths when the epoch is added and refuses at the first seal. The
    // largest value also shows that adding the epoch bits must not wrap round to a small sum.
    for (const uint64_t senderBits : {uint64_t{57}, uint64_t{64}, UINT64_MAX}) {
        member.context.add_epoch(1, kSecret, senderBits);
        EXPECT_THROWS(member.Seal(), invalid_parameter_error, "Context ID overflow");
    }
}

TEST(Version1, RefusesMetadataBeforeTakingACounter)
{
    Member<V1> member;
    const Bytes frame = member.Seal();
    const char* message = "Metadata not supported in v1";

    EXPECT_THROWS(member.context.protect(1, 2, 0, member.buffer, kPlaintext, kMetadata), std::runtime_error, message);
    EXPECT_THROWS(member.context.protect_no_context(1, 2, member.buffer, kPlaintext, kMetadata), std::runtime_error,
                  message);
    EXPECT_THROWS(member.context.unprotect(member.buffer, frame, kMetadata), std::runtime_error, message);
    // Only the first frame used a counter; had a refused call taken one, this would be higher.
    EXPECT_EQ(member.NextCounter(), 1u);
}

TEST(Version2, SenderBitsBoundTheIds)
{
    Member<V2> member;
    EXPECT_THROWS(member.Seal(1, 256), invalid_parameter_error, "Sender ID overflow");

    member.context.add_epoch_no_context(1, kSecret);
    EXPECT_THROWS(member.Seal(1, 2, 1), invalid_parameter_error, "Context ID overflow");
    // Without a context the sender may fill the 56 bits above the epoch byte.
    const auto widest = member.context.protect_no_context(1, (uint64_t{1} << 56) - 1, member.buffer, kPlaintext, {});
    EXPECT_EQ(V2::Header::parse(widest).key_id(), 0xFFFFFFFFFFFFFF01u);

    const Bytes frame = member.Seal();
    EXPECT_THROWS(member.context.add_epoch(1, kSecret, 57), invalid_parameter_error, "Sender ID field too large");
    // 57 sender bits and 8 epoch bits exceed 64. After the refusal epoch 1 is no longer there, so
    // even a frame sealed before it cannot be opened.
    EXPECT_THROWS(member.Open(frame), invalid_parameter_error, "Unknown epoch: 1");
}

TEST(Version2, AuthenticatesUpTo512BytesOfMetadata)
{
    for (uint16_t suite = 1; suite <= V2::kSuites; ++suite) {
        Member<V2> member(suite);
        Bytes metadata = CountingBytes(512);
        const Bytes frame = ToBytes(member.context.protect(1, 2, 0, member.buffer, kPlaintext, metadata));
        EXPECT_EQ(ToBytes(member.context.unprotect(member.buffer, frame, metadata)), kPlaintext);

        // Same length with one bit changed, so only the authentication can notice.
        metadata.back() ^= 1;
        EXPECT_THROW(member.context.unprotect(member.buffer, frame, metadata), authentication_error);

        // With 513 bytes the size check refuses the metadata, both when sealing and when opening.
        metadata.push_back(0);
        EXPECT_THROWS(member.context.protect(1, 2, 0, member.buffer, kPlaintext, metadata), buffer_too_small_error,
                      "Metadata too large");
        EXPECT_THROWS(member.context.unprotect(member.buffer, frame, metadata), buffer_too_small_error,
                      "Metadata too large");
    }
}

} // namespace
} // namespace qrtp::test
