/*
 * Keeps the size of each packet in flight by SSRC and sequence number, and their sum in
 * m_currWindowSize. Adding, reporting and resetting change the map and the sum together under
 * m_lock, so the check for room only has to compare one number.
 */
#include "send/send_window.h"

#include "base/trace.h"

#include <iterator>

namespace qrtp {

bool CSendWindow::CanPacketPass()
{
    const std::scoped_lock lock(m_lock);
    if (m_currWindowSize < m_sendWindowSize)
        return true;
    QRTP_VERBOSE("CanPacketPass: The send window is full!! m_currWindowSize = "
                 << m_currWindowSize << ", m_sendWindowSize = " << m_sendWindowSize);
    return false;
}

void CSendWindow::AddToSendWindow(uint32_t ssrc, uint16_t sequenceNumber, uint32_t bytes)
{
    const std::scoped_lock lock(m_lock);
    // A sequence number that is already present keeps its first size, so the amount subtracted
    // later is the amount added here.
    if (m_entries[ssrc].try_emplace(sequenceNumber, bytes).second)
        m_currWindowSize += bytes;
}

void CSendWindow::OnSendWindowUpdate(uint32_t ssrc, uint32_t extendedHighestSequence)
{
    const auto highest = static_cast<uint16_t>(extendedHighestSequence);
    uint32_t size = 0;
    {
        const std::scoped_lock lock(m_lock);
        if (const auto found = m_entries.find(ssrc); found != m_entries.end()) {
            auto& packets = found->second;
            // After a wrap the map's numeric order is no longer the sending order, so the loop
            // visits each entry instead of stopping at the first one it keeps.
            for (auto entry = packets.begin(); entry != packets.end();) {
                // The signed 16-bit distance handles the wrap: with highest 2, packet 65534 gives
                // 4 and is removed, while packet 5 gives -3 and stays.
                if (static_cast<int16_t>(static_cast<uint16_t>(highest - entry->first)) >= 0) {
                    m_currWindowSize -= entry->second;
                    entry = packets.erase(entry);
                } else {
                    entry = std::next(entry);
                }
            }
        }
        size = m_currWindowSize;
    }
    QRTP_VERBOSE("OnSendWindowUpdate: send window is updated: xseq = " << extendedHighestSequence
                                                                       << "current window size = " << size);
}

void CSendWindow::ResetSendWindow()
{
    QRTP_VERBOSE("ResetSendWindow: The send window is reset.");
    const std::scoped_lock lock(m_lock);
    m_currWindowSize = 0;
    m_entries.clear();
}

uint32_t CSendWindow::CurrentWindowSize()
{
    const std::scoped_lock lock(m_lock);
    return m_currWindowSize;
}

} // namespace qrtp
