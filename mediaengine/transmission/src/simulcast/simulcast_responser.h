#pragma once

#include "base/object_key.h"
#include "qrtp/simulcast.h"
#include "simulcast/announce_message.h"
#include "simulcast/codec_registry.h"
#include "simulcast/request_message.h"
#include "simulcast/simulcast_retransmitter.h"
#include "simulcast/simulcast_transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qrtp {

/// The engine's side of answering the peer's requests.
class ISimulcastResponse {
public:
    virtual Result SetMaxChannels(uint16_t count) = 0;
    virtual Result RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId) = 0;
    virtual Result HandleSCR(const uint8_t* fci, uint16_t length) = 0;
    virtual Result HandleSCAAck(const uint8_t* fci, uint16_t length) = 0;
    virtual Result Announce(const SubsessionAnnounceInfo& info, bool ack) = 0;
    /// 0 for an unknown index.
    virtual uint32_t GetMessageCount(uint32_t index) = 0;
    virtual Result EnableSorvikSCR(bool enable) = 0;
    virtual ~ISimulcastResponse() = default;
};

/// The sending side of subsession-channel signalling in one session: takes the peer's requests (lowering the
/// protocol version to the peer's, refusing stale ones), hands them to the engine, and sends the engine's answer,
/// again and again until it is acknowledged when the engine asks for that. The RTCP handler calls HandleSCR and
/// HandleSCAAck on the "rtcp" thread; engine threads announce. Thread-safe; nothing is sent and no callback runs
/// under its locks.
class CSimulcastResponser : public ISimulcastResponse, public CObjectKey {
public:
    /// Learns the channels granted by the last announcement: the requested ones less the refused ones, ascending.
    using ChangeObserver = std::function<void(const uint8_t* ids, uint8_t count)>;

    /// The "rtcp" thread must have a user.
    explicit CSimulcastResponser(std::string_view tag);
    CSimulcastResponser(const CSimulcastResponser&) = delete;
    CSimulcastResponser& operator=(const CSimulcastResponser&) = delete;
    ~CSimulcastResponser() override;

    void SetTransport(std::weak_ptr<ISimulcastRequestTransport> transport);
    void SetCallback(std::weak_ptr<IRTPSimulcastResponseCallback> callback);
    /// The session's outbound codecs, by which received codec capabilities are read.
    void SetCodecRegistry(std::weak_ptr<ISimulcastCodecRegistry> codecs);
    /// Called from Announce, on its caller's thread.
    void SetChangeObserver(ChangeObserver observer);

    /// Before Announce, the announcement carries the low 8 bits of this.
    Result SetMaxChannels(uint16_t count) override;
    Result RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId) override;
    Result HandleSCR(const uint8_t* fci, uint16_t length) override;
    Result HandleSCAAck(const uint8_t* fci, uint16_t length) override;
    Result Announce(const SubsessionAnnounceInfo& info, bool ack) override;
    uint32_t GetMessageCount(uint32_t index) override;
    Result EnableSorvikSCR(bool enable) override;

    Result SendSCA();
    /// Failover: the next request is taken whatever its sequence, and the next announcement has sequence 1.
    void ResetSCR();
    /// Stops repeating the last message and waits for a repetition under way; the session's teardown calls it.
    void StopRetransmitter();
    void SetSCRVersion(uint8_t version);
    uint8_t GetSCRVersion() const { return m_scrVersion.load(); }

    std::vector<uint8_t> GetRequestedIds() const;
    std::vector<uint8_t> GetGrantedIds() const;

private:
    using Blocks = std::vector<std::shared_ptr<CSubsessionChannelRequestMsgBlock>>;

    Result DoRequest(const Blocks& blocks);
    void SetRequestedIds(const std::vector<SubsessionChannelRequest>& records);
    void UpdateGrantedIds(const std::vector<uint8_t>& refused);

    mutable std::recursive_mutex m_mutex; ///< Guards all but the atomics, the bookkeeping and the retransmitter.
    PolicyTypeMap m_policyTypeMap;
    std::weak_ptr<IRTPSimulcastResponseCallback> m_callback;
    std::weak_ptr<ISimulcastRequestTransport> m_transport;
    uint16_t m_handledScrSeq = 0;
    std::shared_ptr<CSubsessionChannelAnnounceMsg> m_sca;
    uint32_t m_scaSendTimeMs = 0;
    const std::shared_ptr<CSimulcastRetransmitter> m_retransmitter;
    std::atomic<uint32_t> m_scrsReceived{0};
    std::atomic<uint32_t> m_scasSent{0};
    std::atomic<uint32_t> m_scaAcksReceived{0};

    mutable std::recursive_mutex m_channelMutex; ///< Guards the next three; never held with m_mutex taken after.
    std::vector<uint8_t> m_requestedIds;
    std::vector<uint8_t> m_grantedIds;
    ChangeObserver m_changeObserver;

    std::atomic<uint8_t> m_scrVersion{0};
    std::weak_ptr<ISimulcastCodecRegistry> m_codecRegistry; ///< Guarded by m_mutex.
};

} // namespace qrtp
