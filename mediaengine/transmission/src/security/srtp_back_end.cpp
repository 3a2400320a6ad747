#include "security/srtp_back_end.h"

#ifdef QRTP_SRTP_ON_NSS
#include <nss.h>
#endif

namespace qrtp {

#ifdef QRTP_SRTP_ON_NSS

// Started by libsrtp, NSS is told to save space, and its token then keeps its sessions in a table of a few dozen
// buckets. libsrtp holds an NSS session for each key it imports and opens a new one for every packet it protects or
// checks, and opening one walks a bucket in search of a free handle: with the four keys of each of a few hundred
// sessions, every packet walks long chains of cold entries. Started here first, without that hint, NSS sizes the table
// for time, and libsrtp's own start joins the context that stands.
bool PrepareSrtpCryptoBackEnd()
{
    if (NSS_IsInitialized() != 0)
        return true;
    NSSInitParameters parameters{};
    parameters.length = sizeof parameters;
    constexpr PRUint32 kFlags =
        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT;
    // Held for the life of the process, as libsrtp holds its own.
    return NSS_InitContext("", "", "", "", &parameters, kFlags) != nullptr;
}

#else

bool PrepareSrtpCryptoBackEnd()
{
    return true;
}

#endif

} // namespace qrtp
