#pragma once

#include "group_metrics.h"
#include "qos/bandwidth_state.h"
#include "qos/qos_library.h"
#include "rate_control.h"
#include "resilience/rate_meter.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qqos {

/// One session under a controller: who hears its decisions, what bounds its contact gave, what it sends.
struct QoSService {
    uint32_t id = 0;
    IAppBandwidthContact* contact = nullptr;
    IQoSServiceListener* listener = nullptr;
    bool receiveSide = false;
    std::atomic<bool> audio{false};
    uint32_t maxSessionBandwidth = 0; ///< 0 for none.
    ResilienceModeRecord resilienceMode{};
    uint64_t rtxPair = 0; ///< RTX mode in the low word, as the session packs it.

    /// Held while the contact or listener is called; unregistering takes it, so no call comes after that.
    /// Recursive, because the engine may unregister from inside a call.
    std::recursive_mutex callGuard;
    bool registered = true; ///< Guarded by callGuard.

    // Guarded by the group's mutex.
    bool screenShare = false;
    uint32_t minBandwidth = 0;
    uint32_t maxBandwidth = 0;   ///< 0 while unknown: no cap.
    uint32_t mediaMaximum = 0;   ///< The part of maxBandwidth that is not the service's own repair shares.
    uint32_t contactMaximum = 0; ///< The contact's own answer for a sending session, before SendingMaximum; 0 for none.
    std::optional<uint32_t> lastDecisionMs;
    uint32_t lastBandwidth = 0;
    uint32_t lastTarget = 0;
    uint32_t seenCutCount = 0;
    bool lastProbing = false;
    bool lastAtMaximum = false;    ///< The last decision granted the service its maximum.
    uint32_t lastMediaMaximum = 0; ///< mediaMaximum as the last decision saw it.
    bool toldShare = false;
    bool sendBufferLate = false;
    std::optional<uint32_t> lastSentMs;
    rova::CRateMeter mediaRate;
    rova::CRateMeter fecRate;
    rova::CRateMeter rtxRate;
};

/// The sessions of one key and side, which share one estimate of their path.
struct QoSGroup {
    explicit QoSGroup(bool receiveSide) : rateControl(receiveSide) {}

    std::mutex mutex; ///< Guards the members' shared fields and the rate control. Never held while calling out.
    CRateControl rateControl;
    CGroupMetrics metrics;
    std::map<uint32_t, std::shared_ptr<QoSService>> members;
};

/// What a decision hands to its service's listener.
struct QoSDecision {
    uint32_t state = 0;
    QoSInformationRecord info;
    uint32_t bandwidth = 0;
    /// What the plain interface tells the session: the bandwidth, but an audio session at its maximum is told the
    /// contact's answer, as it takes its FEC and RTX additions out of what it is told before its codec's share.
    uint32_t announcedBandwidth = 0;
    uint32_t targetRate = 0;
    uint8_t lowBandwidth = 0;
    bool hold = false;
    bool shareFlag = false;
    bool tellShare = false;
    bool probing = false;
    float lossRatio = 0;
    bool screenShare = false;
    /// What the service measured itself sending, in bytes/s.
    uint32_t mediaSendRate = 0;
    uint32_t fecSendRate = 0;
    uint32_t rtxSendRate = 0;
};

/// A bandwidth controller: one for each QoS handler. It joins the group of its key and side at Init and decides
/// for its services, about every 250 ms while feedback flows, inside their own feedback and tick calls. `Interface`
/// is the plain controller interface or the newer one, which adds FEC and retransmission control.
template <typename Interface>
class CBandwidthControllerBase : public Interface {
public:
    static constexpr uint32_t kDecisionIntervalMs = 250;

    explicit CBandwidthControllerBase(const QoSGroupKey& key);

    int32_t Init(const ControllerInitParams& params) override;
    int32_t RegisterService(const ServiceRegistration& registration, uint32_t& serviceId) override;
    void UnregisterService(uint32_t serviceId) override;
    int32_t Reset(uint32_t serviceId) override;
    int32_t Restart(uint32_t serviceId) override;
    int32_t OnPeerFeedback(uint32_t nowMs, uint32_t serviceId, const NetworkMetricsRecord& metrics,
                           uint32_t value) override;
    void OnPacketSent(uint32_t nowMs, uint32_t serviceId, uint32_t ssrc, uint32_t length, bool isFec, bool isRtx,
                      bool failed) override;
    void OnMaxDelayReached(uint32_t serviceId) override;
    void Release() override;
    void SetSwitch(bool on) override;
    void SetDynamicAudioFec(bool on) override;
    void OnTick(uint32_t nowMs) override;
    bool IsTickRequired() override { return true; }
    void SetFeatureCallId(uint32_t callId) override;
    void SetCallId(uint32_t callId) override;
    void SetDredRecommendationConfig(uint32_t serviceId, const DredRecommendationConfig& config) override;
    void SetRobustRollbackConfig(const RobustRollbackConfig& config) override;

protected:
    ~CBandwidthControllerBase() override;

    /// Tells the service of its decision; the caller holds its call guard and no other lock of the layer.
    virtual void Announce(QoSService& service, const QoSDecision& decision, uint32_t nowMs);
    /// The sending maximum in bytes/s, 0 for none, from the contact's answer; called with no lock of the layer. The
    /// contact's answer for audio holds the full FEC and RTX additions to its codec's maximum, whatever the audio
    /// sends: as audio is served first, that would hold the rest of the group at its minimums. Audio's maximum is
    /// therefore its media maximum with the repairs it sends now, within the contact's answer.
    virtual uint32_t SendingMaximum(QoSService& service, uint32_t contactMaximum, uint32_t nowMs);
    /// The part of the sending maximum that holds none of the service's own repair shares, or 0 where the whole
    /// maximum is the contact's; called with no lock of the layer.
    virtual uint32_t MediaMaximum(QoSService& /*service*/, uint32_t /*contactMaximum*/) { return 0; }
    /// The contact's last media maximum, without repairs, where it gave a sending maximum; 0 for none.
    static uint32_t ContactMediaMaximum(const QoSService& service, uint32_t contactMaximum)
    {
        return contactMaximum == 0 ? 0 : service.contact->GetLastMaxBandwidth();
    }

    std::shared_ptr<QoSService> FindService(uint32_t serviceId) const;
    /// As the audio session's dynamic-FEC-for-audio switch last said.
    bool DynamicAudioFec() const { return m_dynamicAudioFec; }
    std::vector<std::shared_ptr<QoSService>> OwnServices() const;

private:
    void RefreshBounds(QoSService& service, uint32_t nowMs);
    /// Decides for the service when one is due; the caller holds its call guard.
    void DecideIfDue(QoSService& service, uint32_t nowMs, bool force);
    QoSDecision Decide(QoSService& service, uint32_t nowMs);
    uint32_t ShareOf(const QoSService& service, uint32_t estimate) const;

    const std::string m_key;
    std::atomic<bool> m_audio{false};
    std::atomic<bool> m_dynamicAudioFec{false};
    std::atomic<bool> m_switch{true};
    std::atomic<uint32_t> m_callId{0};
    std::shared_ptr<QoSGroup> m_group;  ///< Set once by Init.
    mutable std::mutex m_servicesMutex; ///< Guards m_services.
    std::vector<uint32_t> m_services;
};

/// The group of the key and side, or null while no controller holds it.
std::shared_ptr<QoSGroup> FindGroup(const QoSGroupKey& key, bool receiveSide);

using CBandwidthController = CBandwidthControllerBase<IQoSBandwidthController>;

} // namespace qqos
