#pragma once

#include "base/object_pool.h"
#include "qrtp/media_package.h"
#include "util/message_block.h"

namespace qrtp {

/// The package in which the library hands a packet to the engine: a message block and a few properties. Its maker
/// fills it and then hands it over; from then on only the reference count changes, on any thread.
class CSimpleQmePackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage>, public CCmRecycled {
public:
    using Ptr = CCmRefPtr<CSimpleQmePackage>;

    /// A package that is deleted at its last release.
    static Ptr Create(PackageFormat format, CCmMessageBlockPtr packet);
    /// A package that goes back to `pool` at its last release. It has no block, and the properties of its last use.
    static Ptr Create(MMObjectManager<CSimpleQmePackage>& pool);

    void SetFormatType(PackageFormat format) { m_format = format; }
    void SetPriority(PackagePriority priority) { m_priority = priority; }
    void SetFrameInfo(const PackageFrameInfo& info) { m_frameInfo = info; }
    /// The engine sees only the first block of a chain.
    void SetMessageBlock(CCmMessageBlockPtr packet) { m_packet = std::move(packet); }
    /// Lets go of the block.
    void Reset() { m_packet.reset(); }

    Result QueryInterface(const qme::QmeInterfaceId& id, void** out) override;
    uint32_t GetRefCount() override { return GetReference(); }
    Result GetTimestamp(uint64_t& timestampMs) override;
    Result SetTimestamp(uint32_t timestampMs) override;
    Result GetFormatType(PackageFormat& format) override;
    Result GetReservedValue(uint32_t& value) override;
    Result GetPriority(PackagePriority& priority) override;
    Result GetFrameInfo(PackageFrameInfo*& info) override;
    Result GetDataPointer(uint8_t*& data) override;
    Result GetDataOffset(uint32_t& offset) override;
    Result GetDataLength(uint32_t& length) override;

private:
    void OnReferenceDestory() override;

    /// Names the owning pool while the package is out of it.
    MMObjectCustomDeleter<CSimpleQmePackage> m_deleter;
    CCmMessageBlockPtr m_packet;
    PackageFormat m_format = PACKAGE_FORMAT_RTP;
    PackageFrameInfo m_frameInfo;
    uint32_t m_timestampMs = 0;
    PackagePriority m_priority = PACKAGE_PRIORITY_NORMAL;
};

} // namespace qrtp
