#include "sframe/errors.h"

#include <openssl/err.h>

#include <array>
#include <string>

namespace sframe {
namespace {

/// Empties the thread's error queue, so that a host that also uses OpenSSL does not find our errors in it.
std::string take_last_error()
{
    constexpr size_t kMaxTextSize = 256;
    std::array<char, kMaxTextSize> text{};
    ERR_error_string_n(ERR_peek_last_error(), text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

} // namespace

crypto_error::crypto_error() : std::runtime_error(take_last_error()) {}

} // namespace sframe
