/*
 * Packs a KID and a counter into a configuration byte and up to two integers behind it, and reads
 * them back. A small value sits in its half of the byte; for a larger one that half gives the
 * integer's length.
 */
#include "sframe/v2/header.h"

namespace sframe_v2 {
namespace {

constexpr unsigned kKeyIdShift = 4;
constexpr uint8_t kExtendedFlag = 0x08;
constexpr uint8_t kValueMask = 0x07;

} // namespace

Header Header::encode(uint64_t keyId, uint64_t counter)
{
    const Field keyIdField = make_field(keyId);
    const Field counterField = make_field(counter);
    // KID 300 takes two bytes and is described as 0x9, counter 5 as 0x5, so the byte is 0x95.
    const auto config = static_cast<uint8_t>((describe(keyIdField) << kKeyIdShift) | describe(counterField));
    return {config, keyIdField, counterField};
}

Header Header::parse(sframe::input_bytes frame)
{
    const auto config = static_cast<uint8_t>(read_field(frame, 1, kHeaderMissing).value);
    // The KID must be read first, since each read moves `frame` past its bytes.
    const Field keyId = parse_field(static_cast<uint8_t>(config >> kKeyIdShift), frame, kKeyIdMissing);
    const Field counter = parse_field(config, frame, kCounterMissing);
    return {config, keyId, counter};
}

Header::Field Header::make_field(uint64_t value)
{
    return {value, value <= kMaxInlineValue ? 0 : sframe::byte_count(value)};
}

uint8_t Header::describe(Field field)
{
    return static_cast<uint8_t>(field.size == 0 ? field.value : kExtendedFlag | (field.size - 1));
}

Header::Field Header::parse_field(uint8_t description, sframe::input_bytes& rest, const char* errorWhenMissing)
{
    const size_t valueOrSize = description & kValueMask;
    if ((description & kExtendedFlag) == 0)
        return {valueOrSize, 0};

    // The three bits hold the length less one: 0 to 7 mean 1 to 8 bytes.
    const Field field = read_field(rest, valueOrSize + 1, errorWhenMissing);
    // Refuses leading zero bytes: 0x00 0x2A has size 2 but a byte count of 1.
    if (field.value == 0 || sframe::byte_count(field.value) < field.size)
        throw invalid_parameter_error("Integer is not minimally encoded");
    return field;
}

} // namespace sframe_v2
