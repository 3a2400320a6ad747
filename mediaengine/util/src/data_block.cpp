/*
 * Puts a block's header and its bytes into a single piece of recycler memory, with the bytes
 * directly behind the object. The last reference gives the whole piece back.
 */
#include "util/data_block.h"

#include "util/recycler.h"

#include <cstring>
#include <new>

static_assert(sizeof(CCmDataBlock) % alignof(uint64_t) == 0, "the bytes follow the object and must stay aligned");

// Without `data` the bytes are not initialised.
CCmDataBlockPtr CCmDataBlock::Create(uint32_t size, const void* data)
{
    void* memory = CCmRecycler::Allocate(sizeof(CCmDataBlock) + size);
    uint8_t* base = static_cast<uint8_t*>(memory) + sizeof(CCmDataBlock);
    if (data != nullptr)
        std::memcpy(base, data, size);
    return CCmDataBlockPtr(new (memory) CCmDataBlock(base, size));
}

CmResult CCmDataBlock::CreateInstance(CCmDataBlockPtr& out, uint32_t size, const void* data)
{
    out = Create(size, data);
    return CM_OK;
}

void CCmDataBlock::OnReferenceDestory()
{
    // The size must be read before the destructor ends the object, and must equal the one Create
    // asked for.
    const size_t bytes = sizeof(CCmDataBlock) + m_length;
    void* memory = this;
    this->~CCmDataBlock();
    CCmRecycler::Free(memory, bytes);
}
