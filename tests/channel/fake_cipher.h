/*
 * Reversible toy cipher with which a test can predict the ciphertext and watch who owns each
 * buffer. Encrypt and Decrypt hand out memory that the cipher keeps, and list its address in
 * `live` until the caller passes it to FreeBuffer, so an empty `live` at the end means that
 * everything came back. Encrypted computes the same bytes as Encrypt without touching that
 * bookkeeping.
 */
#pragma once

#include "qrtp/channel_sinks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace qrtp::test {

using Bytes = std::vector<uint8_t>;

/// XORs every byte and appends a one-byte sum, which decryption checks. Counts its buffers.
class FakeCipher final : public IRTPMediaContentCipher {
public:
    static constexpr uint8_t kKey = 0x5A;

    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }

    Result Encrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        if (failEncrypt)
            return 0x46004001;
        Bytes& buffer = NewBuffer(inputLength + 1);
        uint8_t sum = 0;
        for (uint32_t index = 0; index < inputLength; ++index) {
            buffer[index] = input[index] ^ kKey;
            sum = static_cast<uint8_t>(sum + input[index]);
        }
        // The sum runs over the plain bytes modulo 256: {1, 2} becomes {0x5B, 0x58, 0x03}.
        buffer[inputLength] = sum;
        output = buffer.data();
        outputLength = inputLength + 1;
        return 0;
    }

    Result Decrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        // Noted before the empty check, so a call with length 0 differs from no call, which leaves
        // UINT32_MAX.
        lastDecryptLength = inputLength;
        if (inputLength == 0)
            return 0x46004002;
        Bytes& buffer = NewBuffer(inputLength - 1);
        uint8_t sum = 0;
        for (uint32_t index = 0; index + 1 < inputLength; ++index) {
            buffer[index] = input[index] ^ kKey;
            sum = static_cast<uint8_t>(sum + buffer[index]);
        }
        if (sum != input[inputLength - 1]) {
            live.erase(buffer.data());
            buffers.pop_back();
            return 0x46004002;
        }
        output = buffer.data();
        outputLength = inputLength - 1;
        return 0;
    }

    void FreeBuffer(uint8_t* buffer) override
    {
        ASSERT_TRUE(live.erase(buffer) == 1) << "a buffer freed twice or never given";
    }

    static Bytes Encrypted(const Bytes& plain)
    {
        Bytes result;
        uint8_t sum = 0;
        for (uint8_t byte : plain) {
            result.push_back(byte ^ kKey);
            sum = static_cast<uint8_t>(sum + byte);
        }
        result.push_back(sum);
        return result;
    }

    uint32_t references = 1;
    bool failEncrypt = false;
    uint32_t lastDecryptLength = UINT32_MAX;
    std::set<uint8_t*> live;

private:
    Bytes& NewBuffer(uint32_t size)
    {
        // The spare byte gives even an empty result an address to track. Growth of `buffers` moves
        // the inner vectors but leaves their data in place, so pointers handed out stay valid.
        Bytes& buffer = buffers.emplace_back(size + 1);
        live.insert(buffer.data());
        return buffer;
    }

    std::vector<Bytes> buffers;
};

} // namespace qrtp::test
