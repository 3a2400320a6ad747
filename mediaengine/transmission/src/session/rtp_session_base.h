#pragma once

#include "base/object_key.h"
#include "base/speed_measure.h"
#include "base/ssrc_registry.h"
#include "base/thread_singleton.h"
#include "channel/channel_session.h"
#include "config/config_helper.h"
#include "context/session_context.h"
#include "qrtp/library.h"
#include "qrtp/observers.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_handler_sink.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qrtp {

class CRTPStream;
class CRTPSessionBase;

/// The part of every session that the engine does not see: the context, the RTCP handler, the streams, received
/// RTCP and the accounting of every RTP packet. The session client derives from it and adds the engine's interface.
///
/// Streams are made here and held by their channels. Their owner's deleter reaches the session through a link that
/// the session cuts when it goes, so a stream that outlives its session (a snapshot held on another thread) only
/// frees its SSRC.
///
/// Threads: the engine's threads build and remove streams and hand in RTCP; the "rtcp" thread calls the sink
/// operations. The stream maps and the SSRC registry guard themselves and are taken one after the other.
/// Which resilience interface a session speaks: the newer one has its own RTCP handler, whose QoS handler's
/// controller also decides FEC and retransmission.
enum class ResilienceInterface : uint8_t { Plain, Fresh };

class CRTPSessionBase : public IRTCPHandlerSink,
                        public IChannelSession,
                        public qmeStore::QmeConfigHelper,
                        public CObjectKey {
public:
    enum class State : uint32_t { Running = 1, Stopped = 2 };

    /// The session's "rtcp" thread user is taken before anything that needs the thread, and given back last.
    explicit CRTPSessionBase(const QRTPSessionParams& params,
                             ResilienceInterface resilience = ResilienceInterface::Plain);
    ~CRTPSessionBase() override;

    CRTPSessionBase(const CRTPSessionBase&) = delete;
    CRTPSessionBase& operator=(const CRTPSessionBase&) = delete;

    bool IsRunning() const { return m_state.load() == State::Running; }
    QRTPSessionType GetSessionType() const { return m_sessionType; }
    const std::shared_ptr<CRTPSessionContext>& Context() const { return m_context; }
    /// Null when the session was made without RTCP.
    const std::shared_ptr<CRTCPHandler>& RTCPHandler() const { return m_rtcpHandler; }

    // Streams (IChannelSession).

    std::shared_ptr<CRTPSessionContext> GetSessionContext() const override { return m_context; }
    std::shared_ptr<CRTPStream> BuildStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction) override;
    std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec) override;
    /// The same, telling whether the stream is new.
    std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec, bool& created);
    void RemoveStream(uint32_t ssrc, StreamDirection direction, StreamRemovalReason reason) override;
    void RemoveReceiveStream(const CRTPStream& stream, StreamRemovalReason reason) override;
    std::shared_ptr<CRTPStream> GetLocalStream(uint32_t ssrc) const;
    std::shared_ptr<CRTPStream> GetRemoteStream(uint32_t ssrc) const;
    /// Whether streams made from now on write their channel's CSI as a CSRC.
    void SetSendingCsrc(bool enable) { m_sendingCsrc.store(enable); }

    // Packets (IChannelSession).

    std::recursive_mutex& ReceiveMutex() override { return m_receiveMutex; }
    bool HasRTCPHandler() const override { return m_rtcpHandler != nullptr; }
    void NotifyRTPPacketReceived(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t captureTick) override;
    void NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t tickMs, bool failed) override;
    /// SRTCP is removed in place, then the handler takes a copy to the "rtcp" thread.
    Result HandleRecvedRTCPPacket(CCmMessageBlock& compound);
    /// The next received packet is traced again.
    void ArmFirstPacketTrace() { m_firstPacketTraceArmed.store(true); }

    // IRTCPHandlerSink rows that every session answers alike.

    Result OnPictureLossIndication(uint32_t ssrc, const PictureLossIndicationRecord& request) override;
    void OnRecvSenderReport(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp) override;
    void OnRecvReportBlock(uint32_t /*ssrc*/, uint32_t /*extendedHighestSequence*/) override {}
    void OnStreamNotice(uint32_t /*ssrc*/, uint32_t /*notice*/) override {}

protected:
    void SetState(State state) { m_state.store(state); }
    IRTPNetworkStatusObserver* NetworkStatusObserver() const { return m_networkStatusObserver.load(); }
    void ForgetNetworkStatusObserver() { m_networkStatusObserver.store(nullptr); }

private:
    /// What a stream's deleter reaches its session by. Guarded by its mutex, which the session takes to cut it.
    struct StreamOwnerLink {
        std::recursive_mutex mutex;
        CRTPSessionBase* session = nullptr;
    };
    struct StreamDeleter {
        std::weak_ptr<StreamOwnerLink> link;
        void operator()(CRTPStream* stream) const;
    };

    std::shared_ptr<CRTPStream> MakeStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    /// The last owner of `stream` has let it go; the session still lives.
    void OnStreamReleased(CRTPStream& stream);
    /// Erase the entry of `stream` in the remote or the local map, unless a newer stream holds it, and free its SSRC
    /// with it.
    void EraseReceiveEntry(const CRTPStream& stream, StreamRemovalReason reason);
    void EraseSendEntry(CRTPStream& stream, StreamRemovalReason reason);
    /// Gives a remote SSRC back unless a live stream of it has an entry in `streams`; entries go in together with
    /// their SSRC's registration.
    void UnregisterRemoteSsrc(const CRTPStreamMap& streams, uint32_t ssrc);
    /// Ends a local SSRC's SRTP and gives it back to the generator, or leaves it to the outbound SRTP strategy to give
    /// back when it goes.
    void RetireLocalSsrc(uint32_t ssrc);
    /// Retires the SSRC that a sending stream took, unless it was retired already.
    void GiveBackLocalSsrc(CRTPStream& stream);
    /// Without a session: only the stream's local SSRC goes back, unless it went back already; the session gave back
    /// its remote ones.
    static void FreeStreamSSRC(CRTPStream& stream);

    // Declared first, so that the "rtcp" thread outlives everything below that posts to it.
    CRTCPThreadUser m_rtcpThreadUser;
    const QRTPSessionType m_sessionType;
    std::shared_ptr<CRTPSessionContext> m_context;
    std::shared_ptr<CRTCPHandler> m_rtcpHandler;
    std::atomic<IRTPNetworkStatusObserver*> m_networkStatusObserver;

    std::recursive_mutex m_receiveMutex;
    std::atomic<bool> m_firstPacketTraceArmed{true};
    std::atomic<bool> m_sendingCsrc{true};
    std::atomic<State> m_state{State::Running};
    /// The remote SSRCs that this session's receiving streams hold in the process-wide registry.
    CSSRCInUseSet m_remoteSsrcs;
    std::shared_ptr<StreamOwnerLink> m_streamLink = std::make_shared<StreamOwnerLink>();
};

} // namespace qrtp
