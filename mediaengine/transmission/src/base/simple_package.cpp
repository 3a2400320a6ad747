#include "base/simple_package.h"

namespace qrtp {
namespace {

/// What every package of the library's reports; the engine gives it its meaning.
constexpr uint32_t kReservedValue = 16;

} // namespace

CSimpleQmePackage::Ptr CSimpleQmePackage::Create(PackageFormat format, CCmMessageBlockPtr packet)
{
    Ptr package(new CSimpleQmePackage);
    package->SetFormatType(format);
    package->SetMessageBlock(std::move(packet));
    return package;
}

CSimpleQmePackage::Ptr CSimpleQmePackage::Create(MMObjectManager<CSimpleQmePackage>& pool)
{
    Pooled<CSimpleQmePackage> pooled = pool.Get();
    pooled->m_deleter = pooled.get_deleter();
    return Ptr(pooled.release());
}

void CSimpleQmePackage::OnReferenceDestory()
{
    m_packet.reset();
    // Once back in its ring, the package may belong to another thread at once.
    const MMObjectCustomDeleter<CSimpleQmePackage> deleter = std::move(m_deleter);
    deleter(this);
}

Result CSimpleQmePackage::QueryInterface(const qme::QmeInterfaceId& id, void** out)
{
    if (out == nullptr)
        return QRTP_ERR_UTIL_INVALID_ARGUMENT;
    if (id != qme::kUnknownInterfaceId)
        return QRTP_ERR_UTIL_NOT_SUPPORTED;
    *out = m_packet.get();
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetTimestamp(uint64_t& timestampMs)
{
    timestampMs = m_timestampMs;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::SetTimestamp(uint32_t timestampMs)
{
    m_timestampMs = timestampMs;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetFormatType(PackageFormat& format)
{
    format = m_format;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetReservedValue(uint32_t& value)
{
    value = kReservedValue;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetPriority(PackagePriority& priority)
{
    priority = m_priority;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetFrameInfo(PackageFrameInfo*& info)
{
    info = &m_frameInfo;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetDataPointer(uint8_t*& data)
{
    if (!m_packet)
        return QRTP_ERR_UTIL_NULL_POINTER;
    // The engine may not write through it: a package never changes once it has been handed over.
    data = const_cast<uint8_t*>(m_packet->GetTopLevelReadPtr());
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetDataOffset(uint32_t& offset)
{
    offset = 0;
    return QRTP_ERR_NOERR;
}

Result CSimpleQmePackage::GetDataLength(uint32_t& length)
{
    if (!m_packet)
        return QRTP_ERR_UTIL_NULL_POINTER;
    length = m_packet->GetTopLevelLength();
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
