#pragma once

#include "simulcast/codec_registry.h"
#include "simulcast/fci_message.h"
#include "simulcast/request_block.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrtp {

/// The subsession-channel request (SCR): the header, one block per requested channel in ascending channel id, then
/// the merged blocks. There is no count; the receiver reads blocks to the end of the FCI. The sending side keeps one
/// for its life and the receiving side makes one for each message received. Used under its owner's lock; the policy
/// maps are the owner's and must outlive the message.
class CSubsessionChannelRequestMsg : public CRTCPFciBaseMsg {
public:
    static constexpr uint8_t kDefaultVersion = 5;

    /// The sending side.
    explicit CSubsessionChannelRequestMsg(const PolicyIdMap* policyIds);
    /// The receiving side.
    CSubsessionChannelRequestMsg(const PolicyTypeMap* policyTypes, std::weak_ptr<ISimulcastCodecRegistry> codecs);
    CSubsessionChannelRequestMsg(const CSubsessionChannelRequestMsg&) = delete;
    CSubsessionChannelRequestMsg& operator=(const CSubsessionChannelRequestMsg&) = delete;
    ~CSubsessionChannelRequestMsg() override;

    /// A request for a channel that already has one is dropped: remove the old one first. The counts are cut to the
    /// arrays that hold them.
    Result AddChannelRequest(const ActiveSpeakerRequestTrait& trait, const RequestCodecCapability& capability);
    Result AddChannelRequest(const SelectedSourceRequestTrait& trait, const RequestCodecCapability& capability);
    Result AddChannelRequest(const NonePolicyRequestTrait& trait, const RequestCodecCapability& capability);
    Result AddChannelRequest(const NamedMediaSourceRequestTrait& trait, const RequestCodecCapability& capability);
    Result AddChannelRequest(const TrivueOutRequestTrait& trait, const RequestCodecCapability& capability);
    Result AddChannelRequest(const TrivueGamestateRequestTrait& trait, const RequestCodecCapability& capability);
    /// The merged blocks stay until the next merge.
    void RemoveChannelRequest(uint8_t subsessionChannelId);
    void RemoveAllChannelRequest();
    /// Rebuilds the merged blocks from the requests; with the switch off there are none.
    int32_t MergeChannelRequest();

    void SetMergeSwitch(bool on) { m_flag = on ? 1 : 0; }
    bool IsMergeOn() const { return m_flag != 0; }

    uint16_t GetLength() const override;
    std::string ToString() const override;
    bool Encode(CCmByteWriter& writer) override;
    bool Decode(CCmByteReader& reader) override;

    using RequestMap = std::map<uint8_t, std::shared_ptr<CSubsessionChannelRequestMsgBlock>>;
    const RequestMap& Requests() const { return m_sendRequestInfoMap; }
    const std::vector<std::shared_ptr<CSubsessionChannelRequestMsgBlock>>& MergedRequests() const
    {
        return m_asmRsmInfo;
    }

    const PolicyIdMap* PolicyIds() const { return m_policyIdMap; }
    const PolicyTypeMap* PolicyTypes() const { return m_policyTypeMap; }
    std::shared_ptr<ISimulcastCodecRegistry> LockCodecRegistry() const { return m_codecRegistry.lock(); }

private:
    template <class Trait>
    Result Add(const Trait& trait, const RequestCodecCapability& capability);
    void MergeSelectedSource(const CSubsessionChannelRequestMsgBlock& request);
    void MergeActiveSpeaker(const CSubsessionChannelRequestMsgBlock& request);
    std::shared_ptr<CSubsessionChannelRequestMsgBlock>
    FindMergeable(const CSubsessionChannelRequestMsgBlock& request) const;
    /// The blocks that travel, in wire order.
    std::vector<const CSubsessionChannelRequestMsgBlock*> ListedBlocks() const;

    RequestMap m_sendRequestInfoMap;
    std::vector<std::shared_ptr<CSubsessionChannelRequestMsgBlock>> m_asmRsmInfo;
    const PolicyIdMap* m_policyIdMap = nullptr;
    const PolicyTypeMap* m_policyTypeMap = nullptr;
    std::weak_ptr<ISimulcastCodecRegistry> m_codecRegistry;
};

} // namespace qrtp
