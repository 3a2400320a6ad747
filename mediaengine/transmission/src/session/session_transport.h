#pragma once

#include "base/object_key.h"
#include "base/packet_meta_info.h"
#include "base/state_notifier.h"
#include "qrtp/media_package.h"
#include "qrtp/result.h"
#include "qrtp/transport.h"
#include "qrtp/types.h"
#include "util/message_block.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace qrtp {

/// The session's way to the wire and back: every RTP packet and RTCP compound that the session sends leaves here as a
/// media package through the engine's media transport, and every RTCP compound that the engine receives comes in
/// here. Runs of failed sends are traced as BEGIN / CONTINUE / END lines, one run per kind of packet.
///
/// The transport mutex guards the transport and the package allocator, and the transport is called under it, so that
/// clearing the transport waits for a send in progress. It is the first of the session's locks: nothing of the session
/// may be called under it, and a transport must never hand a packet back to a session from inside its send.
///
/// Thread-safe. Sends come from the engine's threads, the "smoothsend" threads and the "rtcp" thread; received RTCP on
/// the engine's threads.
class CSessionTransport : public CPartKey {
public:
    /// What the transport needs of its session.
    struct Hooks {
        /// Whether the session runs; RTCP is refused otherwise.
        std::function<bool()> isRunning;
        /// Takes a received compound: SRTCP is removed in place and the compound goes to the RTCP handler.
        std::function<Result(CCmMessageBlock& compound)> handleReceivedRtcp;
    };

    /// Notifier slots of the session's failure runs.
    enum FailureRun : uint32_t {
        RTP_SEND_FAILURES = 0,
        RTCP_SEND_FAILURES = 1,
        FAILURE_RUN_COUNT = 2,
    };

    /// Traces as `owner`, the session.
    CSessionTransport(const CPartKey& owner, QRTPSessionType sessionType, Hooks hooks);
    ~CSessionTransport();

    CSessionTransport(const CSessionTransport&) = delete;
    CSessionTransport& operator=(const CSessionTransport&) = delete;

    /// Stores the transport (not owned; null forgets it) and gives the type of link that it reports. A send in
    /// progress on the old transport ends first. Call nothing of the session's under this. `order`, when given,
    /// receives the answer's place among all the answers of both calls: a later answer has a larger number.
    TransportType SetTransport(IQmeMediaTransport* transport, uint64_t* order = nullptr);
    /// Asks the transport for its kind, under the transport mutex; TRANSPORT_TYPE_UNKNOWN without one. `order` as
    /// for SetTransport.
    TransportType QueryTransportType(uint64_t* order = nullptr);
    bool HasTransport();
    /// Takes a reference on the allocator and lets go of the one held before; null only lets go.
    void SetAllocator(IQmeMediaPackageAllocator* allocator);

    /// Wraps one message block in a package and hands it to the transport. `timeMs` is the package's time stamp;
    /// `meta` may be null. QRTP_ERR_NO_OBJECT without a transport, QRTP_ERR_CHAINED_BLOCK for a chain; a transport's
    /// failure (IsHostFailure) is returned as it is, and anything else it answers as QRTP_ERR_NOERR.
    Result SendDataByMediaTransport(CCmMessageBlock& packet, uint32_t timeMs, bool isRtp,
                                    const CRTPPacketMetaInfo* meta);
    /// The RTCP handler's way out: logs the compound and sends it now, while the session runs.
    Result SendRTCPData(CCmMessageBlock& compound);
    /// Records an outgoing RTP packet in the packet log.
    static void LogSentRtpPacket(const CCmMessageBlock& packet);
    /// A package of the engine's, read during the call: the (length - offset) bytes from pointer + offset.
    Result ReceiveRTCPPacket(qme::IQmeMediaPackage* package);

private:
    /// Under the transport mutex: asks the transport and numbers the answer.
    TransportType AskTransportTypeLocked(uint64_t* order);
    Result Transmit(qme::IQmeMediaPackage* package, bool isRtp);
    void ReportSendResult(Result result, bool isRtp);
    /// Period of the CONTINUE lines of a run of failed RTP sends.
    uint32_t RtpFailurePeriod() const;

    const QRTPSessionType m_sessionType;
    const Hooks m_hooks;

    std::recursive_mutex m_transportMutex;
    IQmeMediaTransport* m_transport = nullptr;        ///< Guarded by m_transportMutex.
    IQmeMediaPackageAllocator* m_allocator = nullptr; ///< Guarded by m_transportMutex; one reference held.
    uint64_t m_typeAnswers = 0;                       ///< Guarded by m_transportMutex: the answers given so far.

    CStateNotificationManager m_failureRuns{FAILURE_RUN_COUNT};
};

} // namespace qrtp
