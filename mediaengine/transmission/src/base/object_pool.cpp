/*
 * Keeps free objects in a circular array: returns write at the put index and takes read at the get
 * index. Equal indices mean empty, so one slot stays unused to tell a full ring from an empty one.
 */
#include "base/object_pool.h"

#include "base/trace.h"

#include <algorithm>

namespace qrtp {

// A capacity of 1 or less gives a single slot, which holds nothing: every return destroys its
// object.
CObjectRing::CObjectRing(std::string name, int32_t capacity, Destroy destroy)
    : m_name(std::move(name)), m_destroy(destroy), m_slots(static_cast<size_t>(std::max(capacity, 1)))
{}

CObjectRing::~CObjectRing()
{
    if (m_counters.allocated != 0) {
        QRTP_DETAIL("MMObjectManager::~MMObjectManager, name="
                    << m_name << ", obj_count=" << m_counters.enqueued - m_counters.dequeued
                    << ", new_count=" << m_counters.allocated << ", del_count=" << m_counters.deleted
                    << ", enq_count=" << m_counters.enqueued << ", deq_count=" << m_counters.dequeued);
    }
    for (size_t index = m_getIndex; index != m_putIndex; index = Next(index))
        m_destroy(m_slots[index]);
}

void* CObjectRing::Take()
{
    const std::lock_guard lock(m_getLock);
    const size_t index = m_getIndex.load(std::memory_order_relaxed);
    // Acquire pairs with the release store in TryKeep, making the slot's pointer visible before it
    // is read.
    if (index == m_putIndex.load(std::memory_order_acquire)) {
        ++m_counters.allocated;
        return nullptr;
    }
    void* object = m_slots[index];
    m_getIndex.store(Next(index), std::memory_order_release);
    ++m_counters.dequeued;
    return object;
}

void CObjectRing::Return(void* object)
{
    // Destroys after TryKeep has released its lock, so a slow destructor does not block other
    // returns.
    if (!TryKeep(object))
        m_destroy(object);
}

bool CObjectRing::TryKeep(void* object)
{
    const std::lock_guard lock(m_putLock);
    const size_t index = m_putIndex.load(std::memory_order_relaxed);
    // With four slots, put at 3 and get at 0, the ring is full with three objects.
    if (Next(index) == m_getIndex.load(std::memory_order_acquire)) {
        ++m_counters.deleted;
        return false;
    }
    m_slots[index] = object;
    m_putIndex.store(Next(index), std::memory_order_release);
    ++m_counters.enqueued;
    return true;
}

PoolCounters CObjectRing::Counters() const
{
    const std::scoped_lock lock(m_getLock, m_putLock);
    return m_counters;
}

} // namespace qrtp
