/*
 * Answers questions about one RTP packet by reading it on demand. SetPacket must succeed first;
 * until then VID reads fail, and the counts and the SSRC read as 0. The VID readers share one path
 * through FindVids, which joins the negotiated extension id with the bound packet, while CSRCs and
 * the SSRC come straight from the packet view.
 */
#include "simulcast/rtp_packet_querier.h"

#include "qrtp/rtp_extension.h"

#include <algorithm>

namespace qrtp {

CRTPPacketQuerier::CRTPPacketQuerier(uint32_t direction, std::shared_ptr<const CRTPHeaderExtManager> extensions)
    : m_direction(direction), m_extensions(std::move(extensions))
{}

Result CRTPPacketQuerier::SetPacket(const uint8_t* packet, uint16_t length)
{
    // The view only reads; it is never asked to edit the caller's bytes.
    const Result result = m_packet.Bind(const_cast<uint8_t*>(packet), length);
    if (result == QRTP_ERR_NOERR)
        m_bound = true;
    return result;
}

Result CRTPPacketQuerier::FindVids(const uint8_t*& data, uint8_t& length)
{
    data = nullptr;
    length = 0;
    // 0 means the id is not known yet, so the lookup is repeated on each call until the manager
    // gives one.
    if (m_vidExtensionId == 0 && m_extensions)
        m_vidExtensionId = m_extensions->GetExtId(RTPEXT_VID);
    if (m_vidExtensionId == 0)
        return QRTP_ERR_EXT_NOT_NEGOTIATED;
    if (!m_bound)
        return QRTP_ERR_EXT_ABSENT;
    return m_packet.GetExtensionElement(m_vidExtensionId, data, length);
}

uint32_t CRTPPacketQuerier::GetVIDCount()
{
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    return FindVids(data, length) == QRTP_ERR_NOERR ? length : 0;
}

Result CRTPPacketQuerier::GetVID(uint16_t index, uint8_t& vid)
{
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    if (const Result result = FindVids(data, length); result != QRTP_ERR_NOERR)
        return result;
    // One byte is one VID, so an element of length 3 has indexes 0 to 2. On failure `vid` is left
    // as it was.
    if (index >= length)
        return QRTP_ERR_INVALID_PARAM;
    vid = data[index];
    return QRTP_ERR_NOERR;
}

Result CRTPPacketQuerier::GetVIDList(uint8_t* vids, uint16_t& count)
{
    if (vids == nullptr || count == 0)
        return QRTP_ERR_INVALID_PARAM;
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    if (const Result result = FindVids(data, length); result != QRTP_ERR_NOERR)
        return result;
    // `count` comes in as the room in `vids` and goes out as the number written: room for 2 with 3
    // VIDs present gives the first 2.
    count = std::min<uint16_t>(count, length);
    std::copy_n(data, count, vids);
    return QRTP_ERR_NOERR;
}

uint32_t CRTPPacketQuerier::GetCSRCCount()
{
    return m_bound ? m_packet.GetCSRCCount() : 0;
}

Result CRTPPacketQuerier::GetCSRC(uint8_t index, uint32_t& csrc)
{
    csrc = m_bound ? m_packet.GetCSRC(index) : 0;
    return csrc != 0 ? QRTP_ERR_NOERR : QRTP_ERR_INVALID_PARAM;
}

Result CRTPPacketQuerier::GetCSRCList(uint32_t* csrcs, uint16_t& count)
{
    if (csrcs == nullptr || count == 0)
        return QRTP_ERR_INVALID_PARAM;
    // Without a bound packet `count` becomes 0 and the call succeeds, so the loop does not touch
    // the packet.
    count = std::min<uint16_t>(count, static_cast<uint16_t>(GetCSRCCount()));
    for (uint16_t i = 0; i < count; ++i)
        csrcs[i] = m_packet.GetCSRC(static_cast<uint8_t>(i));
    return QRTP_ERR_NOERR;
}

uint32_t CRTPPacketQuerier::GetSSRC()
{
    return m_bound ? m_packet.GetSSRC() : 0;
}

} // namespace qrtp
