#pragma once

#include "base/packet_info.h"
#include "config/config_helper.h"
#include "qos/qos_library.h"
#include "qrtp/qos_control.h"
#include "qrtp/result.h"
#include "send/qos_session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qrtp {

/// A session direction's doorway to the QoS layer: it owns the session's feedback generators and bandwidth
/// controller and the contact through which the controller asks for the session's bounds. The controller's
/// decisions go to the listener given at InitQoS, not back through here. Packet operations come on the threads that
/// send and receive RTP and on the "rtcp" thread, also while InitQoS runs on another; each works on the objects that
/// were complete when it began, and does nothing without them.
class IQoSHandler {
public:
    virtual ~IQoSHandler() = default;

    /// `transportType` is the session's: 0 for UDP.
    virtual Result InitQoS(qqos::IQoSServiceListener* listener, const QoSEnableParams& params,
                           uint32_t transportType) = 0;
    virtual std::string GetSecondaryName() const = 0;
    /// 0 until a controller has registered the session.
    virtual uint32_t GetServiceID() const = 0;
    virtual int32_t ResetQoS() = 0;
    virtual int32_t RestartQoS() = 0;
    virtual void OnRTPPacketSent(uint32_t nowMs, const RTPPacketSendInfo& info, bool sendFailed) = 0;
    virtual void OnMaxDelayReached() = 0;
    /// 1 when network-metric feedback is due. `time` is the packet's send time in 0.1 ms.
    virtual int32_t OnRTPPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                                        uint32_t kind, bool isMedia) = 0;
    /// 0 when it filled the record.
    virtual int32_t GetNetworkMetricFeedback(uint32_t nowMs, qqos::NetworkMetricsRecord& metrics) = 0;
    virtual int32_t OnFeedbackReceived(uint32_t nowMs, const qqos::NetworkMetricsRecord& metrics, uint32_t value) = 0;
    virtual void SetBandwidthControllerSwitch(bool on) = 0;
    virtual void OnTick(uint32_t nowMs) = 0;
    virtual bool IsTickRequired() = 0;
    virtual void OnTWCCPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t length) = 0;
    /// 0 when transport-wide feedback is due.
    virtual int32_t CheckTWCCFeedback(uint64_t receiveTimeUs) = 0;
    /// The bytes written, at most `limit`; 0 for none.
    virtual uint32_t BuildTWCCFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                                       uint8_t feedbackCount, uint16_t redundancy, uint64_t receiveTimeUs) = 0;
    /// Forgets the arrivals that transport-wide feedback has not reported yet.
    virtual void TWCCGeneratorOperation4() {}
    /// The arrivals that wait for transport-wide feedback; 0 without its generator.
    virtual int32_t TWCCGeneratorOperation5() { return 0; }
    /// The controller, for the newer interface's direct operations; null while there is none.
    virtual std::shared_ptr<qqos::IQoSBandwidthController> GetController() const = 0;
};

/// The QoS handler of a session. Its lock guards only the handles of the objects it owns; no call into the QoS layer
/// is made under it.
class CQoSHandler : public IQoSHandler, public qmeStore::QmeConfigHelper {
public:
    explicit CQoSHandler(std::shared_ptr<IQoSSession> session);
    ~CQoSHandler() override;
    CQoSHandler(const CQoSHandler&) = delete;
    CQoSHandler& operator=(const CQoSHandler&) = delete;

    Result InitQoS(qqos::IQoSServiceListener* listener, const QoSEnableParams& params, uint32_t transportType) override;
    std::string GetSecondaryName() const override;
    uint32_t GetServiceID() const override { return m_serviceId; }
    int32_t ResetQoS() override;
    int32_t RestartQoS() override;
    void OnRTPPacketSent(uint32_t nowMs, const RTPPacketSendInfo& info, bool sendFailed) override;
    void OnMaxDelayReached() override;
    int32_t OnRTPPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                                uint32_t kind, bool isMedia) override;
    int32_t GetNetworkMetricFeedback(uint32_t nowMs, qqos::NetworkMetricsRecord& metrics) override;
    int32_t OnFeedbackReceived(uint32_t nowMs, const qqos::NetworkMetricsRecord& metrics, uint32_t value) override;
    void SetBandwidthControllerSwitch(bool on) override;
    void OnTick(uint32_t nowMs) override;
    bool IsTickRequired() override;
    void OnTWCCPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t length) override;
    int32_t CheckTWCCFeedback(uint64_t receiveTimeUs) override;
    uint32_t BuildTWCCFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                               uint8_t feedbackCount, uint16_t redundancy, uint64_t receiveTimeUs) override;
    void TWCCGeneratorOperation4() override;
    int32_t TWCCGeneratorOperation5() override;
    std::shared_ptr<qqos::IQoSBandwidthController> GetController() const override;

    /// Releases the controller and contact; with QOS_SIDE_SENDING the sending side is no longer ready, with
    /// QOS_SIDE_RECEIVING the generators go too. The controller makes no call to the session's listener or contact
    /// once this has returned.
    void ReleaseQoS(uint32_t sideFlags);

protected:
    /// Null on failure.
    virtual qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& key);

    /// A controller with the service id that it registered the session under.
    struct RegisteredController {
        std::shared_ptr<qqos::IQoSBandwidthController> controller;
        uint32_t serviceId = 0;
    };

    std::shared_ptr<qqos::IQoSBandwidthController> Controller() const;
    /// Read together, so that a controller set up meanwhile on another thread never gets the other's id.
    RegisteredController ControllerWithServiceId() const;

private:
    static constexpr uint32_t kFeedbackIntervalMs = 100;

    Result Init(qqos::IQoSServiceListener* listener, const QoSEnableParams& params, uint32_t transportType);
    Result SetupBandwidthController(qqos::IQoSServiceListener* listener, const QoSEnableParams& params,
                                    uint32_t transportType);
    void SetRobustRollbackConfig(qqos::IQoSBandwidthController& controller) const;
    std::shared_ptr<qqos::IQoSFeedbackGenerator> FeedbackGenerator() const;
    std::shared_ptr<rovav2::TwccFeedbackGenerator> TwccGenerator() const;

    const std::shared_ptr<IQoSSession> m_session;
    mutable std::mutex m_mutex; ///< Guards the handles and the secondary name.
    std::shared_ptr<qqos::IQoSBandwidthController> m_controller;
    std::unique_ptr<qqos::IAppBandwidthContact> m_contact;
    std::shared_ptr<qqos::IQoSFeedbackGenerator> m_feedbackGenerator;
    std::shared_ptr<rovav2::TwccFeedbackGenerator> m_twccGenerator;
    std::string m_secondaryName;
    std::atomic<uint32_t> m_serviceId{0};
    std::atomic<bool> m_sendingReady{false};
    std::atomic<bool> m_receivingReady{false};
};

/// The QoS handler of the newer resilience interface, whose controller also decides FEC and retransmission.
class CQoSHandlerFreshAPI : public CQoSHandler {
public:
    explicit CQoSHandlerFreshAPI(std::shared_ptr<IQoSSession> session);
    ~CQoSHandlerFreshAPI() override;
    CQoSHandlerFreshAPI(const CQoSHandlerFreshAPI&) = delete;
    CQoSHandlerFreshAPI& operator=(const CQoSHandlerFreshAPI&) = delete;

    /// A controller of the newer interface with the service id that it registered the session under.
    struct FreshRegistration {
        /// Null while the controller is missing or of the older interface.
        std::shared_ptr<qqos::CQoSBandwidthControllerFreshAPI> controller;
        uint32_t serviceId = 0;
    };
    /// Read together, so that a call never reaches one controller with the id of another set up meanwhile.
    FreshRegistration FreshController() const;

    /// What the FEC encoder made of its budget, for the controller.
    void ForwardFecEncoderStats(const qqos::FreshFecEncoderStats& stats);
    /// The receiver's FEC report, for the controller; -1 without a controller of the newer interface.
    int32_t ForwardFecFeedback(const qqos::FreshFecFeedbackReport& report);

protected:
    qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& key) override;
};

} // namespace qrtp
