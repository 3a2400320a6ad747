/*
 * Checks how both SFrame header versions turn a key id and a counter into bytes and back. Most
 * cases are a table row of two numbers and their hex form, which the helpers run through encode
 * and parse or through parse alone. Separate tests cover input that must be refused, with the
 * exact error text.
 */
#include "sframe/v1/header.h"
#include "sframe/v2/header.h"
#include "sframe_test_support.h"

namespace qrtp::test {
namespace {

using sframe::buffer_too_small_error;
using sframe::invalid_parameter_error;

struct HeaderCase {
    uint64_t keyId;
    uint64_t counter;
    const char* hex;
};

template <typename Header>
void ExpectParses(const HeaderCase& expected)
{
    // Two extra bytes stand for the payload that follows. Parsing must stop at the header's end,
    // and encoded() must not include them.
    const Header header = Header::parse(FromHex(std::string(expected.hex) + "eeee"));
    EXPECT_EQ(header.key_id(), expected.keyId) << expected.hex;
    EXPECT_EQ(header.counter(), expected.counter) << expected.hex;
    EXPECT_EQ(ToHex(header.encoded()), expected.hex);
}

// For canonical forms only. A form that encode would not choose goes to ExpectParses directly.
template <typename Header>
void ExpectBothWays(std::initializer_list<HeaderCase> cases)
{
    for (const HeaderCase& each : cases) {
        EXPECT_EQ(ToHex(Header::encode(each.keyId, each.counter).encoded()), each.hex);
        ExpectParses<Header>(each);
    }
}

TEST(HeaderV2, UsesTheShortestForm)
{
    ExpectBothWays<sframe_v2::Header>({
        {5, 0, "50"},
        {7, 7, "77"},
        {0, 8, "0808"},
        {8, 300, "8908012c"},
        {255, 256, "89ff0100"},
        {uint64_t{1} << 56, 1, "f10100000000000000"},
        {UINT64_MAX, UINT64_MAX, "ffffffffffffffffffffffffffffffffff"},
    });
}

TEST(HeaderV2, AcceptsASmallValueInOneExtendedByteButNoLeadingZero)
{
    ExpectParses<sframe_v2::Header>({5, 0, "8005"});
    // Each of these has an extended field that begins with a zero byte, such as the two-byte key
    // id 00ff in the third.
    for (const char* hex : {"8000", "0800", "9000ff", "0a00ffff"})
        EXPECT_THROWS(sframe_v2::Header::parse(FromHex(hex)), invalid_parameter_error,
                      "Integer is not minimally encoded");
}

TEST(HeaderV1, UsesTheShortestFormAndAlwaysCarriesTheCounter)
{
    constexpr uint64_t kLargest = (uint64_t{1} << 56) - 1;
    ExpectBothWays<sframe_v1::Header>({
        {3, 0, "0300"},
        {7, 256, "170100"},
        {8, 255, "0908ff"},
        {300, 5, "0a012c05"},
        {kLargest, kLargest, "6fffffffffffffffffffffffffffff"},
    });
    // The largest key id fills seven bytes; one more would need an eighth, which a v1 header
    // cannot hold.
    EXPECT_THROWS(sframe_v1::Header::encode(kLargest + 1, 0), buffer_too_small_error, "Header overflow");
    EXPECT_THROWS(sframe_v1::Header::encode(0, UINT64_MAX), buffer_too_small_error, "Header overflow");
}

TEST(HeaderV1, KeepsUnusualFormsAsReceived)
{
    ExpectParses<sframe_v1::Header>({3, 9, "8309"});
    ExpectParses<sframe_v1::Header>({1, 2, "1a00010002"});
    ExpectParses<sframe_v1::Header>({0, 4, "0804"});
    // A counter of eight bytes is read although encode refuses to write one.
    ExpectParses<sframe_v1::Header>({1, UINT64_MAX, "71ffffffffffffffff"});
}

TEST(Headers, NameTheFieldThatIsCutShort)
{
    const struct {
        const char* v1;
        const char* v2;
        // In the KID row, v2 announces two key id bytes and brings one. In the CTR row, v1 does
        // the same with its counter.
        std::string field;
    } cases[] = {{"", "", "header"}, {"09", "9001", "KID"}, {"1000", "8805", "CTR"}};

    for (const auto& each : cases) {
        const std::string message = "Ciphertext too small to decode " + each.field;
        EXPECT_THROWS(sframe_v1::Header::parse(FromHex(each.v1)), buffer_too_small_error, message);
        EXPECT_THROWS(sframe_v2::Header::parse(FromHex(each.v2)), buffer_too_small_error, message);
    }
}

} // namespace
} // namespace qrtp::test
