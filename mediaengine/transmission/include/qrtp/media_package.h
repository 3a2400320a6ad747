#pragma once

#include "qrtp/package_info.h"
#include "qrtp/result.h"
#include "util/export.h"
#include "util/unknown.h"

#include <cstdint>

namespace qme {

/// One RTP packet or RTCP compound on its way between the engine and the library. The packet is the
/// (length - offset) bytes from pointer + offset. A result is a failure by qrtp::IsHostFailure.
///
/// Of an engine's package the library reads only the format, the pointer, the offset and the length, during the call
/// that brings it, and takes no reference. Such a package can derive from CQmeUnknownImplT<IQmeMediaPackage>.
///
/// The library's own packages never change once they are handed over, and any thread may add and drop references.
/// Their QueryInterface answers kUnknownInterfaceId with the packet's CCmMessageBlock, and adds no reference.
class QRTP_API IQmeMediaPackage : public IQmeUnknown {
public:
    /// Both return the new count.
    uint32_t AddRef() { return AddReference(); }
    uint32_t Release() { return ReleaseReference(); }
    virtual uint32_t GetRefCount() = 0;

    /// In ms on qrtp::NowMs(): the capture tick of an outgoing RTP packet, the time of sending of RTCP.
    virtual qrtp::Result GetTimestamp(uint64_t& /*timestampMs*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
    virtual qrtp::Result SetTimestamp(uint32_t /*timestampMs*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
    virtual qrtp::Result GetFormatType(qrtp::PackageFormat& format) = 0;
    /// 16 in every package of the library's.
    virtual qrtp::Result GetReservedValue(uint32_t& /*value*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
    virtual qrtp::Result GetPriority(qrtp::PackagePriority& /*priority*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
    /// The record belongs to the package.
    virtual qrtp::Result GetFrameInfo(qrtp::PackageFrameInfo*& /*info*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }

    virtual qrtp::Result GetBlockLength(uint32_t& length) { return GetDataLength(length); }
    /// The bytes of received RTCP must be writable: they are decrypted in place.
    virtual qrtp::Result GetDataPointer(uint8_t*& data) = 0;
    virtual qrtp::Result GetDataOffset(uint32_t& offset) = 0;
    virtual qrtp::Result GetDataLength(uint32_t& length) = 0;
    /// The library neither calls nor supports these two.
    virtual qrtp::Result SetDataOffset(uint32_t /*offset*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
    virtual qrtp::Result SetDataLength(uint32_t /*length*/) { return qrtp::QRTP_ERR_UTIL_NOT_SUPPORTED; }
};

} // namespace qme
