/*
 * Checks the SFrame code against fixed byte strings, from key derivation up to whole frames. The
 * low-level tests call the AEAD and HKDF functions with a suite from `find_suite`. The frame tests
 * give a context a key or an epoch, seal the sample plaintext, compare the hex and then open the
 * expected frame instead of the bytes just produced. Sealing and opening are thus held to the
 * vector separately, and two matching mistakes cannot cancel out. The last test covers
 * construction alone.
 */
#include "sframe/v2/context.h"
#include "sframe/versioned_mls_context.h"
#include "sframe_test_support.h"

namespace qrtp::test {
namespace {

using sframe::find_suite;
using sframe::Version;
using sframe_impl::SFrameCipherSuite;
using sframe_impl::SFrameGeneration;
using sframe_impl::VersionedMLSContext;

TEST(Rfc9605, SealsAndOpensWholeFrames)
{
    // The first byte, 99, announces a two-byte key id and a two-byte counter, so 0123 and 4567
    // follow. Behind these 5 bytes come 21 bytes of ciphertext and the tag: the suite 1 frame has
    // 36 bytes, which leaves a tag of 10. Suite 2 leaves 8 and suite 4 leaves 16.
    const struct {
        uint16_t suite;
        const char* frame;
    } vectors[] = {
        {1, "9901234567449408b6f490086165b9d6f62b24ae1a59a56486b4ae8ed036b88912e24f11"},
        {2, "99012345673f31438db4d09434e43afa0f8a2f00867a2be085046a9f5cb4f101d607"},
        {4, "9901234567b7412c2513a1b66dbb48841bbaf17f598751176ad847681a69c6d0b091c07018ce4adb34eb"},
    };

    for (const auto& vector : vectors) {
        sframe_v2::Context context(vector.suite);
        context.add_key(0x123, kSecret);
        Bytes buffer(64);

        // Twice, because the OpenSSL contexts are reused and change direction in between.
        for (int round = 0; round < 2; ++round) {
            const auto sent = sframe_v2::Header::encode(0x123, 0x4567);
            // `protect_inner` returns ciphertext and tag without the header, so the encoded header
            // is put in front before the comparison.
            EXPECT_EQ(ToHex(sent.encoded()) + ToHex(context.protect_inner(sent, buffer, kPlaintext, kMetadata)),
                      vector.frame);

            const Bytes frame = FromHex(vector.frame);
            const auto received = sframe_v2::Header::parse(frame);
            const auto sealed = std::span(frame).subspan(received.size());
            EXPECT_EQ(ToBytes(context.unprotect_inner(received, buffer, sealed, kMetadata)), kPlaintext);
        }
    }
}

TEST(Rfc9605, SealsAndOpensWithCtrAndHmac)
{
    const Bytes expected = FromHex("6339af04ada1d064688a442b8dc69d5b6bfa40f4bef0583e8081069cc60705");
    const sframe::Nonce nonce = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
    // Suite 1 takes two keys in one piece: 16 bytes for AES-128 and 32 for HMAC-SHA-256 make the
    // 48.
    sframe::Aead aead(find_suite(Version::V2, 1), CountingBytes(48));
    Bytes buffer(64);

    EXPECT_EQ(ToBytes(aead.seal(nonce, buffer, {kMetadata, {}}, kPlaintext)), expected);
    EXPECT_EQ(ToBytes(aead.open(nonce, buffer, {kMetadata, {}}, expected)), kPlaintext);
}

TEST(Rfc5869, DerivesTwoBlocksFromAnEmptySalt)
{
    const sframe::Suite& suite = find_suite(Version::V2, 1);
    const auto key = sframe::hkdf_extract(suite, {}, Bytes(22, 0x0b));

    // 42 bytes take one whole 32-byte block and 10 bytes of a second, which covers the chaining
    // between blocks. 65 bytes would need a third block and are refused; suite 1 of V1 already
    // refuses 33.
    EXPECT_EQ(ToHex(sframe::hkdf_expand(suite, key.view(), {}, 42).view()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    EXPECT_THROWS(sframe::hkdf_expand(suite, key.view(), {}, 65), sframe::invalid_parameter_error,
                  "Size too big for hkdf_expand");
    EXPECT_THROWS(sframe::hkdf_expand(find_suite(Version::V1, 1), key.view(), {}, 33), sframe::invalid_parameter_error,
                  "Size too big for hkdf_expand");
}

// A round trip would not notice a wrong key schedule, so these frames were computed with another crypto library.
TEST(VersionedMLSContext, WritesAndReadsKnownFramesInEverySuite)
{
    constexpr auto kV1 = SFrameGeneration::V1;
    constexpr auto kV2 = SFrameGeneration::V2;
    // The key id 030201 holds epoch 1 in its low byte, with the arguments 2 and 3 above it. V1
    // spends a byte, 00, on the counter, while V2 folds the zero counter into its first byte, a0.
    // V1 suites 2 and 5 differ only in tag length, 8 and 4 bytes; in V2 their ciphertexts differ
    // too.
    const struct {
        SFrameGeneration generation;
        uint16_t suite;
        const char* frame;
    } vectors[] = {
        {kV1, 2, "0b03020100894e6fc8aa3b3d72cf4a313ab0b950ba86cac76ebe1750327e9baa0875"},
        {kV1, 3, "0b03020100fbbc1fd3a59949bae430f5c41e7e2273024c8e1dc1ecad7b33e9698515510e58799c5ef25a"},
        {kV1, 4, "0b03020100614928859a896c1df395f9c87c50c47ef67281e663d19d46964c1346b0dcdc2164ad55b6aa"},
        {kV1, 5, "0b03020100894e6fc8aa3b3d72cf4a313ab0b950ba86cac76ebe1750327e"},
        {kV2, 1, "a00302013d625337bde3751776b881f361257abb3c1c6e638d8a671d4e73a4729dbd54"},
        {kV2, 2, "a0030201665dfd9d35ea75245d487e8741e7f2f4843d3603ab35c6fb50ab0d9698"},
        {kV2, 3, "a0030201ab241fb7ce54afc84019ec6b4b5206f750299c18ab31510178a03ec23a00a9d7f0268f8f01"},
        {kV2, 4, "a0030201cf497f9d73f2ca08fd9edb1f6070810aea8636e08e9ea2fa6481354a50c169de093abc21e2"},
        {kV2, 5, "a0030201a3174c3a71f9e46c3d244fbd02bbba16c0901e87d05dc24be2"},
    };

    for (const auto& vector : vectors) {
        VersionedMLSContext sender(vector.generation, SFrameCipherSuite{vector.suite}, 8);
        VersionedMLSContext receiver(vector.generation, SFrameCipherSuite{vector.suite}, 8);
        sender.add_epoch(1, kSecret, 8);
        receiver.add_epoch(1, kSecret, 8);
        Bytes buffer(kPlaintext.size() + sframe_impl::kMaxOverhead);

        EXPECT_EQ(ToHex(sender.protect(1, 2, 3, buffer, kPlaintext, {})), vector.frame);
        EXPECT_EQ(ToBytes(receiver.unprotect(buffer, FromHex(vector.frame), {})), kPlaintext);
    }
}

TEST(VersionedMLSContext, RefusesWhatItCannotBuild)
{
    const auto build = [](uint8_t generation, uint16_t suite, uint64_t epochBits) {
        const VersionedMLSContext context(SFrameGeneration{generation}, SFrameCipherSuite{suite}, epochBits);
    };

    // Suite 4 is accepted by both known generations, so this failure can come from the version
    // alone.
    EXPECT_THROWS(build(2, 4, 8), std::runtime_error, "Unsupported version");
    EXPECT_THROWS(build(0, 1, 8), std::runtime_error, "Unsupported ciphersuite");
    for (const uint8_t generation : Bytes{0, 1}) {
        EXPECT_THROWS(build(generation, 0, 8), std::runtime_error, "Unsupported ciphersuite");
        EXPECT_THROWS(build(generation, 6, 8), std::runtime_error, "Unsupported ciphersuite");
        EXPECT_THROW(build(generation, 4, 64), sframe::invalid_parameter_error);
        EXPECT_NO_THROW(build(generation, 4, 63));
    }
}

} // namespace
} // namespace qrtp::test
