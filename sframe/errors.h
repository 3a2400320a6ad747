#pragma once

#include <stdexcept>

namespace sframe {

class unsupported_ciphersuite_error : public std::runtime_error {
public:
    unsupported_ciphersuite_error() : std::runtime_error("Unsupported ciphersuite") {}
};

/// The tag of a received frame does not verify.
class authentication_error : public std::runtime_error {
public:
    authentication_error() : std::runtime_error("AEAD authentication failure") {}
};

class invalid_parameter_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An output buffer lacks room, or an input ends too early.
class buffer_too_small_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A call into OpenSSL failed. The message is OpenSSL's text for this thread's most recent error.
class crypto_error : public std::runtime_error {
public:
    crypto_error();
};

} // namespace sframe

namespace sframe_v1 {
using sframe::authentication_error;
using sframe::buffer_too_small_error;
using sframe::invalid_parameter_error;
using sframe::unsupported_ciphersuite_error;
using openssl_error = sframe::crypto_error;
} // namespace sframe_v1

namespace sframe_v2 {
using sframe::authentication_error;
using sframe::buffer_too_small_error;
using sframe::crypto_error;
using sframe::invalid_parameter_error;
using sframe::unsupported_ciphersuite_error;
} // namespace sframe_v2
