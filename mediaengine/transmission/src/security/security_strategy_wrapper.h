#pragma once

#include "base/object_key.h"
#include "security/security_strategy.h"
#include "security/srtp_statistics.h"
#include "sframe/bytes.h"

#include <srtp2/srtp.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace qrtp {

/// A security strategy over one libsrtp session. Every call into libsrtp holds the strategy's mutex; the session
/// is freed with the strategy. The derived class chooses the libsrtp crypto policy of each suite and service.
class CSecurityStrategyWrapper : public ISecurityStrategy, public CObjectKey {
public:
    CSecurityStrategyWrapper(std::string_view className, std::shared_ptr<CSRTPStatistics> statistics,
                             std::string_view tag);
    CSecurityStrategyWrapper(const CSecurityStrategyWrapper&) = delete;
    CSecurityStrategyWrapper& operator=(const CSecurityStrategyWrapper&) = delete;
    ~CSecurityStrategyWrapper() override;

    Result Init(const CryptoConfiguration& configuration, uint32_t direction) override;
    uint32_t GetMaxTagLength(uint32_t kind) override;
    uint32_t GetTagLength(uint32_t kind) override;
    Result ProtectRTP(uint8_t* packet, int32_t* length) override;
    Result UnprotectRTP(uint8_t* packet, int32_t* length) override;
    Result ProtectRTCP(uint8_t* compound, int32_t* length) override;
    Result UnprotectRTCP(uint8_t* compound, int32_t* length) override;
    Result AddStream(uint32_t ssrc, uint32_t service, uint32_t streamType) override;
    Result RemoveStream(uint32_t ssrc) override;
    bool RetireOutboundSsrc(uint32_t ssrc) override;
    bool GetSRTPConfig(uint32_t* suite, uint8_t* buffer, uint32_t* length) override;
    void SetSilentMode(bool silent) override;
    uint32_t GetSecurityService(uint32_t kind) const override;
    bool IsConfiguredAs(const CryptoConfiguration& configuration) const override;

    /// Fills `policy` for the stored suite, a service and a SecurityPacketKind.
    virtual Result SetupSRTPPolicyWithCryptoConfiguration(srtp_crypto_policy_t* policy, uint32_t service,
                                                          int32_t kind) = 0;

protected:
    uint32_t SuiteType() const { return m_suiteType; }

private:
    Result InitSRTPHandle();
    void DestroySRTPHandle();
    Result AddStreamImpl(srtp_ssrc_t selector, uint32_t rtpService, uint32_t rtcpService);
    Result CheckCryptoConfiguration(const CryptoConfiguration& configuration) const;
    void StoreConfiguration(const CryptoConfiguration& configuration, uint32_t direction);
    srtp_ssrc_t ConvertStreamDirectionToSSRCType(uint32_t direction) const;
    /// Counts a failed unprotect, unless silent; false when it is silent.
    bool CountFailure(SecurityPacketKind kind, srtp_err_status_t status);
    /// All three under m_mutex.
    bool IsRefused(uint32_t ssrc) const;
    Result EndInboundStream(uint32_t ssrc);
    /// After libsrtp accepted a packet of `ssrc`: an ended stream whose packets authenticate is live again.
    void NoteAccepted(SecurityPacketKind kind, uint32_t ssrc);

    std::recursive_mutex m_mutex; ///< Held around every call into libsrtp, and over the SSRC records below.
    /// Written by Init only, which the owner calls before any other thread can know the strategy.
    bool m_initialized = false;
    uint32_t m_suiteType = 0;
    std::optional<sframe::SecretBytes> m_masterKey; ///< Master key and salt.
    uint32_t m_rtpService = SECURITY_SERVICE_NONE;
    uint32_t m_rtcpService = SECURITY_SERVICE_NONE;
    uint32_t m_srtpFecOrder = 0;
    uint32_t m_replayWindow = 0;
    uint32_t m_direction = 0;
    srtp_t m_session = nullptr;
    std::shared_ptr<CSRTPStatistics> m_statistics;
    std::atomic<bool> m_silent{false};
    /// Packets of these SSRCs are refused: outbound, every removed stream; inbound, the ended streams that no
    /// longer fit in m_endedSsrcs, whose state libsrtp has let go.
    std::unordered_set<uint32_t> m_refusedSsrcs;
    /// Inbound: the streams that ended last and have not authenticated a packet since, oldest first. libsrtp keeps
    /// their rollover counters and replay lists.
    std::deque<uint32_t> m_endedSsrcs;
    /// Outbound: the SSRCs whose reservation against GenerateSSRC this strategy gives back when it goes.
    std::unordered_set<uint32_t> m_reservedSsrcs;
};

} // namespace qrtp
