#include "util/recycler.h"

#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define CM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CM_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

#ifdef CM_ADDRESS_SANITIZER
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif

// Requests are rounded up to a power of two; each such size is a class with lists of its own.
constexpr size_t kSmallestBytes = 64;
constexpr size_t kClassCount = std::bit_width(CCmRecycler::kMaxRecycledBytes / kSmallestBytes);
constexpr size_t kChunksPerBatch = 32;
/// Enough for a burst of a few thousand packets that one thread allocates and another frees. The depot is one for the
/// process: with its seven classes it keeps at most 56 MiB, beside the two batches of each class that a thread keeps
/// (under 512 KiB a thread).
constexpr size_t kMaxDepotBytesPerClass = size_t{8} << 20U;
static_assert(kClassCount * kMaxDepotBytesPerClass == size_t{56} << 20U, "the bound above no longer holds");

constexpr size_t ClassOf(size_t bytes)
{
    return bytes <= kSmallestBytes ? 0 : std::bit_width((bytes - 1) / kSmallestBytes);
}

constexpr size_t BytesOf(size_t sizeClass)
{
    return kSmallestBytes << sizeClass;
}

/// What free memory holds.
struct Chunk {
    Chunk* next;
    /// In the first chunk of a batch that lies in the depot.
    Chunk* nextBatch;
};

void FreeList(Chunk* list)
{
    while (list != nullptr)
        ::operator delete(std::exchange(list, list->next));
}

/// Full batches of one class, on their way from threads that free to threads that allocate.
class CDepot {
public:
    Chunk* Take()
    {
        const std::scoped_lock lock(m_mutex);
        if (m_batches == nullptr)
            return nullptr;
        --m_count;
        return std::exchange(m_batches, m_batches->nextBatch);
    }

    /// False when the depot is full.
    bool Put(Chunk* batch, size_t chunkBytes)
    {
        const std::scoped_lock lock(m_mutex);
        if (m_count * kChunksPerBatch * chunkBytes >= kMaxDepotBytesPerClass)
            return false;
        ++m_count;
        batch->nextBatch = std::exchange(m_batches, batch);
        return true;
    }

private:
    std::mutex m_mutex;
    Chunk* m_batches = nullptr;
    size_t m_count = 0;
};

CDepot& Depot(size_t sizeClass)
{
    static auto& depots = *new std::array<CDepot, kClassCount>;
    return depots[sizeClass];
}

void Retire(Chunk* batch, size_t sizeClass)
{
    if (batch != nullptr && !Depot(sizeClass).Put(batch, BytesOf(sizeClass)))
        FreeList(batch);
}

/// A thread's free chunks of one class. The spare batch keeps a thread that hovers round a batch boundary away from
/// the depot's lock.
struct Shelf {
    Chunk* current = nullptr;
    size_t count = 0;
    Chunk* spareBatch = nullptr;
};

enum class CacheState { Unused, Open, Closed };

/// Has no destructor, so that objects which die late in the life of a thread still find it (closed).
struct ThreadCache {
    std::array<Shelf, kClassCount> shelves;
    CacheState state = CacheState::Unused;
};

thread_local constinit ThreadCache threadCache;

struct CacheCloser {
    ~CacheCloser()
    {
        threadCache.state = CacheState::Closed;
        for (size_t sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
            const Shelf shelf = std::exchange(threadCache.shelves[sizeClass], {});
            FreeList(shelf.current);
            Retire(shelf.spareBatch, sizeClass);
        }
    }
};

/// Null while the thread ends.
Shelf* FindShelf(size_t sizeClass)
{
    ThreadCache& cache = threadCache;
    if (cache.state == CacheState::Unused) [[unlikely]] {
        thread_local const CacheCloser closer;
        cache.state = CacheState::Open;
    }
    return cache.state == CacheState::Open ? &cache.shelves[sizeClass] : nullptr;
}

bool Refill(Shelf& shelf, size_t sizeClass)
{
    shelf.current = shelf.spareBatch != nullptr ? std::exchange(shelf.spareBatch, nullptr) : Depot(sizeClass).Take();
    shelf.count = shelf.current != nullptr ? kChunksPerBatch : 0;
    return shelf.current != nullptr;
}

} // namespace

void* CCmRecycler::Allocate(size_t bytes)
{
    if (!kRecycles || bytes > kMaxRecycledBytes)
        return ::operator new(bytes);

    const size_t sizeClass = ClassOf(bytes);
    Shelf* shelf = FindShelf(sizeClass);
    if (shelf == nullptr || (shelf->current == nullptr && !Refill(*shelf, sizeClass)))
        return ::operator new(BytesOf(sizeClass));
    --shelf->count;
    Chunk* const chunk = std::exchange(shelf->current, shelf->current->next);
    // A burst of packets cycles more memory than the cache holds: the next chunk is fetched while this one is used.
    __builtin_prefetch(shelf->current, 1);
    return chunk;
}

void CCmRecycler::Free(void* memory, size_t bytes) noexcept
{
    const size_t sizeClass = ClassOf(bytes);
    Shelf* shelf = kRecycles && memory != nullptr && bytes <= kMaxRecycledBytes ? FindShelf(sizeClass) : nullptr;
    if (shelf == nullptr) {
        ::operator delete(memory);
        return;
    }
    if (shelf->count == kChunksPerBatch) {
        Retire(shelf->spareBatch, sizeClass);
        *shelf = {.spareBatch = shelf->current};
    }
    shelf->current = new (memory) Chunk{shelf->current, nullptr};
    ++shelf->count;
}

bool CCmRecycler::IsActive()
{
    return kRecycles;
}
