#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qrtp {

/// A byte ring for many producers and one consumer, which neither blocks nor allocates once built. Each entry is an
/// 8-byte header {state, length} and its payload, rounded up to 8 bytes. Producers share the ring only through one
/// 64-bit state word (write offset, bytes in use) and the entries' states; released bytes are zeroed, so a header that
/// no producer has reserved yet reads as free.
class CMPSCQueue {
public:
    /// Rounded up to a multiple of 8.
    explicit CMPSCQueue(uint32_t capacityBytes);

    /// Any producer: room for `size` bytes, or null when the ring is too full.
    uint8_t* Reserve(uint32_t size);
    /// Any producer: the reserved entry may be read.
    void Commit(uint8_t* payload);

    /// The consumer: the oldest entry when it is ready.
    bool Front(const uint8_t*& payload, uint32_t& length);
    /// The consumer: frees the entry that Front gave.
    void Release();

    uint32_t BytesInUse() const { return static_cast<uint32_t>(m_state.load(std::memory_order_acquire) >> 32U); }
    uint32_t Capacity() const { return m_capacity; }
    /// Drops everything; no producer or consumer may be at work.
    void Clear();

private:
    enum EntryState : uint32_t {
        kFree = 0,
        kWriting = 1,
        kReady = 2,
        kPadding = 3,
    };
    static constexpr uint32_t kHeaderBytes = 8;

    std::atomic_ref<uint32_t> StateAt(uint32_t offset);
    uint32_t& LengthAt(uint32_t offset);
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(m_buffer.get()); }
    static uint32_t EntryBytes(uint32_t payloadBytes) { return (payloadBytes + kHeaderBytes + 7) & ~7U; }
    static uint64_t Pack(uint32_t writeOffset, uint32_t inUse) { return uint64_t{inUse} << 32U | writeOffset; }

    uint32_t m_capacity;
    std::unique_ptr<uint64_t[]> m_buffer;
    std::atomic<uint64_t> m_state{0};
    uint32_t m_readOffset = 0;
};

} // namespace qrtp
