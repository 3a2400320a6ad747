/*
 * Draws random numbers from OpenSSL, with a Mersenne Twister as fallback and for values that need
 * no strength. Each of the two pseudo-random functions owns a generator, so draws from one do not
 * shift the sequence of the other. A process-wide atomic can replace the random start of new
 * streams.
 */
#include "base/random.h"

#include "base/trace.h"
#include "util/clock.h"
#include "util/thread.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

namespace qrtp {
namespace {

// The variable is wider than a sequence number, so -1 cannot collide with any of 0 to 65535, and 0
// remains a valid start.
constexpr int32_t kNoFirstSequenceNumber = -1;
std::atomic<int32_t> g_firstSequenceNumber{kNoFirstSequenceNumber};

class CPseudoRandomSource {
public:
    uint64_t Next()
    {
        // Each draw changes the engine's state, so concurrent callers must take turns.
        const std::lock_guard lock(m_mutex);
        return m_engine();
    }

private:
    std::mutex m_mutex;
    std::mt19937_64 m_engine{std::random_device{}()};
};

} // namespace

void InitOpensslRandSeed()
{
    if (RAND_status() != 1)
        SeedOpensslRand();
}

void SeedOpensslRand()
{
    const std::string seed = std::to_string(std::time(nullptr)) + "|" +
                             std::to_string(timer_fact<low_tick_policy>::now()) + "|" +
                             std::to_string(GetThreadSelfId());
    // The seed itself is a secret.
    QRTP_INFO_PLAIN("InitOpensslRandSeed, initialize random seed, seed=");
    RAND_seed(seed.data(), static_cast<int>(seed.size()));
}

uint32_t GenerateRandNumber()
{
    InitOpensslRandSeed();
    uint32_t number = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) == 1)
        return number;
    QRTP_WARN_PLAIN("GenerateRandNumber, RAND_bytes return 0");
    return GetPseudoRandomNumber();
}

uint32_t GetPseudoRandomNumber()
{
    static CPseudoRandomSource source;
    // Keeps the low 32 of the 64 bits drawn.
    return static_cast<uint32_t>(source.Next());
}

uint64_t GetStreamPseudoRandomNumber()
{
    static CPseudoRandomSource source;
    return source.Next();
}

void SetFirstSequenceNumberForTesting(std::optional<uint16_t> first)
{
    g_firstSequenceNumber = first ? int32_t{*first} : kNoFirstSequenceNumber;
}

uint16_t FirstSequenceNumber(uint16_t drawn)
{
    const int32_t first = g_firstSequenceNumber.load();
    return first == kNoFirstSequenceNumber ? drawn : static_cast<uint16_t>(first);
}

} // namespace qrtp
