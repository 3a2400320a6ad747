// Hands a stranger's bytes to both versions of SFrame. The first byte chooses the suite; the rest is the frame.

#include "sframe/v1/mls_context.h"
#include "sframe/v2/mls_context.h"
#include "support/bytes.h"

#include <cstdlib>

namespace {

using qrtp::test::Bytes;
using sframe::input_bytes;

constexpr uint64_t kEpochBits = 1; // Half of all key ids then name the live epoch.
constexpr uint64_t kEpochId = 1;
constexpr uint64_t kSenderId = 2;
constexpr size_t kMaxTagSize = 16;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

/// `metadata` is what the version's operations take after their other arguments: nothing in version 1.
template <typename Context, typename... Metadata>
void Exercise(uint16_t suite, input_bytes frame, Metadata... metadata)
{
    Context context(suite, kEpochBits);
    context.add_epoch(kEpochId, qrtp::test::CountingBytes(sframe::kAes128KeySize));

    Bytes opened(frame.size());
    try {
        context.unprotect(opened, frame, metadata...);
        Require(context.key_count() == 1);
    } catch (const sframe::crypto_error&) {
        std::abort();
    } catch (const std::runtime_error&) {
        Require(context.key_count() == 0);
    }

    // Whatever came, the context still works.
    Bytes buffer(sframe::FrameHeader::kMaxSize + frame.size() + kMaxTagSize);
    const input_bytes sealed = context.protect(kEpochId, kSenderId, buffer, frame, metadata...);
    Require(sframe::constant_time_equal(context.unprotect(opened, sealed, metadata...), frame));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto suiteUpTo = [choice = data[0]](uint16_t last) { return static_cast<uint16_t>(1 + choice % last); };
    const input_bytes frame(data + 1, size - 1);
    Exercise<sframe_v1::MLSContext>(suiteUpTo(sframe_v1::AES_256_GCM_SHA512_128), frame);
    Exercise<sframe_v2::MLSContext>(suiteUpTo(sframe_v2::AES_256_GCM_SHA512_128), frame, input_bytes{});
    return 0;
}
