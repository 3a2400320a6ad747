/*
 * Lists the supported cipher suites and finds one by version and number.
 */
#include "sframe/suite.h"

#include "sframe/errors.h"

namespace sframe {
namespace {

// The last column is the tag size in bytes. Numbers repeat across versions with other meanings: 1
// has a 4-byte tag in version 1 and a 10-byte tag in version 2.
constexpr Suite kSuites[] = {
    {Version::V1, sframe_v1::AES_128_CTR_HMAC_SHA256_32, Cipher::Aes128Ctr, Hash::Sha256, 4},
    {Version::V1, sframe_v1::AES_128_CTR_HMAC_SHA256_64, Cipher::Aes128Ctr, Hash::Sha256, 8},
    {Version::V1, sframe_v1::AES_128_GCM_SHA256_128, Cipher::Aes128Gcm, Hash::Sha256, 16},
    {Version::V1, sframe_v1::AES_256_GCM_SHA512_128, Cipher::Aes256Gcm, Hash::Sha512, 16},
    {Version::V2, sframe_v2::AES_128_CTR_HMAC_SHA256_80, Cipher::Aes128Ctr, Hash::Sha256, 10},
    {Version::V2, sframe_v2::AES_128_CTR_HMAC_SHA256_64, Cipher::Aes128Ctr, Hash::Sha256, 8},
    {Version::V2, sframe_v2::AES_128_CTR_HMAC_SHA256_32, Cipher::Aes128Ctr, Hash::Sha256, 4},
    {Version::V2, sframe_v2::AES_128_GCM_SHA256_128, Cipher::Aes128Gcm, Hash::Sha256, 16},
    {Version::V2, sframe_v2::AES_256_GCM_SHA512_128, Cipher::Aes256Gcm, Hash::Sha512, 16},
};

} // namespace

// The reference points into the constant table, so it stays valid for the whole program.
const Suite& find_suite(Version version, uint16_t id)
{
    for (const Suite& suite : kSuites) {
        // Both must match: number 5 exists in version 2 but throws for version 1.
        if (suite.version == version && suite.id == id)
            return suite;
    }
    throw unsupported_ciphersuite_error();
}

} // namespace sframe
