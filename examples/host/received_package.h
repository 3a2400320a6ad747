#pragma once

// What every host needs to hand the library a packet from the network.

#include "qrtp/qrtp.h"

#include <cstdint>
#include <vector>

namespace host {

/// Received bytes, handed to the library as the engine's package. The library reads the format, the pointer, the
/// offset and the length during the one call that brings it, and takes no reference, so the package can live on the
/// stack. RTCP is decrypted in place: the bytes must be writable.
class CReceivedPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    CReceivedPackage(qrtp::PackageFormat format, std::vector<uint8_t>& bytes) : m_format(format), m_bytes(bytes) {}

    uint32_t GetRefCount() override { return GetReference(); }
    qrtp::Result GetFormatType(qrtp::PackageFormat& format) override
    {
        format = m_format;
        return qrtp::QRTP_ERR_NOERR;
    }
    qrtp::Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return qrtp::QRTP_ERR_NOERR;
    }
    qrtp::Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return qrtp::QRTP_ERR_NOERR;
    }
    qrtp::Result GetDataLength(uint32_t& length) override
    {
        length = static_cast<uint32_t>(m_bytes.size());
        return qrtp::QRTP_ERR_NOERR;
    }

private:
    qrtp::PackageFormat m_format;
    std::vector<uint8_t>& m_bytes;
};

} // namespace host
