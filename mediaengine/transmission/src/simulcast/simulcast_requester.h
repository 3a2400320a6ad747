#pragma once

#include "base/object_key.h"
#include "qrtp/simulcast.h"
#include "simulcast/announce_message.h"
#include "simulcast/request_message.h"
#include "simulcast/simulcast_retransmitter.h"
#include "simulcast/simulcast_transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qrtp {

/// Which counter GetMessageCount gives.
enum SimulcastMessageCounter : uint32_t {
    kRequestCount = 0,  ///< Requests sent, or received by a responser.
    kAnnounceCount = 1, ///< Announcements received, or sent by a responser.
    kAckCount = 2,      ///< Acknowledgements sent, or received by a responser.
};

/// Records that the engine can be handed in one call: it is given their count in a byte.
inline constexpr size_t kMaxDeliveredRecords = 255;

/// The engine's side of a session's requests.
class ISimulcastRequest {
public:
    virtual Result SetMaxChannels(uint16_t count) = 0;
    virtual Result RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId) = 0;
    virtual Result AddChannelRequest(const TrivueGamestateRequestTrait& trait,
                                     const RequestCodecCapability& capability) = 0;
    virtual Result AddChannelRequest(const TrivueOutRequestTrait& trait, const RequestCodecCapability& capability) = 0;
    virtual Result AddChannelRequest(const NonePolicyRequestTrait& trait, const RequestCodecCapability& capability) = 0;
    virtual Result AddChannelRequest(const NamedMediaSourceRequestTrait& trait,
                                     const RequestCodecCapability& capability) = 0;
    virtual Result AddChannelRequest(const ActiveSpeakerRequestTrait& trait,
                                     const RequestCodecCapability& capability) = 0;
    virtual Result AddChannelRequest(const SelectedSourceRequestTrait& trait,
                                     const RequestCodecCapability& capability) = 0;
    virtual Result RemoveChannelRequest(uint8_t subsessionChannelId) = 0;
    virtual Result RemoveAllChannelRequests() = 0;
    virtual Result SendRequests() = 0;
    /// 0 for an unknown index.
    virtual uint32_t GetMessageCount(uint32_t index) = 0;
    virtual Result EnableSorvikSCR(bool enable) = 0;
    virtual ~ISimulcastRequest() = default;
};

/// Where the RTCP handler hands the announcements it receives.
class ISimulcastResult {
public:
    virtual Result HandleSCA(const uint8_t* fci, uint16_t length) = 0;
    virtual ~ISimulcastResult() = default;
};

/// The receiving side of subsession-channel signalling in one session: keeps the engine's requests, sends them until
/// the sender answers, takes the answer (lowering the protocol version to the peer's, refusing stale ones),
/// acknowledges it when asked and hands it to the engine. Engine threads make requests; the RTCP handler calls
/// HandleSCA on the "rtcp" thread. Thread-safe; nothing is sent and no callback runs under its lock.
class CSimulcastRequester : public ISimulcastRequest, public ISimulcastResult, public CObjectKey {
public:
    /// The "rtcp" thread must have a user.
    explicit CSimulcastRequester(std::string_view tag);
    CSimulcastRequester(const CSimulcastRequester&) = delete;
    CSimulcastRequester& operator=(const CSimulcastRequester&) = delete;
    ~CSimulcastRequester() override;

    void SetTransport(std::weak_ptr<ISimulcastRequestTransport> transport);
    void SetCallback(std::weak_ptr<IRTPSimulcastRequestCallback> callback);

    Result SetMaxChannels(uint16_t count) override;
    Result RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId) override;
    Result AddChannelRequest(const TrivueGamestateRequestTrait& trait,
                             const RequestCodecCapability& capability) override;
    Result AddChannelRequest(const TrivueOutRequestTrait& trait, const RequestCodecCapability& capability) override;
    Result AddChannelRequest(const NonePolicyRequestTrait& trait, const RequestCodecCapability& capability) override;
    Result AddChannelRequest(const NamedMediaSourceRequestTrait& trait,
                             const RequestCodecCapability& capability) override;
    Result AddChannelRequest(const ActiveSpeakerRequestTrait& trait, const RequestCodecCapability& capability) override;
    Result AddChannelRequest(const SelectedSourceRequestTrait& trait,
                             const RequestCodecCapability& capability) override;
    Result RemoveChannelRequest(uint8_t subsessionChannelId) override;
    Result RemoveAllChannelRequests() override;
    Result SendRequests() override;
    uint32_t GetMessageCount(uint32_t index) override;
    /// Off drops every request and the last announcement; the new request message does not merge.
    Result EnableSorvikSCR(bool enable) override;

    /// Replaces all requests and sends them. Merged policies cannot be subscribed to, and are skipped.
    Result Subscribe(const SubsessionChannelRequest* requests, uint8_t count);
    Result EnableChannelRequestMerge(bool enable);

    Result HandleSCA(const uint8_t* fci, uint16_t length) override;

    Result SendSCR();
    Result SendSCAAck(uint16_t sequence);
    /// Failover: both sequences start again, and the resending ends at its next tick.
    void ResetSCA();
    /// Stops repeating the last message and waits for a repetition under way; the session's teardown calls it.
    void StopRetransmitter();
    /// 0 until the peer's answer to the session description has been received.
    void SetSCRVersion(uint8_t version);
    uint8_t GetSCRVersion() const { return m_scrVersion.load(); }
    uint16_t GetMaxChannels() const;

private:
    template <class Trait>
    Result AddRequest(const Trait& trait, const RequestCodecCapability& capability, RequestPolicyType policyType);
    /// Under the mutex: merges the requests and encodes the message as it would be sent.
    Result EncodeLocked(std::vector<uint8_t>& buffer);
    Result RefuseStale(const CSubsessionChannelAnnounceMsg& announce);
    Result MatchRequest(const CSubsessionChannelAnnounceMsg& announce);
    Result Deliver(const std::shared_ptr<CSubsessionChannelAnnounceMsg>& announce);

    mutable std::recursive_mutex m_mutex; ///< Guards all but the atomics and the retransmitter.
    uint16_t m_maxChannels = 1;
    std::weak_ptr<IRTPSimulcastRequestCallback> m_simulcastRequestCallback;
    std::weak_ptr<ISimulcastRequestTransport> m_transport;
    PolicyIdMap m_policyIdMap;
    std::shared_ptr<CSubsessionChannelRequestMsg> m_scr;
    std::shared_ptr<CSubsessionChannelAnnounceMsg> m_lastSca;
    uint32_t m_scrSendTimeMs = 0;
    std::atomic<uint32_t> m_scrsSent{0};
    std::atomic<uint32_t> m_scasReceived{0};
    std::atomic<uint32_t> m_scaAcksSent{0};
    const std::shared_ptr<CSimulcastRetransmitter> m_retransmitter;
    std::atomic<uint8_t> m_scrVersion{0};
    bool m_mergeSwitch = false;
};

} // namespace qrtp
