#pragma once

#include "util/export.h"
#include "util/reference_control.h"
#include "util/result.h"

#include <cstdint>
#include <span>
#include <vector>

class CCmDataBlock;
using CCmDataBlockPtr = CCmRefPtr<CCmDataBlock>;

/// Reference-counted storage of a fixed size, aligned to 8 bytes. The object and its bytes are one allocation.
/// The count is thread-safe; the bytes are not guarded.
class QRTP_API CCmDataBlock final : public CCmReferenceControlT<CCmMutexThread> {
public:
    /// Exactly `size` bytes: a copy of `data` when that is given, else not cleared.
    static CCmDataBlockPtr Create(uint32_t size, const void* data = nullptr);
    /// The same through an out parameter. Gives CM_OK.
    static CmResult CreateInstance(CCmDataBlockPtr& out, uint32_t size, const void* data = nullptr);

    CCmDataBlock(const CCmDataBlock&) = delete;
    CCmDataBlock& operator=(const CCmDataBlock&) = delete;

    uint8_t* GetBasePtr() const { return m_base; }
    uint32_t GetLength() const { return m_length; }
    uint32_t GetCapacity() const { return m_length; }
    std::span<uint8_t> Bytes() const { return {m_base, m_length}; }

private:
    CCmDataBlock(uint8_t* base, uint32_t length) : m_length(length), m_base(base) {}
    ~CCmDataBlock() override = default;
    void OnReferenceDestory() override;

    uint32_t m_length;
    uint8_t* m_base;
};

/// Bytes of the caller's where a data block's accessors are expected, without an allocation or a count. Copies refer
/// to the same bytes, which must outlive them.
class CCmDataBlockNoMalloc {
public:
    CCmDataBlockNoMalloc(uint8_t* base, uint32_t length) : m_length(length), m_base(base) {}

    uint8_t* GetBasePtr() const { return m_base; }
    uint32_t GetLength() const { return m_length; }
    uint32_t GetCapacity() const { return m_length; }

private:
    uint32_t m_length;
    uint8_t* m_base;
};

/// A buffer that goes with its owner; copies copy the bytes.
using CCmAutoBuffer = std::vector<uint8_t>;
