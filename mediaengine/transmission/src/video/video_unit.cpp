/*
 * Builds received units over borrowed or owned bytes, each holding a reference that keeps its
 * packet alive.
 */
#include "video/video_unit.h"

#include "base/trace.h"

namespace qrtp {

// Leaves m_buffer empty, so GetOwnedBuffer() returns null for a view.
CVideoUnit::CVideoUnit(const VideoUnitOrigin& origin, std::span<const uint8_t> view, RTPPacketPtr packet)
    : m_origin(origin),
      m_data(view.data()),
      m_length(static_cast<uint32_t>(view.size())),
      m_uniqueRefPacket(std::move(packet))
{
    QRTP_ASSERT(m_uniqueRefPacket);
}

// m_data is declared before m_buffer, so it reads the address before the move empties `buffer`;
// swapping those members would leave it null.
CVideoUnit::CVideoUnit(const VideoUnitOrigin& origin, VideoUnitBuffer buffer, uint32_t length, RTPPacketPtr packet)
    : m_origin(origin),
      m_data(buffer.get()),
      m_length(length),
      m_buffer(std::move(buffer)),
      m_uniqueRefPacket(std::move(packet))
{
    QRTP_ASSERT(m_uniqueRefPacket);
}

CVideoUnit::CVideoUnit(const VideoUnitOrigin& origin, VideoUnitBuffer buffer, uint32_t length,
                       SharedRTPPacketPtr packet)
    : m_origin(origin),
      m_data(buffer.get()),
      m_length(length),
      m_buffer(std::move(buffer)),
      m_sharedRefPacket(std::move(packet))
{
    QRTP_ASSERT(m_sharedRefPacket);
}

const CRTPPacket* CVideoUnit::GetPacket() const
{
    // Each constructor fills just one of the two references, so the unique one being null selects
    // the shared one.
    return m_uniqueRefPacket ? m_uniqueRefPacket.get() : m_sharedRefPacket.get();
}

} // namespace qrtp
