/*
 * Writes and reads the body of the announce message, behind the header that CRTCPFciBaseMsg
 * handles, in a layout picked by GetVersion(). Encode, Decode and GetLength walk the same stages:
 * the fixed part, the live-source part of the version and the list of refused requests, so a
 * change of layout has to be made in all three. The refused requests carry no count on the wire:
 * Decode leaves the remaining bytes to DecodeInvalidRequests, so everything in front of them must
 * be consumed exactly.
 */
#include "simulcast/announce_message.h"

#include "base/trace.h"
#include "simulcast/request_traits.h"

#include <algorithm>

namespace qrtp {

namespace {

constexpr uint8_t kCountedVersion = 5;
constexpr uint8_t kLiveSourcesVersion = 4;
// The 4 bytes are the request sequence and the two bytes behind it, which are there in all
// versions.
constexpr uint16_t kBaseLength = kFciHeaderLength + 4;
// One 32-bit word in version 4; in version 5 the 16-bit available and live counts together.
constexpr uint16_t kLiveSourcesLength = 4;
constexpr uint16_t kWordLength = 4;
constexpr uint16_t kInvalidRequestLength = 4;
constexpr uint16_t kCsiLength = 4;

constexpr unsigned kMaxAdjsShift = 4;
constexpr uint8_t kAckBit = 0x01;
// Puts the source count in the high byte of a 16-bit word whose low byte holds the ack bit. Decode
// reads the two as single bytes, count first, so the high byte has to go out first.
constexpr unsigned kCountShift = 8;
constexpr unsigned kTopByteShift = 24;
constexpr uint32_t kViewMask = 0x0F;
constexpr uint32_t kSourceCountMask = 0xFFFF;
constexpr uint16_t kHasCsiFlag = 0x0001;

} // namespace

void CSubsessionChannelAnnounceMsg::SetSecondarySources(
    uint8_t count, const std::array<SubsessionSecondarySource, kMaxSecondarySources>& sources)
{
    // The whole array is copied whatever the count is; entries from the count on are ignored,
    // since Encode and ToString stop there.
    m_secondarySourceCount = std::min(count, kMaxSecondarySources);
    m_secondarySources = sources;
}

uint16_t CSubsessionChannelAnnounceMsg::GetLength() const
{
    // Has to match what Encode writes. Version 5 with two secondary sources and one refused
    // request with a CSI gives kBaseLength + 4 + 8 + 8.
    uint32_t length = kBaseLength;
    if (GetVersion() == kLiveSourcesVersion)
        length += kLiveSourcesLength;
    if (GetVersion() == kCountedVersion)
        length += kLiveSourcesLength + kWordLength * std::min(m_secondarySourceCount, kMaxSecondarySources);
    for (const auto& invalid : m_invalidRequests)
        length += kInvalidRequestLength + (invalid.hasCsi ? kCsiLength : 0);
    return static_cast<uint16_t>(length);
}

bool CSubsessionChannelAnnounceMsg::Encode(CCmByteWriter& writer)
{
    CRTCPFciBaseMsg::Encode(writer);
    const uint8_t version = GetVersion();
    QRTP_VERBOSE("CSubsessionChannelAnnounceMsg::Encode m_availableSubsessions is "
                 << m_availableSubsessions << " m_requestSeq is " << m_requestSeq << " m_invalidRequests size is "
                 << m_invalidRequests.size() << " m_ack is " << m_ack << "liveSourcesAvailable is "
                 << m_liveSourcesAvailable << " version is " << version);
    writer.WriteU16(m_requestSeq);
    const uint8_t sources = std::min(m_secondarySourceCount, kMaxSecondarySources);
    if (version == kCountedVersion) {
        // Two sources with the ack set give 0x0201.
        writer.WriteU16(static_cast<uint16_t>(sources << kCountShift | (m_ack ? kAckBit : 0)));
        writer.WriteU16(m_availableSubsessions);
    } else {
        writer.WriteU8(static_cast<uint8_t>(m_availableSubsessions));
        // maxAdjs has four bits here: 3 with the ack set gives 0x31, from which Decode takes 0x31
        // >> 4 = 3 and bit 0.
        writer.WriteU8(static_cast<uint8_t>(m_maxAdjs << kMaxAdjsShift | (m_ack ? kAckBit : 0)));
    }
    // No more live sources are announced than there are subsessions: 5 live with 3 available goes
    // out as 3, while the member keeps 5.
    const uint16_t live = std::min(m_availableSubsessions, m_liveSourcesAvailable);
    if (version == kCountedVersion) {
        writer.WriteU16(live);
        for (uint8_t i = 0; i < sources; ++i)
            writer.WriteU32(uint32_t{m_secondarySources[i].view} << kTopByteShift | m_secondarySources[i].count);
    } else if (version == kLiveSourcesVersion) {
        // The count sits in the top byte and the other 24 bits are zero: 3 is sent as 0x03000000.
        writer.WriteU32(uint32_t{static_cast<uint8_t>(live)} << kTopByteShift);
    }
    for (const auto& invalid : m_invalidRequests) {
        writer.WriteU8(invalid.vid);
        writer.WriteU16(invalid.hasCsi ? kHasCsiFlag : 0);
        writer.WriteU8(invalid.errorCode);
        if (invalid.hasCsi)
            writer.WriteU32(invalid.csi);
    }
    // No write above is checked on its own; the state of the writer at the end decides the result.
    if (!writer.IsGood()) {
        QRTP_WARN_PLAIN("CRTCPSCAFCI::Encode(): os.IsGood() == FALSE");
        return false;
    }
    return true;
}

bool CSubsessionChannelAnnounceMsg::Decode(CCmByteReader& reader)
{
    // Both are reset before anything can fail. DecodeInvalidRequests appends and the loop below
    // counts upwards, so a second Decode into the same object would otherwise add to the old
    // entries.
    m_invalidRequests.clear();
    m_secondarySourceCount = 0;
    if (!CRTCPFciBaseMsg::Decode(reader))
        return false;
    const uint8_t version = GetVersion();
    m_requestSeq = reader.ReadU16();
    if (version != kCountedVersion) {
        m_availableSubsessions = reader.ReadU8();
        const uint8_t flags = reader.ReadU8();
        m_maxAdjs = flags >> kMaxAdjsShift;
        m_ack = (flags & kAckBit) != 0;
    } else {
        const uint8_t declared = reader.ReadU8();
        m_ack = (reader.ReadU8() & kAckBit) != 0;
        m_availableSubsessions = reader.ReadU16();
        m_liveSourcesAvailable = reader.ReadU16();
        for (uint32_t i = 0; i < declared && reader.IsGood(); ++i) {
            const uint32_t word = reader.ReadU32();
            if (!reader.IsGood())
                break;
            // Words past the limit are still read, so that the reader ends up at the refused
            // requests. With 10 declared and a limit of eight, the last two are consumed and
            // traced, and the count stays 8.
            if (i >= kMaxSecondarySources) {
                QRTP_ERROR_PLAIN("qrtp::CSubsessionChannelAnnounceMsg::Decode"
                                 << ", "
                                 << "secondarySourcesCounts"
                                 << "=" << declared);
                continue;
            }
            // The shift binds before the mask: 0x02000005 becomes view 2 with count 5.
            m_secondarySources[i] = {static_cast<RequestViewType>(word >> kTopByteShift & kViewMask),
                                     static_cast<uint16_t>(word & kSourceCountMask)};
            ++m_secondarySourceCount;
        }
    }
    if (version == kLiveSourcesVersion) {
        m_liveSourcesAvailable = static_cast<uint16_t>(reader.ReadU32() >> kTopByteShift);
        QRTP_VERBOSE_PLAIN("CSubsessionChannelAnnounceMsg::Decode, get the liveSourceAvailable is "
                           << m_liveSourcesAvailable << QRTP_THIS);
    }
    // DecodeInvalidRequests traces its own layout failures, so the warning here is kept for a
    // reader that is no longer good.
    if (!reader.IsGood() || !DecodeInvalidRequests(reader)) {
        if (!reader.IsGood())
            QRTP_WARN_PLAIN("CSubsessionChannelAnnounceMsg::Decode: is.IsGood() == FALSE");
        return false;
    }
    return true;
}

bool CSubsessionChannelAnnounceMsg::DecodeInvalidRequests(CCmByteReader& reader)
{
    size_t remaining = reader.Remaining();
    // An entry takes 4 or 8 bytes. With a multiple of 4, a fixed entry always fits while remaining
    // is not zero, and the subtraction below cannot wrap. For example, 12 bytes hold one entry
    // with a CSI and one without.
    if (remaining % kWordLength != 0) {
        QRTP_WARN_PLAIN("CSubsessionChannelAnnounceMsg::Decode: The size of invalid channel field is incorrect, size = "
                        << remaining << ", should be miltiple of 4bytes!!!");
        return false;
    }
    while (remaining > 0 && reader.IsGood()) {
        SubsessionInvalidRequest invalid;
        invalid.vid = reader.ReadU8();
        const uint16_t flag = reader.ReadU16();
        invalid.errorCode = reader.ReadU8();
        remaining -= kInvalidRequestLength;
        invalid.hasCsi = (flag & kHasCsiFlag) != 0;
        if (invalid.hasCsi) {
            // When the last 4 bytes have the flag set, remaining is 0 here and no CSI can follow.
            // Entries stored earlier stay in m_invalidRequests although decoding fails.
            if (remaining < kCsiLength) {
                QRTP_WARN_PLAIN("CSubsessionChannelAnnounceMsg::Decode: remainingSize is " << remaining
                                                                                           << ", but there is csid");
                return false;
            }
            invalid.csi = reader.ReadU32();
            remaining -= kCsiLength;
        }
        QRTP_VERBOSE_PLAIN("CSubsessionChannelAnnounceMsg::Decode: invalidChannels: channelId is "
                           << invalid.vid << " errorCode is " << invalid.errorCode << " version is" << GetVersion());
        m_invalidRequests.push_back(invalid);
    }
    return reader.IsGood();
}

std::string CSubsessionChannelAnnounceMsg::ToString() const
{
    std::string text =
        "SCA: seq=" + std::to_string(GetSequence()) + ", scrSeq=" + std::to_string(m_requestSeq) +
        ", availableSubsessions=" + std::to_string(m_availableSubsessions) + ", maxAdjs=" + std::to_string(m_maxAdjs) +
        ", ack=" + (m_ack ? "1" : "0") + ", liveSourcesAvailable=" + std::to_string(m_liveSourcesAvailable) +
        ", invalidReq=" + std::to_string(m_invalidRequests.size()) + ", version=" + std::to_string(GetVersion());
    // Secondary sources are listed for version 5 alone, the one version whose body carries them.
    if (GetVersion() == kCountedVersion) {
        text += " uAvaiableSSCounts:" + std::to_string(m_secondarySourceCount) + "[";
        for (uint8_t i = 0; i < std::min(m_secondarySourceCount, kMaxSecondarySources); ++i)
            text += std::string(RequestViewName(m_secondarySources[i].view)) + ":" +
                    std::to_string(m_secondarySources[i].count) + " ";
        text += "]";
    }
    if (!m_invalidRequests.empty()) {
        text += ": [";
        for (size_t i = 0; i < m_invalidRequests.size(); ++i) {
            const auto& invalid = m_invalidRequests[i];
            text += (i == 0 ? "" : ", ") + std::string("(vid=") + std::to_string(invalid.vid);
            if (invalid.hasCsi)
                text += ", csi=" + std::to_string(invalid.csi);
            text += ", error=" + std::to_string(invalid.errorCode) + ")";
        }
        text += "]";
    }
    return text;
}

} // namespace qrtp
