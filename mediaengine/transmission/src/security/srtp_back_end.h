#pragma once

namespace qrtp {

/// Sets up the crypto library under libsrtp, where libsrtp was built on one that it would otherwise start itself, for
/// the many SRTP contexts of a process with many sessions. Call once, before srtp_init; the set-up lasts for the
/// process. Does nothing where the host has started that library already, or where libsrtp carries its own ciphers.
/// False when the set-up was needed and failed; libsrtp then starts the library itself, as it would without this.
bool PrepareSrtpCryptoBackEnd();

} // namespace qrtp
