// Hands a stranger's bytes to a session's SRTP as RTP and as RTCP, in the middle of a change of inbound keys.

#include "qrtp/result.h"
#include "security/crypto_suite.h"
#include "support/bytes.h"

#include <srtp2/srtp.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace {

using qrtp::test::Bytes;

constexpr uint32_t kRoomBytes = 64;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

qrtp::CryptoConfiguration Configuration(uint32_t suite, const Bytes& key)
{
    qrtp::CryptoConfiguration configuration;
    configuration.suiteType = static_cast<qrtp::CryptoSuiteType>(suite);
    configuration.masterKey = key.data();
    configuration.keyLength = static_cast<uint32_t>(key.size());
    return configuration;
}

constexpr uint32_t kSuites = 6;

/// A session whose previous inbound key is of the chosen suite, and whose current one of the suite after it. They are
/// made once, since making a libsrtp session costs a thousand times more than a packet; their replay windows carry
/// over from one input to the next.
qrtp::CCryptoSuite& SuiteFor(uint8_t choice)
{
    static const bool initialized = srtp_init() == srtp_err_status_ok;
    Require(initialized);
    static const Bytes oldKey = qrtp::test::CountingBytes(46, 0x10);
    static const Bytes newKey = qrtp::test::CountingBytes(46, 0x90);

    static std::array<std::unique_ptr<qrtp::CCryptoSuite>, kSuites> suites;

    const uint32_t previous = choice % kSuites;
    if (!suites[previous]) {
        auto& suite = suites[previous] = std::make_unique<qrtp::CCryptoSuite>("fuzz");
        Require(suite->SetInboundCryptoConfiguration(Configuration(previous, oldKey)) == qrtp::QRTP_ERR_NOERR);
        Require(suite->SetInboundCryptoConfiguration(Configuration((previous + 1) % kSuites, newKey)) ==
                qrtp::QRTP_ERR_NOERR);
    }
    return *suites[previous];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    qrtp::CCryptoSuite& suite = SuiteFor(data[0]);
    const std::span<const uint8_t> packet(data + 1, size - 1);
    for (const bool rtcp : {false, true}) {
        const auto block = CCmMessageBlock::CopyOf(packet, kRoomBytes);
        const qrtp::Result result = rtcp ? suite.UnprotectRTCP(*block) : suite.UnprotectRTP(*block);
        // A refused packet keeps its length; an accepted one only loses its tag and index.
        Require(result == qrtp::QRTP_ERR_NOERR ? block->GetTopLevelLength() <= packet.size()
                                               : block->GetTopLevelLength() == packet.size());
    }
    return 0;
}
