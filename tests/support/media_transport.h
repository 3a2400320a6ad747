/*
 * Stands in for both ends of an engine's media path: a transport that copies each outgoing package
 * into a list, and a package that a test fills with bytes and hands to the receiving side. RTP and
 * RTCP sends go through one recorder, so the list keeps their common order and the recorded format
 * tells them apart. One mutex guards the list and the hook, while the kind and the answer are
 * atomics, so a test may change them while other threads send. The package has no lock, so set it
 * up before sharing it.
 */
#pragma once

#include "qrtp/media_package.h"
#include "qrtp/transport.h"
#include "util/message_block.h"
#include "util/unknown.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qrtp::test {

/// One package as the fake transport saw it.
struct SentPackage {
    PackageFormat format = PACKAGE_FORMAT_RTP;
    uint64_t timestampMs = 0;
    PackagePriority priority = PACKAGE_PRIORITY_NORMAL;
    std::optional<PackageFrameInfo> frameInfo;
    std::vector<uint8_t> bytes;
};

/// An engine's media transport that keeps what it is given and answers with a result of the test's choosing. It only
/// queues, so it may be called under any lock of the session. Thread-safe.
class CFakeMediaTransport final : public IQmeMediaTransport {
public:
    explicit CFakeMediaTransport(TransportKind kind = TRANSPORT_KIND_DATAGRAM) : m_kind(kind) {}

    void SetKind(TransportKind kind) { m_kind = kind; }
    /// What the next sends answer.
    void SetResult(Result result) { m_result = result; }
    /// Runs inside each send, before it answers.
    void OnSend(std::function<void()> hook)
    {
        const std::scoped_lock lock(m_mutex);
        m_hook = std::move(hook);
    }

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = m_kind;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Keep(package); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Keep(package); }

    std::vector<SentPackage> Sent() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_sent;
    }
    size_t SentCount() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_sent.size();
    }
    void Clear()
    {
        const std::scoped_lock lock(m_mutex);
        m_sent.clear();
    }

private:
    Result Keep(qme::IQmeMediaPackage* package)
    {
        // The results of the plain queries are not checked: a field that a query leaves alone
        // keeps the default given in SentPackage.
        SentPackage sent;
        package->GetFormatType(sent.format);
        package->GetTimestamp(sent.timestampMs);
        package->GetPriority(sent.priority);
        PackageFrameInfo* info = nullptr;
        if (package->GetFrameInfo(info) == QRTP_ERR_NOERR && info != nullptr)
            sent.frameInfo = *info;
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        package->GetDataPointer(data);
        package->GetDataOffset(offset);
        package->GetDataLength(length);
        // The length counts from the start of the buffer, not from the offset: offset 4 and length
        // 16 keep the 12 bytes from 4 to 15. With null data or nothing beyond the offset, `bytes`
        // stays empty but the package is still recorded.
        if (data != nullptr && length > offset)
            sent.bytes.assign(data + offset, data + length);
        // Copied under the lock and run after it is released, so the hook may call Sent, Clear or
        // OnSend without deadlock. The package is already in the list by then.
        std::function<void()> hook;
        {
            const std::scoped_lock lock(m_mutex);
            m_sent.push_back(std::move(sent));
            hook = m_hook;
        }
        if (hook)
            hook();
        // Read after the hook, so a hook that calls SetResult decides the answer to this same
        // send. An error answer does not take the package off the list.
        return m_result.load();
    }

    std::atomic<TransportKind> m_kind;
    std::atomic<Result> m_result{QRTP_ERR_NOERR};
    mutable std::mutex m_mutex;
    std::vector<SentPackage> m_sent;
    std::function<void()> m_hook;
};

/// A received package as an engine hands it over: borrowed bytes, a format and an offset, each query able to fail.
class CEnginePackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    // The size is read from the member, as the parameter has been moved from; this relies on
    // m_bytes being declared before m_length.
    CEnginePackage(std::vector<uint8_t> bytes, PackageFormat format, uint32_t offset = 0)
        : m_bytes(std::move(bytes)), m_format(format), m_offset(offset), m_length(static_cast<uint32_t>(m_bytes.size()))
    {}

    // Changes only what GetDataLength reports. The buffer keeps its size, so a test can describe a
    // package whose length disagrees with its bytes.
    void SetLength(uint32_t length) { m_length = length; }
    void FailFormat(Result result) { m_formatResult = result; }
    // Resizing through this reference leaves m_length as it was and may invalidate a pointer
    // already handed out by GetDataPointer.
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    uint32_t GetRefCount() override { return GetReference(); }
    Result QueryInterface(const qme::QmeInterfaceId& /*id*/, void** /*out*/) override
    {
        return QRTP_ERR_UTIL_NOT_SUPPORTED;
    }
    Result GetFormatType(PackageFormat& format) override
    {
        // The format is written even when the result is a failure, so a caller that ignores the
        // result still sees a value.
        format = m_format;
        return m_formatResult;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = m_offset;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = m_length;
        return QRTP_ERR_NOERR;
    }

private:
    std::vector<uint8_t> m_bytes;
    PackageFormat m_format;
    uint32_t m_offset;
    uint32_t m_length;
    Result m_formatResult = QRTP_ERR_NOERR;
};

} // namespace qrtp::test
