/*
 * Wraps outgoing RTP and RTCP in packages for the engine's transport, and unwraps received RTCP
 * for the session. Sending runs from SendDataByMediaTransport through Transmit, which calls the
 * transport under the mutex, to ReportSendResult, which traces failure runs after the mutex is
 * released. SendRTCPData joins this path after checking that the session runs. Receiving checks
 * the package step by step and then gives the handler hook a view of its bytes.
 */
#include "session/session_transport.h"

#include "base/simple_package.h"
#include "base/trace.h"
#include "base/transport_call.h"
#include "packet/rtp_packet_log.h"
#include "util/clock.h"

#include <string>
#include <utility>

namespace qrtp {
namespace {

/// Periods of the CONTINUE lines: every so many consecutive failures.
constexpr uint32_t kAudioRtpFailurePeriod = 500;
constexpr uint32_t kOtherRtpFailurePeriod = 1000;
constexpr uint32_t kRtcpFailurePeriod = 50;

TransportType TypeOfKind(TransportKind kind)
{
    switch (kind) {
    case TRANSPORT_KIND_DATAGRAM: return TRANSPORT_TYPE_UDP;
    case TRANSPORT_KIND_STREAM: return TRANSPORT_TYPE_TCP;
    default: return TRANSPORT_TYPE_UNKNOWN;
    }
}

TransportType AskTransportType(IQmeMediaTransport* transport)
{
    if (transport == nullptr)
        return TRANSPORT_TYPE_UNKNOWN;
    TransportKind kind = TRANSPORT_KIND_UNKNOWN;
    if (IsHostFailure(transport->QueryTransportKind(kind)))
        return TRANSPORT_TYPE_UNKNOWN;
    return TypeOfKind(kind);
}

bool IsIdrStart(const CRTPPacketMetaInfo& meta)
{
    // Only packet 0 of a key frame matches, so a key frame of 30 packets gives one trace line and
    // not 30.
    return meta.frameKind == FRAME_KIND_KEY && meta.packetIndex == 0;
}

} // namespace

CSessionTransport::CSessionTransport(const CPartKey& owner, QRTPSessionType sessionType, Hooks hooks)
    : CPartKey(owner), m_sessionType(sessionType), m_hooks(std::move(hooks))
{}

CSessionTransport::~CSessionTransport()
{
    // Lets go of the reference still held on the allocator; the transport is not owned and is left
    // alone.
    SetAllocator(nullptr);
}

TransportType CSessionTransport::SetTransport(IQmeMediaTransport* transport, uint64_t* order)
{
    const std::scoped_lock lock(m_transportMutex);
    m_transport = transport;
    // Asked under the same lock as the store, so the answer belongs to this transport and not to
    // one that another thread sets in between.
    return AskTransportTypeLocked(order);
}

TransportType CSessionTransport::QueryTransportType(uint64_t* order)
{
    const std::scoped_lock lock(m_transportMutex);
    return AskTransportTypeLocked(order);
}

TransportType CSessionTransport::AskTransportTypeLocked(uint64_t* order)
{
    const TransportType type = AskTransportType(m_transport);
    // Numbered after the answer: a transport that asks for an update from inside its answer gets the earlier one.
    ++m_typeAnswers;
    // If the transport calls QueryTransportType from inside its first answer, which the recursive
    // mutex permits, the inner call gets 1 and the outer one 2, so the outer answer counts as the
    // later.
    if (order != nullptr)
        *order = m_typeAnswers;
    return type;
}

bool CSessionTransport::HasTransport()
{
    const std::scoped_lock lock(m_transportMutex);
    return m_transport != nullptr;
}

void CSessionTransport::SetAllocator(IQmeMediaPackageAllocator* allocator)
{
    // The new reference comes first: the allocator given may be the one held, and its last reference.
    if (allocator != nullptr)
        allocator->AddRef();
    IQmeMediaPackageAllocator* released = nullptr;
    {
        const std::scoped_lock lock(m_transportMutex);
        released = std::exchange(m_allocator, allocator);
    }
    // Released outside the lock, because dropping the last reference may destroy the allocator and
    // run its code, which should not meet a held transport mutex.
    if (released != nullptr)
        released->Release();
}

Result CSessionTransport::SendDataByMediaTransport(CCmMessageBlock& packet, uint32_t timeMs, bool isRtp,
                                                   const CRTPPacketMetaInfo* meta)
{
    // An early answer that saves building a package; the transport can still go before Transmit,
    // which checks it again under the lock.
    if (!HasTransport())
        return QRTP_ERR_NO_OBJECT;
    if (packet.GetNext() != nullptr) {
        QRTP_WARN("SendDataByMediaTransport: mb.GetNext() != nullptr!!!");
        return QRTP_ERR_CHAINED_BLOCK;
    }

    const CSimpleQmePackage::Ptr package =
        CSimpleQmePackage::Create(isRtp ? PACKAGE_FORMAT_RTP : PACKAGE_FORMAT_RTCP, packet.DuplicateChained());
    package->SetTimestamp(timeMs);
    package->SetPriority(meta != nullptr ? meta->priority : PACKAGE_PRIORITY_NORMAL);
    if (meta != nullptr) {
        package->SetFrameInfo({meta->frameKind, meta->packetCount, meta->packetIndex, meta->did});
        if (IsIdrStart(*meta))
            QRTP_VERBOSE("SendDataByMediaTransport: Start to send IDR, RTP Timestamp="
                         << meta->rtpTimestamp << ", capture Tick=" << meta->captureTick
                         << ", DID=" << static_cast<uint32_t>(meta->did) << ", packet counts=" << meta->packetCount);
    }
    return Transmit(package.get(), isRtp);
}

Result CSessionTransport::Transmit(qme::IQmeMediaPackage* package, bool isRtp)
{
    Result result = QRTP_ERR_NOERR;
    {
        const std::scoped_lock lock(m_transportMutex);
        if (m_transport == nullptr) {
            QRTP_WARN_EVERY(kRtpTracePeriod, "SendDataByMediaTransport: mediaTransport was destroyed");
            // The transport went away after the check in SendDataByMediaTransport. The packet is
            // dropped as a success, so the caller does not send it again and no failure is
            // counted.
            return QRTP_ERR_NOERR;
        }
        const CTransportCallScope inTransport;
        result = isRtp ? m_transport->SendRTPPackage(package) : m_transport->SendRTCPPackage(package);
    }
    ReportSendResult(result, isRtp);
    // Every caller takes any non-zero result for a failure and would send again; only the failure bits say one.
    return IsHostFailure(result) ? result : QRTP_ERR_NOERR;
}

void CSessionTransport::ReportSendResult(Result result, bool isRtp)
{
    // RTP and RTCP have separate slots, so RTCP that gets through does not end a run of failing
    // RTP.
    const uint32_t run = isRtp ? RTP_SEND_FAILURES : RTCP_SEND_FAILURES;
    if (!IsHostFailure(result)) {
        m_failureRuns.Notify(run, false);
        return;
    }
    // The END line belongs to a later successful send, after this call has returned, so the
    // callbacks hold `head` by copy. Their `this` stays valid because the notifiers live in a
    // member of this object.
    const std::string head = std::string("SendDataByMediaTransport: failed to send ") + (isRtp ? "RTP" : "RTCP") +
                             " packet via QME media transport, err: " + std::to_string(result);
    m_failureRuns.GetOrCreateNotifier(
        run, [this, head] { QRTP_WARN(head << " [BEGIN]"); },
        [this, head](uint32_t count) { QRTP_WARN(head << ", total failures=" << count << " [END]"); },
        [this, head](uint32_t count) { QRTP_WARN(head << ", failure count=" << count << " [CONTINUE]"); },
        isRtp ? RtpFailurePeriod() : kRtcpFailurePeriod);
    m_failureRuns.Notify(run, true);
}

uint32_t CSessionTransport::RtpFailurePeriod() const
{
    return IsAudioSession(m_sessionType) ? kAudioRtpFailurePeriod : kOtherRtpFailurePeriod;
}

Result CSessionTransport::SendRTCPData(CCmMessageBlock& compound)
{
    // Logged before the running check, so a compound that is refused below is passed to the log as
    // well.
    LogRTPPacketText(GetRTPPacketLoggerMutex(), compound, false, false);
    // An unset hook counts as a running session.
    if (m_hooks.isRunning && !m_hooks.isRunning())
        return QRTP_ERR_WRONG_STATE;
    return SendDataByMediaTransport(compound, NowMs(), false, nullptr);
}

void CSessionTransport::LogSentRtpPacket(const CCmMessageBlock& packet)
{
    LogRTPPacketText(GetRTPPacketLoggerMutex(), packet, false, true);
}

Result CSessionTransport::ReceiveRTCPPacket(qme::IQmeMediaPackage* package)
{
    if (package == nullptr) {
        QRTP_WARN("ReceiveRTCPPacket recv NULL pointer");
        return QRTP_ERR_NO_OBJECT;
    }
    // Starts as RTP, so a package that reports success without writing a format is turned away by
    // the check below.
    PackageFormat format = PACKAGE_FORMAT_RTP;
    if (const Result result = package->GetFormatType(format); IsHostFailure(result)) {
        QRTP_WARN_EVERY(kRtcpTracePeriod, "ReceiveRTCPPacket pRTCPPackage->GetFormatType failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    if (format != PACKAGE_FORMAT_RTCP) {
        QRTP_WARN_EVERY(kRtcpTracePeriod, "ReceiveRTCPPacket packet type isn't rtcp");
        return QRTP_ERR_INVALID_PACKET;
    }
    uint8_t* data = nullptr;
    if (const Result result = package->GetDataPointer(data); IsHostFailure(result) || data == nullptr) {
        QRTP_WARN("ReceiveRTCPPacket pRTCPPackage->GetDataPointer failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    uint32_t offset = 0;
    if (const Result result = package->GetDataOffset(offset); IsHostFailure(result)) {
        QRTP_WARN("ReceiveRTCPPacket pRTCPPackage->GetDataOffset failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    uint32_t length = 0;
    if (const Result result = package->GetDataLength(length); IsHostFailure(result) || length == 0) {
        QRTP_WARN("ReceiveRTCPPacket pRTCPPackage->GetDataLength failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    // The package holds (length - offset) bytes from pointer + offset; an offset at or past the end leaves none.
    if (offset >= length) {
        QRTP_WARN("ReceiveRTCPPacket pRTCPPackage->GetDataOffset failed, err: offset " << offset << " >= length "
                                                                                       << length);
        return QRTP_ERR_PACKET_REFUSED;
    }
    // With an offset of 12 and a length of 100, the view covers the 88 bytes that start 12 past
    // the pointer. Both numbers are unsigned, and the offset check above keeps the subtraction
    // from wrapping round.
    CCmMessageBlock compound = CCmMessageBlock::View({data + offset, length - offset});
    LogRTPPacketText(GetRTPPacketLoggerMutex(), compound, true, false);
    // Without a handler the compound is dropped with QRTP_ERR_NO_OBJECT, the same answer as for a
    // null package.
    return m_hooks.handleReceivedRtcp ? m_hooks.handleReceivedRtcp(compound) : QRTP_ERR_NO_OBJECT;
}

} // namespace qrtp
