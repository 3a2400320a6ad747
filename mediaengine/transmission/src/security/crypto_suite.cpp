/*
 * Protects outgoing RTP and RTCP packets in place and unprotects incoming ones, through strategies
 * that can be replaced while packets flow. Configure builds a strategy and installs it under
 * m_mutex; each packet call takes a shared_ptr snapshot under the same mutex and does its work
 * after letting it go. Inbound, the replaced strategy stays on as the previous one, so packets
 * still protected with the old key open until enough failures or a further installation drop it.
 * After a strategy has changed a packet's length, the resize functions move the block's write end
 * to match.
 */
#include "security/crypto_suite.h"

#include "base/trace.h"
#include "qrtp/types.h"
#include "security/security_strategy_client_wrapper.h"
#include "sframe/bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qrtp {
namespace {

/// Packets up to this size are tried against the previous inbound strategy, from a copy kept on the stack.
constexpr uint32_t kBackupBytes = 2000;
/// RTP failures after which the previous inbound strategy is let go.
constexpr uint32_t kMaxPreviousFailures = 100;
/// The salt compared between the directions: the 14 bytes after the master key (12 and 2 zeros for GCM).
constexpr uint32_t kComparedSaltBytes = 14;

/// A copy of a packet, to undo what a strategy that failed has done to it.
class CPacketBackup {
public:
    // The packet must have at most kBackupBytes bytes, since the copy does not check the size of
    // m_bytes. Both unprotect paths test oldLength against that limit before they make a backup.
    explicit CPacketBackup(std::span<const uint8_t> packet) : m_size(packet.size())
    {
        std::copy(packet.begin(), packet.end(), m_bytes.begin());
    }
    // Writes back the bytes only. The caller also has to reset its length variable, which the
    // failed attempt was given by address.
    void RestoreTo(std::span<uint8_t> packet) const { std::copy_n(m_bytes.begin(), m_size, packet.begin()); }

private:
    size_t m_size;
    // Left uninitialised, which spares filling 2000 bytes for each packet that is tried against
    // the previous strategy.
    std::array<uint8_t, kBackupBytes> m_bytes; // Only the first m_size bytes are ever read.
};

// Tells whether the strategy's service flags for this kind of packet include authentication. Only
// then does a failed unprotect say that the packet belongs to another key.
bool Authenticates(const ISecurityStrategy& strategy, SecurityPacketKind kind)
{
    return (strategy.GetSecurityService(kind) & SECURITY_SERVICE_AUTHENTICATION) != 0;
}

/// Moves the end of the block's top level by `change` bytes, out for a positive change and back for a negative one.
CmResult MoveWriteEnd(CCmMessageBlock& block, int64_t change)
{
    // A change of 0 leaves the block untouched. The sign picks the call, and the negation happens
    // in 64 bits before the cast, so -10 becomes a retreat by 10.
    if (change == 0)
        return CM_OK;
    return change > 0 ? block.AdvanceTopLevelWritePtr(static_cast<uint32_t>(change))
                      : block.RetreatTopLevelWritePtr(static_cast<uint32_t>(-change));
}
} // namespace

// The statistics object is created once and handed to each strategy that Configure makes, so it
// outlives the replacement of any of them.
CCryptoSuite::CCryptoSuite(const std::string& tag)
    : CObjectKey("CCryptoSuite", tag), m_tag(tag), m_statistics(std::make_shared<CSRTPStatistics>())
{}

CCryptoSuite::~CCryptoSuite() = default;

Result CCryptoSuite::SetOutboundSecurityConfiguration(const CryptoConfiguration& configuration)
{
    return Configure(configuration, STREAM_OUT);
}

Result CCryptoSuite::SetInboundCryptoConfiguration(const CryptoConfiguration& configuration)
{
    return Configure(configuration, STREAM_IN);
}

// Shared by both directions; any direction other than STREAM_OUT is treated as inbound. When the
// strategy cannot be created, the installed one and the RTCP bypass flag stay as they were, and
// packets go on as before.
Result CCryptoSuite::Configure(const CryptoConfiguration& configuration, uint32_t direction)
{
    const bool outbound = direction == STREAM_OUT;
    const auto install = [&](std::shared_ptr<ISecurityStrategy> strategy) {
        outbound ? SetOutboundStrategy(std::move(strategy)) : SetInboundStrategy(std::move(strategy));
    };
    // Taken before m_mutex, which the packet paths take alone.
    const std::scoped_lock configuring(m_configurationMutex);
    if (configuration.suiteType == CRYPTO_SUITE_NONE) {
        // Installing null turns protection off for the direction. Inbound, the strategy in use
        // moves to the previous slot, but UnprotectRTP and UnprotectRTCP return before trying it
        // while there is no current one. The bypass flag is not changed here.
        install(nullptr);
        return QRTP_ERR_NOERR;
    }

    // A new libsrtp session for the same key would start its indexes and its replay window again.
    const auto current = outbound ? Outbound() : Inbound().current;
    if (current && current->IsConfiguredAs(configuration)) {
        // The bypass flag can change although the key did not, so it is taken over even when the
        // strategy is kept. One flag serves both directions: the latest configuration of either
        // decides.
        m_rtcpBypass = configuration.rtcpBypass;
        return QRTP_ERR_NOERR;
    }

    // Created without holding m_mutex, so packet threads keep working with the old strategy
    // meanwhile. m_configurationMutex stays held, so no other Configure call can install something
    // between the comparison above and the installation below.
    auto strategy =
        CClientSecurityStrategyFactory::CreateSecurityStrategy(configuration, m_statistics, direction, m_tag);
    if (!strategy) {
        QRTP_ERROR_PLAIN(QRTP_KEY << (outbound ? "SetOutboundSecurityConfiguration: Failed to create outbound "
                                                 "security policy, "
                                               : "SetInboundCryptoConfiguration: Failed to create inbound "
                                                 "security policy, ")
                                  << "err: " << QRTP_ERR_INVALID_PARAM);
        return QRTP_ERR_INVALID_PARAM;
    }
    m_rtcpBypass = configuration.rtcpBypass;
    install(std::move(strategy));
    return QRTP_ERR_NOERR;
}

void CCryptoSuite::SetOutboundStrategy(std::shared_ptr<ISecurityStrategy> strategy)
{
    std::shared_ptr<ISecurityStrategy> released; // Goes after the lock, since freeing a libsrtp session takes time.
    const std::scoped_lock lock(m_mutex);
    QRTP_DETAIL("SetOutboundStrategy: strategy = " << static_cast<const void*>(strategy.get()));
    // A packet call that took its snapshot earlier still shares the old strategy. It is then freed
    // when that call ends rather than here.
    released = std::exchange(m_outboundStrategy, std::move(strategy));
    CheckPair("SetOutboundStrategy: inbound/outbound security strategy mismatch!!! ");
}

// Makes the current strategy the previous one and starts its trial period afresh. Only one
// previous strategy is kept: after installing A, B and C in turn, C is current, B is previous and
// A is let go.
void CCryptoSuite::SetInboundStrategy(std::shared_ptr<ISecurityStrategy> strategy)
{
    std::shared_ptr<ISecurityStrategy> released;
    const std::scoped_lock lock(m_mutex);
    QRTP_INFO("SetInboundStrategy: new strategy = " << static_cast<const void*>(strategy.get()));
    released = std::exchange(m_preInboundStrategy, m_inboundStrategy);
    // From now on a failure of this strategy is an ordinary event, because the unprotect functions
    // then turn to the current one.
    if (m_preInboundStrategy)
        m_preInboundStrategy->SetSilentMode(true);
    // The failure count and the RTCP confirmation describe one pair of strategies. If they carried
    // over, the new previous strategy could be dropped early or skipped for RTCP at once.
    m_preInboundFailures = 0;
    m_inboundStrategy = std::move(strategy);
    m_rtcpInboundConfirmed = false;
    CheckPair("SetInboundStrategy: inbound/outbound security strategy mismatch!!! ");
}

// Runs with m_mutex held by both setters, so it reads the two strategies directly; calling
// Outbound() or Inbound() here would lock the mutex a second time. A mismatch is only traced, and
// the new strategy stays installed.
void CCryptoSuite::CheckPair(const char* mismatchText)
{
    if (m_inboundStrategy && m_outboundStrategy && !CheckSecurityStrategyPair())
        QRTP_ERROR(mismatchText << "err: " << 0);
}

// Compares suite, length, master key and salt of the two directions. Only a differing suite or
// length, an unreadable configuration or an unknown suite gives false; an equal key or a different
// salt is traced without changing the result. Both strategies must be non-null and m_mutex held.
bool CCryptoSuite::CheckSecurityStrategyPair()
{
    struct Config {
        uint32_t suite = 0;
        // Starts as the size of the key buffer and is passed by address to GetSRTPConfig. The
        // lengths compared below are the values after that call.
        uint32_t length = kMaxKeyAndSaltBytes;
        std::array<uint8_t, kMaxKeyAndSaltBytes> key{};

        // Copying is ruled out so that key material exists only in the two locals, and the
        // destructor wipes those on each way out of the function. OPENSSL_cleanse is used because
        // a plain fill just before destruction may be optimised away.
        Config(const Config&) = delete;
        Config& operator=(const Config&) = delete;
        Config() = default;
        ~Config() { OPENSSL_cleanse(key.data(), key.size()); }
    };
    Config in;
    Config out;
    if (!m_inboundStrategy->GetSRTPConfig(&in.suite, in.key.data(), &in.length)) {
        QRTP_WARN("CheckSecurityStrategyPair: failed to call GetSRTPConfig() for inbound strategy!!! err: " << 0);
        return false;
    }
    if (!m_outboundStrategy->GetSRTPConfig(&out.suite, out.key.data(), &out.length)) {
        QRTP_WARN("CheckSecurityStrategyPair: failed to call GetSRTPConfig() for outbound strategy!!! err: " << 0);
        return false;
    }

    // A mismatch is noted rather than returned at once, so a single call can trace both a wrong
    // suite and a wrong length.
    bool matched = true;
    if (in.suite != out.suite) {
        QRTP_ERROR("CheckSecurityStrategyPair: crypto-suite type mismatch, inbound = " << in.suite
                                                                                       << ", outbound = " << out.suite);
        matched = false;
    }
    if (in.length != out.length) {
        QRTP_ERROR("CheckSecurityStrategyPair: length of primary key/salt mismatch, inbound = "
                   << in.length << ", outbound = " << out.length);
        matched = false;
    }
    // The inbound suite's sizes serve for both keys. With a 16-byte master key, bytes 0 to 15 are
    // compared as the key and bytes 16 to 29 as the salt.
    const CryptoSuiteSizes* sizes = FindCryptoSuiteSizes(in.suite);
    if (sizes == nullptr) {
        QRTP_ERROR("CheckSecurityStrategyPair: length of primary key/salt is invalid, length = " << in.length);
        return false;
    }
    const auto inKey = std::span(in.key);
    const auto outKey = std::span(out.key);
    if (sframe::constant_time_equal(inKey.first(sizes->masterKey), outKey.first(sizes->masterKey)))
        QRTP_WARN("CheckSecurityStrategyPair: primary key is equal!!!");
    if (!sframe::constant_time_equal(inKey.subspan(sizes->masterKey, kComparedSaltBytes),
                                     outKey.subspan(sizes->masterKey, kComparedSaltBytes)))
        QRTP_DETAIL("CheckSecurityStrategyPair: primary salt is different");
    return matched;
}

// Returns a shared copy, so the strategy stays alive for the caller even if it is replaced during
// the call. The mutex is held only for the copy, not for the cryptographic work.
std::shared_ptr<ISecurityStrategy> CCryptoSuite::Outbound() const
{
    const std::scoped_lock lock(m_mutex);
    return m_outboundStrategy;
}

// Takes all three values under one lock, so that the confirmation flag belongs to the very
// strategies returned with it.
CCryptoSuite::InboundStrategies CCryptoSuite::Inbound() const
{
    const std::scoped_lock lock(m_mutex);
    return {m_inboundStrategy, m_preInboundStrategy, m_rtcpInboundConfirmed};
}

// Counts an RTP failure of the previous strategy and drops it at the hundredth. Successes in
// between do not reset the count, so the failures need not be consecutive.
void CCryptoSuite::NotePreviousFailure(const std::shared_ptr<ISecurityStrategy>& previous)
{
    std::shared_ptr<ISecurityStrategy> released;
    const std::scoped_lock lock(m_mutex);
    // The caller's snapshot may be out of date. If another strategy has become the previous one
    // since, the test stops before the increment and the failure is not charged to the wrong one.
    // Counts 1 to 99 return here, and 100 goes on to the release.
    if (m_preInboundStrategy != previous || ++m_preInboundFailures < kMaxPreviousFailures)
        return;
    QRTP_INFO("set m_preInboundStrategy to nullptr");
    released = std::move(m_preInboundStrategy);
    m_preInboundFailures = 0;
}

void CCryptoSuite::ConfirmRtcp(const std::shared_ptr<ISecurityStrategy>& current)
{
    const std::scoped_lock lock(m_mutex);
    // Compared for the same reason: if a new strategy was installed while the compound was being
    // opened, its success says nothing about the new key.
    if (m_inboundStrategy == current)
        m_rtcpInboundConfirmed = true;
}

// Protects the packet in place and extends the block by what was added. Without an outbound
// strategy the packet is left unchanged and the result is success.
Result CCryptoSuite::ProtectRTP(CCmMessageBlock& block)
{
    const auto strategy = Outbound();
    if (!strategy)
        return QRTP_ERR_NOERR;

    // Room for the tag must exist before the strategy runs, since it gets only a pointer and a
    // length and writes the tag behind the packet. The span is taken after the reservation, so it
    // describes the block as it is then.
    const uint32_t tagLength = strategy->GetTagLength(SECURITY_PACKET_RTP);
    if (block.ReserveSpace(tagLength) != CM_OK) {
        QRTP_WARN("ProtectRTP: Failed to reserve space for tag, tag length = " << tagLength);
        return QRTP_ERR_SRTP_NO_ROOM_FOR_TAG;
    }
    const std::span<uint8_t> packet = block.MutableBytes();
    const auto oldLength = static_cast<uint32_t>(packet.size());
    // Goes in as the unprotected length and comes back as the protected one. With a 10-byte tag,
    // 1200 becomes 1210, and the resize advances the write end by 10.
    auto length = static_cast<int32_t>(oldLength);
    if (const Result result = strategy->ProtectRTP(packet.data(), &length); result != QRTP_ERR_NOERR) {
        QRTP_VERBOSE("ProtectRTP: Failed to protect the RTP packet, err: " << result);
        return result;
    }
    return ResizeAfterProtectRTP(block, oldLength, length);
}

// Tries the previous strategy first, if there is one, and then the current one. Each packet that
// the previous one rejects costs a copy, a restore and a second attempt, until NotePreviousFailure
// lets that strategy go. Packets above kBackupBytes go straight to the current strategy.
Result CCryptoSuite::UnprotectRTP(CCmMessageBlock& block)
{
    const InboundStrategies strategies = Inbound();
    if (!strategies.current)
        return QRTP_ERR_NOERR;

    const std::span<uint8_t> packet = block.MutableBytes();
    const auto oldLength = static_cast<uint32_t>(packet.size());
    auto length = static_cast<int32_t>(oldLength);

    // Without a tag, the previous strategy would "succeed" on any packet.
    const auto& previous = strategies.previous;
    if (previous && oldLength <= kBackupBytes && Authenticates(*previous, SECURITY_PACKET_RTP)) {
        const CPacketBackup backup(packet);
        if (previous->UnprotectRTP(packet.data(), &length) == QRTP_ERR_NOERR)
            return ResizeAfterUnprotectRTP(block, oldLength, length);
        NotePreviousFailure(previous);
        // The failed attempt may have altered both the bytes and the length. Without undoing the
        // two, the current strategy would be given a damaged packet and reject it.
        backup.RestoreTo(packet);
        length = static_cast<int32_t>(oldLength);
    }

    if (const Result result = strategies.current->UnprotectRTP(packet.data(), &length); result != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "UnprotectRTP: Failed to unprotect the RTP packet, err: " << result);
        return result;
    }
    return ResizeAfterUnprotectRTP(block, oldLength, length);
}

// Tells whether the current inbound strategy checks a tag on RTP; false without one, in which case
// UnprotectRTP passes packets through unchanged.
bool CCryptoSuite::AuthenticatesInboundRTP() const
{
    const std::shared_ptr<ISecurityStrategy> current = Inbound().current;
    return current && Authenticates(*current, SECURITY_PACKET_RTP);
}

bool CCryptoSuite::AuthenticatesOutboundRTP() const
{
    const std::shared_ptr<ISecurityStrategy> current = Outbound();
    return current && Authenticates(*current, SECURITY_PACKET_RTP);
}

// Works as ProtectRTP does, with the RTCP tag length. Under bypass the compound is left in the
// clear even though a strategy exists, and the result is success.
Result CCryptoSuite::ProtectRTCP(CCmMessageBlock& block)
{
    const auto strategy = Outbound();
    if (!strategy || m_rtcpBypass)
        return QRTP_ERR_NOERR;

    const uint32_t tagLength = strategy->GetTagLength(SECURITY_PACKET_RTCP);
    if (block.ReserveSpace(tagLength) != CM_OK) {
        QRTP_WARN_EVERY(kRtcpTracePeriod, "ProtectRTCP: Failed to reserve space for tag, tag length = " << tagLength);
        return QRTP_ERR_SRTP_NO_ROOM_FOR_TAG;
    }
    const std::span<uint8_t> compound = block.MutableBytes();
    const auto oldLength = static_cast<uint32_t>(compound.size());
    auto length = static_cast<int32_t>(oldLength);
    if (const Result result = strategy->ProtectRTCP(compound.data(), &length); result != QRTP_ERR_NOERR) {
        QRTP_VERBOSE("ProtectRTCP: Failed to protect the RTCP packet, err: " << result);
        return result;
    }
    return ResizeAfterProtectRTCP(block, oldLength, length);
}

// Differs from UnprotectRTP in how it leaves the previous strategy behind: the first compound that
// the current one opens after the previous one failed confirms it, and later compounds skip the
// previous one. Failures here do not count towards dropping it, since RTP may still need it.
Result CCryptoSuite::UnprotectRTCP(CCmMessageBlock& block)
{
    const InboundStrategies strategies = Inbound();
    if (!strategies.current || m_rtcpBypass)
        return QRTP_ERR_NOERR;

    const std::span<uint8_t> compound = block.MutableBytes();
    const auto oldLength = static_cast<uint32_t>(compound.size());
    auto length = static_cast<int32_t>(oldLength);

    Result result = QRTP_ERR_NOERR;
    // With no previous strategy, a compound above kBackupBytes or a confirmed current strategy,
    // one attempt is enough and no copy is made.
    if (strategies.previous && oldLength <= kBackupBytes && !strategies.rtcpConfirmed) {
        const CPacketBackup backup(compound);
        if (strategies.previous->UnprotectRTCP(compound.data(), &length) == QRTP_ERR_NOERR)
            return ResizeAfterUnprotectRTCP(block, oldLength, length);
        backup.RestoreTo(compound);
        length = static_cast<int32_t>(oldLength);
        result = strategies.current->UnprotectRTCP(compound.data(), &length);
        if (result == QRTP_ERR_NOERR)
            ConfirmRtcp(strategies.current);
    } else {
        result = strategies.current->UnprotectRTCP(compound.data(), &length);
    }

    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN("UnprotectRTCP: Failed to unprotect the RTCP packet, err: " << result);
        return result;
    }
    return ResizeAfterUnprotectRTCP(block, oldLength, length);
}

// Passes the SSRC to the strategy in use for the direction. Inbound, the previous strategy is not
// told. Having no strategy counts as success, while an unknown direction is an invalid parameter.
Result CCryptoSuite::RemoveStream(uint32_t ssrc, uint32_t direction)
{
    std::shared_ptr<ISecurityStrategy> strategy;
    switch (direction) {
    case STREAM_OUT: strategy = Outbound(); break;
    case STREAM_IN:
        // A BYE in the clear could be anyone's: it must not bring the stream nearer to being refused.
        if (m_rtcpBypass)
            return QRTP_ERR_NOERR;
        strategy = Inbound().current;
        break;
    default: QRTP_ERROR_PLAIN("RemoveStream: Invalid stream direction " << direction); return QRTP_ERR_INVALID_PARAM;
    }
    return strategy ? strategy->RemoveStream(ssrc) : QRTP_ERR_NOERR;
}

// False when there is no outbound strategy, otherwise the strategy's own answer.
bool CCryptoSuite::RetireOutboundSsrc(uint32_t ssrc)
{
    const std::shared_ptr<ISecurityStrategy> strategy = Outbound();
    return strategy && strategy->RetireOutboundSsrc(ssrc);
}

// Unlike the other three resize functions, this one accepts a change in either direction: a
// shorter packet is traced, the write end moves back and the result is still success.
Result CCryptoSuite::ResizeAfterProtectRTP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength)
{
    // Widened to 64 bits because the lengths differ in signedness. In 32 bits, 1190 less an
    // unsigned 1200 would wrap to a huge positive number instead of giving -10.
    const int64_t change = int64_t{newLength} - oldLength;
    if (change < 0) {
        QRTP_WARN_PLAIN("ProtectRTP: The packet length is shorter after srtp_protect(), oldLen = "
                        << oldLength << ", newLength = " << newLength);
        if (const CmResult result = MoveWriteEnd(block, change); result != CM_OK) {
            QRTP_WARN_EVERY(kRtpTracePeriod,
                            "ProtectRTP: Failed to retreat the write Ptr after protection, oldLength = "
                                << oldLength << ", newLength = " << newLength << ", err: " << result);
            return QRTP_ERR_INVALID_PACKET;
        }
        return QRTP_ERR_NOERR;
    }
    if (const CmResult result = MoveWriteEnd(block, change); result != CM_OK) {
        QRTP_WARN("ProtectRTP: Failed to advance the write Ptr, oldLength = " << oldLength << ", newLength = "
                                                                              << newLength << ", err: " << result);
        return QRTP_ERR_INVALID_PACKET;
    }
    return QRTP_ERR_NOERR;
}

Result CCryptoSuite::ResizeAfterProtectRTCP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength)
{
    // Static, so the throttles inside the rule last from call to call and are shared by all
    // suites. It is not const because ResizeByRule calls Pass on them, and each of these functions
    // has its own rule, so their traces are limited separately.
    static constinit ResizeRule rule{
        .direction = ResizeRule::Direction::MayOnlyGrow,
        .tracePeriod = kRtcpTracePeriod,
        .wrongWayText = "ProtectRTCP: the protected RTCP packet is shorter than the orignal one, ",
        .newLengthText = ", protected length = ",
        .moveFailedText = "ProtectRTCP: Failed to advance the write Ptr, oldLength = ",
    };
    return ResizeByRule(rule, block, oldLength, newLength);
}

Result CCryptoSuite::ResizeAfterUnprotectRTP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength)
{
    static constinit ResizeRule rule{
        .direction = ResizeRule::Direction::MayOnlyShrink,
        .tracePeriod = kRtpTracePeriod,
        .wrongWayText = "UnprotectRTP: the unprotected RTP packet is longer than the orignal one, ",
        .newLengthText = ", unprotected length = ",
        .moveFailedText = "UnprotectRTP: Failed to retreat the write Ptr, oldLength = ",
    };
    return ResizeByRule(rule, block, oldLength, newLength);
}

Result CCryptoSuite::ResizeAfterUnprotectRTCP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength)
{
    static constinit ResizeRule rule{
        .direction = ResizeRule::Direction::MayOnlyShrink,
        .tracePeriod = kRtcpTracePeriod,
        .wrongWayText = "UnprotectRTCP: the unprotected RTCP packet is longer than the original one, ",
        .newLengthText = ", unprotected length = ",
        .moveFailedText = "UnprotectRTCP: Failed to retreat the write Ptr, oldLength = ",
    };
    return ResizeByRule(rule, block, oldLength, newLength);
}

// Moves the write end to the new length if the change goes the way the rule allows. An equal
// length is accepted under both rules. The throttles hold back only the trace; the error is
// returned each time.
Result CCryptoSuite::ResizeByRule(ResizeRule& rule, CCmMessageBlock& block, uint32_t oldLength, int32_t newLength)
{
    const int64_t change = int64_t{newLength} - oldLength;
    // Under MayOnlyGrow, 100 to 114 is accepted and 100 to 96 refused; under MayOnlyShrink it is
    // the reverse. A refused change leaves the write end where it was, although the strategy has
    // already worked on the bytes.
    const bool wrongWay = rule.direction == ResizeRule::Direction::MayOnlyGrow ? change < 0 : change > 0;
    if (wrongWay) {
        if (rule.wrongWayThrottle.Pass(rule.tracePeriod))
            QRTP_WARN(rule.wrongWayText << " original length = " << oldLength << rule.newLengthText << newLength);
        return QRTP_ERR_INVALID_PACKET;
    }
    if (const CmResult result = MoveWriteEnd(block, change); result != CM_OK) {
        if (rule.moveFailedThrottle.Pass(rule.tracePeriod))
            QRTP_WARN(rule.moveFailedText << oldLength << ", newLength = " << newLength << ", err: " << result);
        return QRTP_ERR_INVALID_PACKET;
    }
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
