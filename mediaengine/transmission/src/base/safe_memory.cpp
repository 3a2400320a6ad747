/*
 * Checks the arguments of fill, compare and copy before handing them to the standard functions.
 * The checks run in a fixed order, and the first that fails picks the message. Every failure goes
 * through one reporting helper, whose return value becomes the caller's.
 */
#include "base/safe_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qrtp::safe {
namespace {

/// A larger size is a negative number in disguise.
constexpr size_t kMaxSize = PTRDIFF_MAX;

int ReportViolation(const char* message)
{
    std::fprintf(stderr, "DATA INCONSISTENCY/DATA CORRUPTION: (%u) %s\n", unsigned{EINVAL}, message);
    std::fflush(stderr);
    errno = EINVAL;
    return EINVAL;
}

const char* CompareViolation(const void* s1, size_t s1max, const void* s2, size_t n)
{
    if (!s1)
        return "memcmp_s: s1 is null";
    if (!s2)
        return "memcmp_s: s2 is null";
    if (s1max == 0)
        return "memcmp_s: s1max is 0";
    if (s1max > kMaxSize)
        return "memcmp_s: s1max exceeds max";
    if (n == 0)
        return "memcmp_s: n is 0";
    if (n > s1max)
        return "memcmp_s: n exceeds max";
    return nullptr;
}

// Compares addresses as integers, because ordering pointers into different objects gives no
// specified result. Equal addresses do not count as inside, and neither does the first byte past
// the end: 16 bytes at 1000 contain 1015 but not 1016.
bool StartsInside(const void* inner, const void* outer, size_t outerSize)
{
    const auto innerAddress = reinterpret_cast<uintptr_t>(inner);
    const auto outerAddress = reinterpret_cast<uintptr_t>(outer);
    return innerAddress > outerAddress && innerAddress - outerAddress < outerSize;
}

} // namespace

int memset_s(void* s, size_t smax, int c, size_t n)
{
    if (!s)
        return ReportViolation("memset_s: s is null");
    if (smax > kMaxSize)
        return ReportViolation("memset_s: smax exceeds max");
    // The fill comes before the checks of n, so a rejected n still overwrites the buffer: n = 10
    // with smax = 8 fills 8 bytes, then fails.
    std::memset(s, c, std::min(n, smax));
    if (n > kMaxSize)
        return ReportViolation("memset_s: n exceeds max");
    if (n > smax)
        return ReportViolation("memset_s: n exceeds smax");
    return 0;
}

int memcmp_s(const void* s1, size_t s1max, const void* s2, size_t n, int* diff)
{
    if (!diff)
        return ReportViolation("memcmp_s: diff is null");
    if (const char* violation = CompareViolation(s1, s1max, s2, n)) {
        *diff = -1;
        return ReportViolation(violation);
    }
    *diff = s1 == s2 ? 0 : std::memcmp(s1, s2, n);
    return 0;
}

int memcpy_s(void* dest, size_t dmax, const void* src, size_t n)
{
    if (!dest)
        return ReportViolation("memcpy_s: dest is NULL");
    if (!src)
        return ReportViolation("memcpy_s: src is NULL");
    if (n > dmax)
        return ReportViolation("memcpy_s: n exceeds dmax");
    if (dmax > kMaxSize)
        return ReportViolation("memcpy_s: dmax exceeds max");
    // The second test spans dmax rather than n: with dest at 100, dmax 64 and n 8, a source at 150
    // is refused although the copied bytes lie apart.
    if (StartsInside(dest, src, n) || StartsInside(src, dest, dmax))
        return ReportViolation("memcpy_s: overlap undefined");
    if (dest != src)
        std::memcpy(dest, src, n);
    return 0;
}

} // namespace qrtp::safe
