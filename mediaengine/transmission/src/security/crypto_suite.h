#pragma once

#include "base/object_key.h"
#include "base/trace.h"
#include "qrtp/crypto.h"
#include "qrtp/result.h"
#include "security/security_strategy.h"
#include "security/srtp_statistics.h"
#include "util/message_block.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qrtp {

/// The SRTP of one session: an outbound strategy, an inbound one and, while inbound keys change, the inbound strategy
/// that came before, which is tried first until it has failed for 100 RTP packets. A direction without a strategy
/// passes packets unchanged.
///
/// Packets are worked on in place at the top level of their message block, whose write pointer follows the change of
/// length. A result other than 0 means: drop the packet. Thread-safe; a strategy that is replaced stays alive for
/// the calls that are using it.
///
/// Key and nonce pairs stay unique only if the engine never brings back a key that it replaced, never gives one key to
/// both directions or to two sessions, and never uses one key with other suites or services. Giving the key in force
/// again, with its suite and services, keeps the strategy and its state.
class CCryptoSuite : public CObjectKey {
public:
    explicit CCryptoSuite(const std::string& tag);
    CCryptoSuite(const CCryptoSuite&) = delete;
    CCryptoSuite& operator=(const CCryptoSuite&) = delete;
    virtual ~CCryptoSuite();

    /// CRYPTO_SUITE_NONE turns the direction off. A configuration that cannot be used gives QRTP_ERR_INVALID_PARAM
    /// and leaves the direction as it was.
    Result SetOutboundSecurityConfiguration(const CryptoConfiguration& configuration);
    Result SetInboundCryptoConfiguration(const CryptoConfiguration& configuration);

    /// Called on the sending threads.
    Result ProtectRTP(CCmMessageBlock& block);
    Result ProtectRTCP(CCmMessageBlock& block);
    /// Called on the receiving threads.
    Result UnprotectRTP(CCmMessageBlock& block);
    Result UnprotectRTCP(CCmMessageBlock& block);

    /// True while received RTP must pass an authentication tag.
    bool AuthenticatesInboundRTP() const;
    /// True while sent RTP carries an authentication tag.
    bool AuthenticatesOutboundRTP() const;

    /// `direction` is STREAM_OUT or STREAM_IN. An inbound stream's state is kept; see ISecurityStrategy. An inbound
    /// stream follows a BYE, and while RTCP travels unprotected nothing shows who sent one: then the inbound strategy
    /// is left as it is, and keeps the stream as it keeps every stream that has not ended.
    Result RemoveStream(uint32_t ssrc, uint32_t direction);
    /// Ends the SRTP of a sending stream whose SSRC is reserved against GenerateSSRC. True when the outbound strategy
    /// takes the reservation over, to give the SSRC back when the strategy goes; false when the caller is to give it
    /// back now.
    bool RetireOutboundSsrc(uint32_t ssrc);

    const std::shared_ptr<CSRTPStatistics>& GetStatistics() const { return m_statistics; }

private:
    /// The inbound strategies that one packet uses.
    struct InboundStrategies {
        std::shared_ptr<ISecurityStrategy> current;
        std::shared_ptr<ISecurityStrategy> previous;
        bool rtcpConfirmed = false;
    };

    Result Configure(const CryptoConfiguration& configuration, uint32_t direction);
    void SetOutboundStrategy(std::shared_ptr<ISecurityStrategy> strategy);
    void SetInboundStrategy(std::shared_ptr<ISecurityStrategy> strategy);
    /// Traces the text when the two directions do not match.
    void CheckPair(const char* mismatchText);
    bool CheckSecurityStrategyPair();

    std::shared_ptr<ISecurityStrategy> Outbound() const;
    InboundStrategies Inbound() const;
    /// Counts an RTP failure of the previous strategy, and lets it go at the 100th.
    void NotePreviousFailure(const std::shared_ptr<ISecurityStrategy>& previous);
    void ConfirmRtcp(const std::shared_ptr<ISecurityStrategy>& current);

    /// The strategy's call, which it makes on a packet of the block, and the block's new length.
    Result ResizeAfterProtectRTP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength);
    Result ResizeAfterProtectRTCP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength);
    Result ResizeAfterUnprotectRTP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength);
    Result ResizeAfterUnprotectRTCP(CCmMessageBlock& block, uint32_t oldLength, int32_t newLength);

    /// How a packet may change length in one SRTP step, and the lines that say it did not, each throttled on its own.
    struct ResizeRule {
        enum class Direction { MayOnlyGrow, MayOnlyShrink };
        Direction direction;
        uint32_t tracePeriod;
        const char* wrongWayText;
        const char* newLengthText;
        const char* moveFailedText;
        CTraceThrottle wrongWayThrottle{};
        CTraceThrottle moveFailedThrottle{};
    };
    /// Refuses a change in the way the rule forbids, else moves the block's end by the change.
    Result ResizeByRule(ResizeRule& rule, CCmMessageBlock& block, uint32_t oldLength, int32_t newLength);

    const std::string m_tag;
    /// Serialises the configuration calls, so that a key given on two threads at once gets one libsrtp session.
    std::mutex m_configurationMutex;
    mutable std::mutex m_mutex; ///< Guards the three strategies and the state of a change of inbound keys.
    std::shared_ptr<ISecurityStrategy> m_inboundStrategy;
    std::shared_ptr<ISecurityStrategy> m_preInboundStrategy;
    std::shared_ptr<ISecurityStrategy> m_outboundStrategy;
    const std::shared_ptr<CSRTPStatistics> m_statistics;
    std::atomic<bool> m_rtcpBypass{false};
    bool m_rtcpInboundConfirmed = false;
    uint32_t m_preInboundFailures = 0;
};

} // namespace qrtp
