/*
 * Packs a KID and a counter into the version 1 header and reads them back. Parsing keeps the field
 * sizes it finds, even where encoding would choose shorter ones.
 */
#include "sframe/v1/header.h"

namespace sframe_v1 {
namespace {

constexpr unsigned kCounterSizeShift = 4;
constexpr uint8_t kExtendedKeyIdFlag = 0x08;
constexpr uint8_t kFieldMask = 0x07;
constexpr size_t kMaxFieldSize = 7;

} // namespace

Header Header::encode(uint64_t keyId, uint64_t counter)
{
    const Field keyIdField{keyId, keyId <= kMaxInlineValue ? 0 : sframe::byte_count(keyId)};
    const Field counterField{counter, sframe::byte_count(counter)};
    if (keyIdField.size > kMaxFieldSize || counterField.size > kMaxFieldSize)
        throw buffer_too_small_error("Header overflow");

    const uint64_t keyIdBits = keyIdField.size == 0 ? keyId : kExtendedKeyIdFlag | keyIdField.size;
    // KID 9 and counter 300 take 1 and 2 bytes, so this gives (1 << 4) | 8 | 1 = 0x19.
    const auto config = static_cast<uint8_t>(((counterField.size - 1) << kCounterSizeShift) | keyIdBits);
    return {config, keyIdField, counterField};
}

Header Header::parse(sframe::input_bytes frame)
{
    // Each read advances `frame`, so the order must stay configuration byte, KID, counter.
    const auto config = static_cast<uint8_t>(read_field(frame, 1, kHeaderMissing).value);
    const size_t keyIdOrSize = config & kFieldMask;
    // Ranges from 1 to 8, one more than `encode` produces.
    const size_t counterSize = ((size_t{config} >> kCounterSizeShift) & kFieldMask) + 1;

    const bool extended = (config & kExtendedKeyIdFlag) != 0;
    const Field keyId = extended ? read_field(frame, keyIdOrSize, kKeyIdMissing) : Field{keyIdOrSize, 0};
    const Field counter = read_field(frame, counterSize, kCounterMissing);
    // Passing on the received byte, ignored top bit included, keeps `encoded` equal to what the
    // tag covers.
    return {config, keyId, counter};
}

} // namespace sframe_v1
