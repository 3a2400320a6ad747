// SRTP and SFrame against the bare libraries that they wrap, on 1200-byte payloads.

#include "qrtp/library.h"
#include "ratios.h"
#include "security/crypto_suite.h"
#include "sframe/versioned_mls_context.h"
#include "support/bytes.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <mutex>

namespace qrtp::bench {
namespace {

using test::Bytes;

constexpr size_t kPayloadBytes = 1200;
constexpr size_t kRtpHeaderBytes = 12;
// Spare bytes behind the packet. srtp_protect encrypts in place and appends its authentication
// tag, 10 bytes under the default policy, so a buffer of exactly 1212 bytes would be overrun.
constexpr size_t kRoomBytes = 64;
constexpr size_t kGcmTagBytes = 16;

// Master key and salt in one run, 16 + 14 bytes, as libsrtp's default policy reads them.
const Bytes kSrtpKey = test::CountingBytes(30);
const Bytes kSframeSecret = test::CountingBytes(16);

/// libsrtp as the library starts it, crypto back end and all, so that the yardstick meets the same set-up.
void InitSrtp()
{
    static std::once_flag once;
    std::call_once(once, [] { QRTPInit(); });
}

Bytes RtpPacket()
{
    Bytes packet(kRtpHeaderBytes + kPayloadBytes, 0x5A);
    // Version 2 with no padding, extension or contributing sources, which keeps the header at 12
    // bytes. The SSRC bytes stay 0x5A in every packet, so a session sees one stream.
    packet[0] = 0x80;
    packet[1] = 96;
    return packet;
}

/// Writes the packet with a new sequence number into the buffer.
void NextPacket(const Bytes& packet, uint8_t* buffer, uint16_t sequence)
{
    // Protection encrypts in place, so the plaintext has to be restored each time. Both SRTP
    // benchmarks pay for this copy inside their timed loops.
    std::memcpy(buffer, packet.data(), packet.size());
    // Network byte order: 0x1234 is stored as 0x12, 0x34.
    buffer[2] = static_cast<uint8_t>(sequence >> 8);
    buffer[3] = static_cast<uint8_t>(sequence);
}

void BM_BareSrtpProtect(benchmark::State& state)
{
    InitSrtp();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // A template for any outgoing SSRC; libsrtp sets up the stream when the first packet shows its
    // SSRC.
    policy.ssrc = {ssrc_any_outbound, 0};
    Bytes key = kSrtpKey;
    policy.key = key.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    srtp_create(&session, &policy);

    const Bytes packet = RtpPacket();
    Bytes buffer(packet.size() + kRoomBytes);
    uint16_t sequence = 0;
    for (auto _ : state) {
        NextPacket(packet, buffer.data(), sequence++);
        // srtp_protect reads the length and raises it by what it appended, 1212 to 1222 here, so
        // it must start afresh on every pass.
        auto length = static_cast<int>(packet.size());
        benchmark::DoNotOptimize(srtp_protect(session, buffer.data(), &length));
    }
    srtp_dealloc(session);
}
BENCHMARK(BM_BareSrtpProtect);

void BM_CryptoSuiteProtectRTP(benchmark::State& state)
{
    InitSrtp();
    CCryptoSuite suite("bench");
    CryptoConfiguration configuration;
    configuration.masterKey = kSrtpKey.data();
    configuration.keyLength = static_cast<uint32_t>(kSrtpKey.size());
    suite.SetOutboundSecurityConfiguration(configuration);

    const Bytes packet = RtpPacket();
    CCmMessageBlock block(static_cast<uint32_t>(packet.size() + kRoomBytes));
    uint16_t sequence = 0;
    for (auto _ : state) {
        // Empties the block of the previous protected packet, so that every pass writes into the
        // same room.
        block.RetreatTopLevelWritePtr(block.GetTopLevelLength());
        NextPacket(packet, block.Space().data(), sequence++);
        // NextPacket wrote through a raw pointer, which moves nothing in the block; the advance
        // makes those 1212 bytes part of the message before ProtectRTP reads it.
        block.AdvanceTopLevelWritePtr(static_cast<uint32_t>(packet.size()));
        benchmark::DoNotOptimize(suite.ProtectRTP(block));
    }
}
BENCHMARK(BM_CryptoSuiteProtectRTP);

/// AES-128-GCM under a context keyed once, with a 4-byte header as the additional data.
void BM_BareEvpGcmSeal(benchmark::State& state)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Sets the cipher and key but no nonce. The loop then passes only a nonce, so the key schedule
    // is not timed.
    EVP_EncryptInit_ex2(context, cipher, kSframeSecret.data(), nullptr, nullptr);

    const Bytes plaintext(kPayloadBytes, 0x5A);
    const std::array<uint8_t, 4> header = {0xA0, 0x03, 0x02, 0x01};
    Bytes out(kPayloadBytes + kGcmTagBytes);
    std::array<uint8_t, 12> nonce{};
    uint64_t counter = 0;
    for (auto _ : state) {
        // The counter fills bytes 4 to 11 and starts at 1. GCM must not see a nonce twice under
        // one key.
        std::memcpy(nonce.data() + 4, &++counter, sizeof(counter));
        int written = 0;
        EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr);
        // A null output marks the input as additional data, which has to go in before the
        // plaintext.
        EVP_EncryptUpdate(context, nullptr, &written, header.data(), static_cast<int>(header.size()));
        EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size()));
        // The update above left 1200 in `written`. GCM has no final block to write, but the tag
        // can be fetched only after this call.
        EVP_EncryptFinal_ex(context, out.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kGcmTagBytes, out.data() + kPayloadBytes);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_BareEvpGcmSeal);

void BM_SframeGcmProtect(benchmark::State& state)
{
    using namespace sframe_impl;
    VersionedMLSContext context(SFrameGeneration::V2, SFrameCipherSuite::AES_128_GCM_SHA256_128, 8);
    context.add_epoch(1, kSframeSecret, 8);

    const Bytes plaintext(kPayloadBytes, 0x5A);
    Bytes out(kPayloadBytes + kMaxOverhead);
    // The plaintext is separate from the output, so this loop needs no fresh copy per pass.
    for (auto _ : state)
        benchmark::DoNotOptimize(context.protect(1, 2, 3, out, plaintext, {}).data());
}
BENCHMARK(BM_SframeGcmProtect);

void RegisterRatios()
{
    // The names must match the registered ones exactly. Neither benchmark sets items processed, so
    // the cost is per iteration, which is one packet: 1.25 would mean a quarter more than bare
    // libsrtp.
    RegisterRatio("srtp_protect", {{"BM_CryptoSuiteProtectRTP", "BM_BareSrtpProtect"}});
    RegisterRatio("sframe_protect", {{"BM_SframeGcmProtect", "BM_BareEvpGcmSeal"}});
}

const bool kRatiosRegistered = (RegisterRatios(), true);

} // namespace
} // namespace qrtp::bench
