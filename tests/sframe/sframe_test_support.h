#pragma once

#include "sframe/errors.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

namespace qrtp::test {

inline const Bytes kSecret = CountingBytes(16);
inline const Bytes kOtherSecret = CountingBytes(16, 0x80);
/// The plaintext and metadata of the test vectors in RFC 9605.
inline const Bytes kPlaintext = TextBytes("draft-ietf-sframe-enc");
inline const Bytes kMetadata = TextBytes("IETF SFrame WG");

/// The message of the `Error` that the call throws. Any other exception fails the test.
template <typename Error, typename Call>
std::string MessageOf(Call call)
{
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "nothing thrown";
}

} // namespace qrtp::test

#define EXPECT_THROWS(statement, Error, message) EXPECT_EQ(::qrtp::test::MessageOf<Error>([&] { statement; }), message)
