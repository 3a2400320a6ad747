#pragma once

#include "qrtp/simulcast.h"
#include "simulcast/fci_message.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qrtp {

/// The subsession-channel announce (SCA): the sender's answer to a request, in one of three bodies by version. After
/// the fixed part come the refused requests: vid (1), 1 when a CSI follows (2), error code (1), CSI (4, optional).
///
///     offset   version 5                 version 4                      version 1
///     8        request sequence (2)      request sequence (2)           request sequence (2)
///     10       secondary sources (1)     available subsessions (1)      available subsessions (1)
///     11       ack bit (1)               maxAdjs << 4 | ack bit (1)     maxAdjs << 4 | ack bit (1)
///     12       available subsessions (2) live sources << 24 (4)
///     14       live sources (2)
///     16       view << 24 | count (4 per secondary source)
class CSubsessionChannelAnnounceMsg : public CRTCPFciBaseMsg {
public:
    static constexpr uint8_t kDefaultVersion = 4;

    CSubsessionChannelAnnounceMsg() : CRTCPFciBaseMsg(FciMessageType::Announce, kDefaultVersion) {}

    uint16_t GetLength() const override;
    std::string ToString() const override;
    bool Encode(CCmByteWriter& writer) override;
    bool Decode(CCmByteReader& reader) override;

    uint16_t GetRequestSeq() const { return m_requestSeq; }
    void SetRequestSeq(uint16_t sequence) { m_requestSeq = sequence; }
    uint16_t GetAvailableSubsessions() const { return m_availableSubsessions; }
    void SetAvailableSubsessions(uint16_t count) { m_availableSubsessions = count; }
    uint8_t GetMaxAdjs() const { return m_maxAdjs; }
    void SetMaxAdjs(uint8_t maxAdjs) { m_maxAdjs = maxAdjs; }
    bool GetAck() const { return m_ack; }
    void SetAck(bool ack) { m_ack = ack; }
    uint16_t GetLiveSourcesAvailable() const { return m_liveSourcesAvailable; }
    void SetLiveSourcesAvailable(uint16_t count) { m_liveSourcesAvailable = count; }
    std::vector<SubsessionInvalidRequest>& InvalidRequests() { return m_invalidRequests; }
    const std::vector<SubsessionInvalidRequest>& InvalidRequests() const { return m_invalidRequests; }
    uint8_t GetSecondarySourceCount() const { return m_secondarySourceCount; }
    const std::array<SubsessionSecondarySource, kMaxSecondarySources>& GetSecondarySources() const
    {
        return m_secondarySources;
    }
    /// Counts above eight are cut.
    void SetSecondarySources(uint8_t count, const std::array<SubsessionSecondarySource, kMaxSecondarySources>& sources);

private:
    bool DecodeInvalidRequests(CCmByteReader& reader);

    uint16_t m_requestSeq = 0;
    uint16_t m_availableSubsessions = 0;
    uint8_t m_maxAdjs = 0;
    std::vector<SubsessionInvalidRequest> m_invalidRequests;
    bool m_ack = false;
    uint16_t m_liveSourcesAvailable = 0;
    uint8_t m_secondarySourceCount = 0;
    std::array<SubsessionSecondarySource, kMaxSecondarySources> m_secondarySources{};
};

/// The acknowledgement (SCA-Ack): the header alone, with the sequence of the announce.
class CSubsessionChannelAnnounceAckMsg : public CRTCPFciBaseMsg {
public:
    static constexpr uint8_t kDefaultVersion = 4;

    CSubsessionChannelAnnounceAckMsg() : CRTCPFciBaseMsg(FciMessageType::AnnounceAck, kDefaultVersion) {}

    std::string ToString() const override
    {
        return "SCA-Ack: seq=" + std::to_string(GetSequence()) + ", version=" + std::to_string(GetVersion());
    }
};

} // namespace qrtp
