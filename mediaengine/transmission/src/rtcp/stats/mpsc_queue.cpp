/*
 * Passes entries of varying size from many producers to one consumer. Reserve claims space with a
 * compare-and-swap on the packed state word, the producer fills the payload, and Commit marks it
 * ready; Front and Release then take the entries in the order they were reserved. An entry still
 * being written holds back those behind it, because Front stops at the first one that is not
 * ready.
 */
#include "rtcp/stats/mpsc_queue.h"

#include <cstring>

namespace qrtp {
namespace {

constexpr uint32_t kAlignment = 8;

} // namespace

CMPSCQueue::CMPSCQueue(uint32_t capacityBytes)
    : m_capacity((capacityBytes + kAlignment - 1) & ~(kAlignment - 1)),
      m_buffer(std::make_unique<uint64_t[]>(m_capacity / kAlignment))
{}

std::atomic_ref<uint32_t> CMPSCQueue::StateAt(uint32_t offset)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Bytes() + offset));
}

uint32_t& CMPSCQueue::LengthAt(uint32_t offset)
{
    return *reinterpret_cast<uint32_t*>(Bytes() + offset + sizeof(uint32_t));
}

uint8_t* CMPSCQueue::Reserve(uint32_t size)
{
    const uint32_t needed = EntryBytes(size);
    if (needed > m_capacity)
        return nullptr;
    uint64_t state = m_state.load(std::memory_order_acquire);
    while (true) {
        const auto writeOffset = static_cast<uint32_t>(state);
        const auto inUse = static_cast<uint32_t>(state >> 32U);
        if (uint64_t{inUse} + needed > m_capacity)
            return nullptr;
        const uint32_t toEnd = m_capacity - writeOffset;
        // With a capacity of 64 and the offset at 48, an entry of 16 bytes fills the end exactly
        // and the offset wraps to 0, while one of 24 turns the last 16 bytes into padding and is
        // tried again at 0.
        if (toEnd != needed && toEnd < needed + kHeaderBytes) {
            // The rest of the buffer cannot hold the entry and another header: it becomes one padding entry.
            if (uint64_t{inUse} + toEnd > m_capacity)
                return nullptr;
            if (m_state.compare_exchange_weak(state, Pack(0, inUse + toEnd), std::memory_order_acq_rel)) {
                LengthAt(writeOffset) = toEnd - kHeaderBytes;
                StateAt(writeOffset).exchange(kPadding, std::memory_order_release);
                state = m_state.load(std::memory_order_acquire);
            }
            continue;
        }
        if (m_state.compare_exchange_weak(state, Pack((writeOffset + needed) % m_capacity, inUse + needed),
                                          std::memory_order_acq_rel)) {
            // The length goes in before the state is released, so a consumer that sees the state
            // also sees the length.
            LengthAt(writeOffset) = size;
            StateAt(writeOffset).exchange(kWriting, std::memory_order_release);
            return Bytes() + writeOffset + kHeaderBytes;
        }
    }
}

void CMPSCQueue::Commit(uint8_t* payload)
{
    const auto offset = static_cast<uint32_t>(payload - Bytes()) - kHeaderBytes;
    StateAt(offset).exchange(kReady, std::memory_order_acq_rel);
}

bool CMPSCQueue::Front(const uint8_t*& payload, uint32_t& length)
{
    while (true) {
        const uint32_t state = StateAt(m_readOffset).load(std::memory_order_acquire);
        if (state == kPadding) {
            Release();
            continue;
        }
        if (state != kReady)
            return false;
        payload = Bytes() + m_readOffset + kHeaderBytes;
        length = LengthAt(m_readOffset);
        return true;
    }
}

void CMPSCQueue::Release()
{
    const bool padding = StateAt(m_readOffset).load(std::memory_order_acquire) == kPadding;
    const uint32_t length = LengthAt(m_readOffset);
    const uint32_t entryBytes = padding ? length + kHeaderBytes : EntryBytes(length);
    // Zeroed before the space is given back: a later header may start at any 8-byte step in here
    // and must read as free until its producer writes it.
    std::memset(Bytes() + m_readOffset + sizeof(uint32_t), 0, entryBytes - sizeof(uint32_t));
    StateAt(m_readOffset).store(kFree, std::memory_order_release);
    m_readOffset = (m_readOffset + entryBytes) % m_capacity;
    // Takes from the upper half only, so the producers' write offset stays as it is.
    m_state.fetch_sub(uint64_t{entryBytes} << 32U, std::memory_order_acq_rel);
}

void CMPSCQueue::Clear()
{
    std::memset(Bytes(), 0, m_capacity);
    m_readOffset = 0;
    m_state.store(0, std::memory_order_release);
}

} // namespace qrtp
