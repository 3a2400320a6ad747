/*
 * Gives the recovery managers a session whose answers a test controls: most getters return a
 * public field, which the test may change at any time, even after a manager was built on the
 * session. The setters write to the same fields, so a test can also read what a manager stored.
 */
#pragma once

#include "packet/rtp_extension_manager.h"
#include "recovery/recovery_session.h"

#include <atomic>

namespace qrtp::test {

/// A session as the recovery managers see it, with the resilience timestamp registered for received packets.
class CFakeRecoverySession : public IRecoverySession {
public:
    static constexpr uint8_t kRovaExtId = 5;

    explicit CFakeRecoverySession(QRTPSessionType type = QRTP_SESSION_VIDEO) : sessionType(type)
    {
        // Registered during construction, so the extension is known before a manager can get hold
        // of the session.
        m_inbound.RegisterExt(RTPEXT_Timestamp100us, kRovaExtId);
    }

    std::string GetTag() const override { return "call"; }
    uint32_t GetCallId() const override { return callId; }
    bool IsRtxLongDelayTolerant() const override { return longDelayTolerant; }
    const CRTPHeaderExtManager& GetInboundExtensions() const override { return m_inbound; }
    bool IsTransportWideForAllMedia() const override { return transportWideForAll; }
    QRTPSessionType GetSessionType() const override { return sessionType; }
    TransportType GetTransportType() const override { return transportType; }
    uint32_t GetSessionBandwidth() const override { return sessionBandwidth; }
    uint32_t GetDynamicFecMode() const override { return dynamicFecMode; }
    void SetRtxCacheTimeMs(uint32_t ms) override { rtxCacheTimeMs = ms; }
    void SetRtxRoundTripMs(uint32_t ms) override { rtxRoundTripMs = ms; }

    uint32_t GetFecPacketOverhead() const override { return fecPacketOverhead; }
    uint32_t GetRtxRoundTripMs() const override { return rtxRoundTripMs; }
    uint32_t GetRtxCacheTimeMs() const override { return rtxCacheTimeMs; }
    bool IsDynamicFecForAudio() const override { return dynamicFecForAudio; }
    rova::DredConfig GetDredConfig() const override { return {}; }
    // Keeps only the latest recommendation and reports 0 to the caller whatever the value.
    int32_t NotifyDREDRecommendation(uint8_t recommendation) override
    {
        dredRecommendation = recommendation;
        return 0;
    }
    bool IsRtxForFecEnabled() const override { return rtxForFec; }
    bool IsRtxForHfpsShareEnabled() const override { return rtxForHfpsShare; }

    uint32_t callId = 0xFFFFFFFF;
    std::atomic<bool> longDelayTolerant{false};
    std::atomic<bool> transportWideForAll{false};
    // Not atomic, unlike most fields here: a test that needs another type builds a new session
    // with it rather than changing it while a manager runs.
    QRTPSessionType sessionType;
    std::atomic<TransportType> transportType{TRANSPORT_TYPE_UDP};
    std::atomic<uint32_t> sessionBandwidth{0};
    std::atomic<uint32_t> dynamicFecMode{0};
    std::atomic<uint32_t> rtxCacheTimeMs{0};
    std::atomic<uint32_t> rtxRoundTripMs{0};

    std::atomic<uint32_t> fecPacketOverhead{0};
    std::atomic<bool> dynamicFecForAudio{false};
    std::atomic<uint8_t> dredRecommendation{0};
    std::atomic<bool> rtxForFec{false};
    std::atomic<bool> rtxForHfpsShare{false};

private:
    // GetInboundExtensions hands out a reference to this member, so that reference is valid only
    // while the session lives.
    CRTPHeaderExtManager m_inbound{false, false};
};

} // namespace qrtp::test
