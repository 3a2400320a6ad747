#pragma once

#include "base/object_key.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qrtp {

/// Bounds the bytes of video in flight: sent, and not yet covered by a receiver report of the peer. The output stage
/// adds each sent packet, report blocks take the packets that they cover out again, and the send controller asks for
/// room before each paced packet. Checking and adding are separate steps, so the window may overshoot by the packets
/// let through between two checks. Thread-safe.
class CSendWindow : public CObjectKey {
public:
    CSendWindow(std::string name, uint32_t sendWindowSize)
        : CObjectKey(std::move(name)), m_sendWindowSize(sendWindowSize)
    {}

    /// False while the bytes in flight reach the maximum.
    bool CanPacketPass();
    /// Counts a packet once, however often it is added.
    void AddToSendWindow(uint32_t ssrc, uint16_t sequenceNumber, uint32_t bytes);
    /// Removes the SSRC's packets up to the low 16 bits of `extendedHighestSequence`, across the wrap.
    void OnSendWindowUpdate(uint32_t ssrc, uint32_t extendedHighestSequence);
    void ResetSendWindow();

    uint32_t CurrentWindowSize();

private:
    std::mutex m_lock; ///< Guards everything below.
    std::map<uint32_t, std::map<uint16_t, uint32_t>> m_entries;
    const uint32_t m_sendWindowSize;
    uint32_t m_currWindowSize = 0;
};

} // namespace qrtp
