#pragma once

#include "util/export.h"
#include "util/reference_control.h"
#include "util/result.h"

#include <array>
#include <cstdint>

namespace qme {

/// Names an interface of the engine: 16 bytes, in memory order.
struct QmeInterfaceId {
    std::array<uint8_t, 16> bytes;

    friend bool operator==(const QmeInterfaceId&, const QmeInterfaceId&) = default;
};

inline constexpr QmeInterfaceId kUnknownInterfaceId{
    {0x00, 0x00, 0x00, 0x00, 0x13, 0x20, 0x14, 0x01, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

/// Root of the engine's reference-counted interfaces.
class QRTP_API IQmeUnknown : public ICmReferenceControl {
public:
    /// Sets `*out` to the object's interface `id`, or fails with a 0x46004xxx code.
    virtual CmResult QueryInterface(const QmeInterfaceId& id, void** out) = 0;
};

/// Implements IQmeUnknown for a class whose `Interface` derives from it. Thread-safe; the count starts at 0.
template <class Interface>
class QRTP_API CQmeUnknownImplT : public Interface, public CCmReferenceControlT<CCmMutexThread> {
public:
    uint32_t AddReference() override { return CCmReferenceControlT::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlT::ReleaseReference(); }

    /// Knows only kUnknownInterfaceId, for which it gives the IQmeUnknown with a reference added.
    CmResult QueryInterface(const QmeInterfaceId& id, void** out) override
    {
        if (out == nullptr)
            return CM_ERROR_NULL_POINTER;
        *out = nullptr;
        if (id != kUnknownInterfaceId)
            return CM_ERROR_NO_INTERFACE;
        *out = static_cast<IQmeUnknown*>(this);
        AddReference();
        return CM_OK;
    }
};

using CQmeUnknownImpl = CQmeUnknownImplT<IQmeUnknown>;

} // namespace qme
