#pragma once

#include "util/export.h"

#include <cstddef>

/// Keeps the small allocations of the packet path off the heap. Freed memory goes to a cache of the freeing thread
/// and, in batches, to a bounded depot from which every thread refills. Thread-safe.
class QRTP_API CCmRecycler {
public:
    /// Larger requests go straight to the heap.
    static constexpr size_t kMaxRecycledBytes = 4096;

    /// Memory aligned as by operator new, and not cleared.
    [[nodiscard]] static void* Allocate(size_t bytes);
    /// `bytes` is the size that was asked of Allocate.
    static void Free(void* memory, size_t bytes) noexcept;
    /// False under AddressSanitizer, where every request goes to the heap so that overruns and stale pointers show.
    static bool IsActive();
};

/// Base of a class whose objects take their memory from the recycler.
class CCmRecycled {
public:
    static void* operator new(size_t bytes) { return CCmRecycler::Allocate(bytes); }
    static void operator delete(void* memory, size_t bytes) noexcept { CCmRecycler::Free(memory, bytes); }
};

/// The recycler as a standard allocator, for node containers and std::allocate_shared.
template <class T>
struct CCmRecyclingAllocator {
    using value_type = T;

    CCmRecyclingAllocator() = default;
    template <class U>
    CCmRecyclingAllocator(const CCmRecyclingAllocator<U>& /*other*/) noexcept
    {}

    T* allocate(size_t count) { return static_cast<T*>(CCmRecycler::Allocate(count * sizeof(T))); }
    void deallocate(T* memory, size_t count) noexcept { CCmRecycler::Free(memory, count * sizeof(T)); }

    friend bool operator==(const CCmRecyclingAllocator&, const CCmRecyclingAllocator&) { return true; }
};
