/*
 * Pins the 8-byte header that starts the simulcast messages, and the order of their sequence
 * numbers. `EncodeTo` and `DecodeFrom` take a length by reference: the buffer size goes in, the
 * bytes written or read come out. The tests therefore reset it before a further call and check it
 * along with the result.
 */
#include "simulcast/fci_message.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

TEST(FciMessage, HeaderHasItsWireBytes)
{
    CRTCPFciBaseMsg message(FciMessageType::Announce, 4);
    message.SetSequence(0x1234);
    Bytes buffer(8);
    uint16_t length = 8;
    ASSERT_EQ(message.EncodeTo(buffer.data(), length), QRTP_ERR_NOERR);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(ToHex(buffer), "4d53545200241234");
}

TEST(FciMessage, EncodeToRefusesShortOrMissingBuffers)
{
    CRTCPFciBaseMsg message(FciMessageType::Request, 5);
    Bytes buffer(8, 0xEE);
    // A refused encode sets the length to 0 and, as the 0xEE filling shows, leaves a short buffer
    // untouched.
    uint16_t length = 7;
    EXPECT_EQ(message.EncodeTo(buffer.data(), length), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
    length = 8;
    EXPECT_EQ(message.EncodeTo(nullptr, length), QRTP_ERR_NULL_POINTER);
    EXPECT_EQ(length, 0);
}

TEST(FciMessage, DecodeAcceptsOnlyKnownVersionsAndNonZeroSequences)
{
    struct Case {
        const char* hex;
        bool accepted;
    };
    // The sixth byte packs type and version, so 24 is type 2, version 4. Versions 1, 4 and 5 pass;
    // sequence 0, a changed fourth byte and a 7-byte input fail.
    const Case cases[] = {
        {"4d53545200140001", true},  {"4d53545200240007", true},  {"4d53545200350100", true},
        {"4d53545200150000", false}, {"4d53545200100001", false}, {"4d53545200120001", false},
        {"4d53545200130001", false}, {"4d53545200160001", false}, {"4d5354520020ffff", false},
        {"4d53545300140001", false}, {"4d535452001f0001", false}, {"4d535452001400", false},
    };
    for (const auto& [hex, accepted] : cases) {
        const Bytes bytes = FromHex(hex);
        CRTCPFciBaseMsg message;
        uint16_t length = static_cast<uint16_t>(bytes.size());
        EXPECT_EQ(message.DecodeFrom(bytes.data(), length) == QRTP_ERR_NOERR, accepted) << hex;
        EXPECT_EQ(length, accepted ? 8 : 0) << hex;
    }
}

TEST(FciMessage, DecodeReadsTypeVersionAndReportsBytesConsumed)
{
    Bytes bytes = FromHex("4d535452002412 34");
    // The 12 bytes behind the header are left to the caller, so 8 is reported.
    bytes.resize(20, 0xAA);
    CRTCPFciBaseMsg message;
    uint16_t length = 20;
    ASSERT_EQ(message.DecodeFrom(bytes.data(), length), QRTP_ERR_NOERR);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(message.GetMessageType(), FciMessageType::Announce);
    EXPECT_EQ(message.GetVersion(), 4);
    EXPECT_EQ(message.GetSequence(), 0x1234);
    EXPECT_EQ(message.ToString(), "Simulcast FCI: seq=4660, messageType=2, version=4");

    length = 0;
    EXPECT_EQ(message.DecodeFrom(bytes.data(), length), QRTP_ERR_NULL_POINTER);
    length = 5;
    // A null pointer leaves the length at 5, unlike a refused header, which sets it to 0.
    EXPECT_EQ(message.DecodeFrom(nullptr, length), QRTP_ERR_NULL_POINTER);
    EXPECT_EQ(length, 5);
}

TEST(FciMessage, SequencesSkipZeroAndCompareAcrossTheWrap)
{
    // Decoding refuses sequence 0, so the successor of 65535 is 1.
    EXPECT_EQ(NextFciSequence(65535), 1);
    EXPECT_EQ(NextFciSequence(0), 1);
    EXPECT_EQ(NextFciSequence(7), 8);
    EXPECT_TRUE(FciSequencePrecedes(65535, 1));
    EXPECT_FALSE(FciSequencePrecedes(1, 65535));
    // Exactly half the range apart, the larger number counts as the earlier one, so just one
    // direction is true.
    EXPECT_FALSE(FciSequencePrecedes(0x0000, 0x8000));
    EXPECT_TRUE(FciSequencePrecedes(0x8000, 0x0000));
    EXPECT_FALSE(FciSequencePrecedes(5, 5));
    EXPECT_TRUE(FciSequencePrecedes(3, 5));
}

} // namespace
} // namespace qrtp
