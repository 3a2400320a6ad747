#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace rova {

/// A double-ended queue with indexed access that keeps its storage: once it has grown to the largest size that it
/// holds, pushing and popping allocate nothing. A popped element is replaced by a default one, which releases
/// what it held. Not thread-safe.
template <class T>
class CRingBuffer {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    T& operator[](size_t index) { return m_slots[Slot(index)]; }
    const T& operator[](size_t index) const { return m_slots[Slot(index)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[m_size - 1]; }
    const T& back() const { return (*this)[m_size - 1]; }

    void push_back(T value)
    {
        GrowIfFull();
        m_slots[Slot(m_size)] = std::move(value);
        ++m_size;
    }

    void push_front(T value)
    {
        GrowIfFull();
        m_head = m_head == 0 ? m_slots.size() - 1 : m_head - 1;
        m_slots[m_head] = std::move(value);
        ++m_size;
    }

    void pop_front()
    {
        m_slots[m_head] = T{};
        m_head = Slot(1);
        --m_size;
    }

    void clear()
    {
        for (size_t index = 0; index < m_size; ++index)
            (*this)[index] = T{};
        m_head = 0;
        m_size = 0;
    }

    /// Makes room for `count` elements.
    void reserve(size_t count)
    {
        if (count > m_slots.size())
            Reallocate(count);
    }

private:
    static constexpr size_t kMinSlots = 16;

    size_t Slot(size_t index) const
    {
        const size_t slot = m_head + index;
        return slot < m_slots.size() ? slot : slot - m_slots.size();
    }

    void GrowIfFull()
    {
        if (m_size == m_slots.size())
            Reallocate(m_slots.empty() ? kMinSlots : m_slots.size() * 2);
    }

    void Reallocate(size_t slotCount)
    {
        std::vector<T> slots(slotCount);
        for (size_t index = 0; index < m_size; ++index)
            slots[index] = std::move((*this)[index]);
        m_slots = std::move(slots);
        m_head = 0;
    }

    std::vector<T> m_slots;
    size_t m_head = 0;
    size_t m_size = 0;
};

} // namespace rova
