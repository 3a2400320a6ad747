#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp {

/// What a pool has done so far.
struct PoolCounters {
    uint32_t allocated = 0; ///< Objects made because the ring was empty.
    uint32_t deleted = 0;   ///< Returned objects deleted because the ring was full.
    uint32_t enqueued = 0;  ///< Objects taken back into the ring.
    uint32_t dequeued = 0;  ///< Objects handed out from the ring.
};

/// The free objects of one pool, without their type. Taking and returning have a lock each, so one thread can take
/// while another returns. A ring of capacity N holds N - 1 objects.
class CObjectRing {
public:
    using Destroy = void (*)(void* object);

    CObjectRing(std::string name, int32_t capacity, Destroy destroy);
    ~CObjectRing();

    /// Null when the ring is empty; the caller then allocates.
    void* Take();
    /// Keeps the object, or destroys it when the ring is full.
    void Return(void* object);
    PoolCounters Counters() const;

private:
    size_t Next(size_t index) const { return index + 1 == m_slots.size() ? 0 : index + 1; }
    bool TryKeep(void* object);

    const std::string m_name;
    const Destroy m_destroy;
    std::vector<void*> m_slots;
    mutable std::mutex m_getLock; ///< Guards writes of m_getIndex, and the counters `allocated` and `dequeued`.
    mutable std::mutex m_putLock; ///< Guards writes of m_putIndex, and the counters `deleted` and `enqueued`.
    std::atomic<size_t> m_getIndex{0};
    std::atomic<size_t> m_putIndex{0};
    PoolCounters m_counters;
};

/// Resets an object with `T::Reset()` and returns it to its pool, which it keeps alive. Without a pool it deletes.
template <typename T>
class MMObjectCustomDeleter {
public:
    MMObjectCustomDeleter() = default;
    explicit MMObjectCustomDeleter(std::shared_ptr<CObjectRing> ring) : m_ring(std::move(ring)) {}

    void operator()(T* object) const
    {
        if (!object)
            return;
        object->Reset();
        if (m_ring)
            m_ring->Return(object);
        else
            delete object;
    }

private:
    std::shared_ptr<CObjectRing> m_ring;
};

/// The owning handle of an object that may belong to a pool. `Pooled<T>(new T)` holds one that belongs to none.
template <typename T>
using Pooled = std::unique_ptr<T, MMObjectCustomDeleter<T>>;

/// A fixed-capacity pool for the objects that are made and dropped with every packet or frame. It never refuses: an
/// empty pool allocates and a full one deletes. Thread-safe, and a handle may outlive this object.
template <typename T>
class MMObjectManager {
public:
    MMObjectManager(std::string name, int32_t capacity)
        : m_ring(std::make_shared<CObjectRing>(std::move(name), capacity,
                                               [](void* object) { delete static_cast<T*>(object); }))
    {}
    MMObjectManager(const MMObjectManager&) = delete;
    MMObjectManager& operator=(const MMObjectManager&) = delete;

    /// A reset or default-constructed object.
    Pooled<T> Get()
    {
        T* recycled = static_cast<T*>(m_ring->Take());
        return Pooled<T>(recycled ? recycled : new T, MMObjectCustomDeleter<T>(m_ring));
    }

    PoolCounters Counters() const { return m_ring->Counters(); }

private:
    std::shared_ptr<CObjectRing> m_ring;
};

} // namespace qrtp
