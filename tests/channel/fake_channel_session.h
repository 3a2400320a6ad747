/*
 * Lets tests run channels from the real factory, with real streams, without a network. Channels
 * call into CFakeChannelSession, which registers the streams it builds in the shared context and
 * puts sent packets on `wire`; what channels deliver goes to CRecordingSink. CChannelHandle holds
 * the counted reference whose return releases a channel, and that release may call the session, so
 * a session must outlive its handles. The recorded vectors are filled under a lock, but tests that
 * read them directly must first stop the threads that fill them. SFrame needs KeySFrame before its
 * first use.
 */
#pragma once

#include "base/packet_info.h"
#include "base/packet_meta_info.h"
#include "channel/channel_factory.h"
#include "channel/channel_session.h"
#include "channel/gamestate_stream.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream_voip.h"
#include "context/session_context.h"
#include "qrtp/channel_sinks.h"
#include "sframe/versioned_mls_context.h"
#include "support/blocks.h"
#include "support/bytes.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qrtp::test {

/// A session as its channels see it: builds the streams of its type, keeps what the channels tell it, and puts every
/// packet that a stream sends on its wire. Thread-safe where the channels call it from several threads.
class CFakeChannelSession : public IChannelSession {
public:
    /// Every packet that reached LogAndSendRTPPacket, as it would go on the wire.
    struct Sent {
        Bytes bytes;
        RTPPacketSendInfo info;
        PackagePriority priority = PACKAGE_PRIORITY_NORMAL;
    };

    explicit CFakeChannelSession(QRTPSessionType type, uint32_t configId = 1)
        : m_context(std::make_shared<CRTPSessionContext>(type, configId))
    {}

    // Lifetime.
    void AddChannelUser() override { ++userCount; }
    // Nothing stops the count at 0, so a release too many shows as a negative number.
    void ReleaseChannelUser() override { --userCount; }
    // Only the id is kept, so the record stays readable after the channel is gone.
    void RemoveChannel(CRTPChannel& channel) override
    {
        const std::lock_guard lock(m_mutex);
        removedChannels.push_back(channel.GetChannelId());
    }
    std::shared_ptr<CRTPSessionContext> GetSessionContext() const override { return m_context; }

    // Streams.
    std::shared_ptr<CRTPStream> BuildStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction) override
    {
        std::shared_ptr<CRTPStream> stream;
        // Every session type other than gamestate gets VoIP streams, video included.
        if (m_context->GetSessionType() == QRTP_SESSION_GAMESTATE)
            stream = std::make_shared<CGamestateStream>(*this, ssrc, clockRate, direction);
        else
            stream = std::make_shared<CRTPStreamVoIP>(*this, ssrc, clockRate, direction);
        CRTPStreamMap& map = direction == STREAM_OUT ? m_context->GetLocalStreamMap() : m_context->GetRemoteStreamMap();
        // This entry is what lets BuildRemoteStream find the stream when the same SSRC comes
        // again.
        map.AddStream(ssrc, stream);
        return stream;
    }
    std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec) override
    {
        // An SSRC keeps its first stream: if it returns with another codec, the existing stream is
        // given back with the clock rate it was built with.
        if (auto live = m_context->GetRemoteStreamMap().FindStreamAs<CRTPStream>(ssrc))
            return live;
        return BuildStream(ssrc, codec.clockRate, STREAM_IN);
    }
    // The removal is only noted down; the context's stream map is not touched.
    void RemoveStream(uint32_t ssrc, StreamDirection direction, StreamRemovalReason /*reason*/) override
    {
        const std::lock_guard lock(m_mutex);
        removedStreams.emplace_back(ssrc, direction);
    }
    void RemoveReceiveStream(const CRTPStream& stream, StreamRemovalReason reason) override
    {
        // No lock is taken here, because RemoveStream takes m_mutex itself and that mutex is not
        // recursive.
        RemoveStream(stream.GetSSRC(), STREAM_IN, reason);
    }

    // Receiving.
    std::recursive_mutex& ReceiveMutex() override { return m_receiveMutex; }
    bool HasRTCPHandler() const override { return hasRtcpHandler; }
    void NotifyRTPPacketReceived(const RTPPacketRecvInfo& info, uint32_t /*nowMs*/, uint32_t /*captureTick*/) override
    {
        const std::lock_guard lock(m_mutex);
        received.push_back(info);
        // The stored copy drops its vids and csrcs, so tests cannot check them through `received`.
        received.back().vids = {};
        received.back().csrcs = {};
    }
    bool GetRecvLossRatio(float& ratio) const override
    {
        ratio = recvLossRatio.load();
        return true;
    }
    // False with the info left untouched: a channel of this session gets no time sync from it.
    bool GetTimeSyncInfo(TimeSyncInfo& /*info*/, uint32_t /*nowMs*/) const override { return false; }

    // SFrame, with one real context for each direction under one secret.
    bool IsSFrameEnabled() const override { return sframeEnabled.load(); }
    std::span<uint8_t> EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) override
    {
        try {
            // Working from a copy lets payload and output share memory. A runtime_error from the
            // library becomes an empty span, which means failure to the channel; other exceptions
            // pass through.
            const Bytes copy(payload.begin(), payload.end());
            return m_sframeSender.protect(kEpoch, kSenderId, 0, output, copy, {});
        } catch (const std::runtime_error&) {
            return {};
        }
    }
    std::span<uint8_t> DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) override
    {
        try {
            const Bytes copy(payload.begin(), payload.end());
            // No epoch or sender id is passed in, since the key id travels in the SFrame header of
            // the payload.
            return m_sframeReceiver.unprotect(output, copy, {});
        } catch (const std::runtime_error&) {
            return {};
        }
    }

    // Sending.
    Result LogAndSendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                               const RTPPacketSendInfo& info) override
    {
        const std::lock_guard lock(m_mutex);
        // Refused attempts count as well and the first is number 1. If refuseSend is true for 2
        // alone, three attempts leave the first and third packets on the wire.
        ++sendAttempts;
        if (refuseSend && refuseSend(sendAttempts))
            return QRTP_ERR_FAILED;
        // The bytes are copied, so later changes to the packet do not reach the wire. The callback
        // below runs with m_mutex held: it must not call TakeWire or anything else here that
        // locks, and must copy the bytes if it wants to keep them.
        wire.push_back({ToBytes(packet), info, meta.priority});
        if (onSent)
            onSent(wire.back().bytes);
        return QRTP_ERR_NOERR;
    }
    void NotifyRTPPacketSent(const RTPPacketSendInfo& /*info*/, uint32_t /*tickMs*/, bool failed) override
    {
        (failed ? sentFailed : sentOk)++;
    }
    uint32_t HandleT0FrameDropped(uint32_t /*ssrc*/) override { return kSendRefused; }
    uint32_t OnSendBufferMaxDelay(uint32_t /*ssrc*/) override { return kSendRefused; }
    // The task is neither kept nor run, and false tells the caller so.
    bool PostToSendingThread(std::function<void()> /*task*/) override { return false; }
    void WaitForSendingThread() override { ++sendingThreadWaits; }

    Result GetRemoteStatistics(uint32_t /*ssrc*/, RemoteVidStatsRecord& /*record*/) override
    {
        return QRTP_ERR_UNKNOWN_SSRC;
    }
    Result GetLocalStatistics(LocalVidStatsRecord* /*records*/, uint32_t& count, bool /*byDid*/) override
    {
        count = 0;
        return QRTP_ERR_NOERR;
    }
    bool IsVoIPMetricsReportEnabled() const override { return false; }
    Result RegisterDefaultPayloadType(uint8_t /*vid*/, CodecType /*codecType*/) override { return QRTP_ERR_NOERR; }

    CRTPSessionContext& Context() { return *m_context; }
    /// Registers a codec in both directions.
    void RegisterCodec(CodecType codecType, uint8_t payloadType, uint32_t clockRate)
    {
        const CodecInfo info{codecType, payloadType, clockRate};
        m_context->GetInboundConfig()._RegisterCodecInfo(info);
        m_context->GetOutboundConfig()._RegisterCodecInfo(info);
    }
    // Empties the wire in the same locked step, so a second call gives only the packets sent since
    // the first.
    std::vector<Sent> TakeWire()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(wire, {});
    }

    std::atomic<int> userCount{0};
    std::atomic<bool> hasRtcpHandler{true};
    std::atomic<float> recvLossRatio{0};
    std::atomic<bool> sframeEnabled{false};
    std::atomic<int> sentOk{0};
    std::atomic<int> sentFailed{0};
    std::atomic<int> sendingThreadWaits{0};
    /// Refuses the n-th send attempt when it answers true.
    std::function<bool(int)> refuseSend;
    /// Called under the session's lock with every packet put on the wire.
    std::function<void(const Bytes&)> onSent;
    // This counter and the vectors below are plain members that change under the private m_mutex.
    // While packets are still being sent, TakeWire is the way to read the wire.
    int sendAttempts = 0;
    std::vector<Sent> wire;
    std::vector<RTPPacketRecvInfo> received;
    std::vector<uint32_t> removedChannels;
    std::vector<std::pair<uint32_t, StreamDirection>> removedStreams;

private:
    // EncryptFrame names this epoch and KeySFrame installs the secret for it, so both must use the
    // same constant.
    static constexpr uint64_t kEpoch = 1;
    static constexpr uint64_t kSenderId = 2;

    std::shared_ptr<CRTPSessionContext> m_context;
    std::recursive_mutex m_receiveMutex;
    std::mutex m_mutex;
    sframe_impl::VersionedMLSContext m_sframeSender{sframe_impl::SFrameGeneration::V2,
                                                    sframe_impl::SFrameCipherSuite::AES_128_GCM_SHA256_128, 8};
    sframe_impl::VersionedMLSContext m_sframeReceiver{sframe_impl::SFrameGeneration::V2,
                                                      sframe_impl::SFrameCipherSuite::AES_128_GCM_SHA256_128, 8};

public:
    /// Both SFrame ends take the same secret; call once before SFrame is used.
    void KeySFrame()
    {
        const Bytes secret = CountingBytes(16, 1);
        // Both contexts need the same secret under the same epoch, or the receiver's
        // authentication fails and DecryptFrame gives an empty span.
        m_sframeSender.add_epoch(kEpoch, secret, 8);
        m_sframeReceiver.add_epoch(kEpoch, secret, 8);
    }
};

/// Takes what a channel delivers.
class CRecordingSink : public IRTPMediaDataSink {
public:
    // Payload and csrcs are copies that the record owns, so they can be read after the delivery
    // has returned.
    struct Record {
        Bytes payload;
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        uint32_t rtpTimestamp = 0;
        uint32_t captureTick = 0;
        bool marker = false;
        bool retransmitted = false;
        MediaType type = MEDIA_TYPE_UNKNOWN;
        CodecType codecType = CODEC_TYPE_UNKNOWN;
        std::vector<uint32_t> csrcs;
        bool rtxReceiving = false;
    };

    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& timeSync) override
    {
        const std::lock_guard lock(m_mutex);
        // The values are matched to the fields of Record by position. Several neighbours are
        // uint32_t, so a swap would compile and silently mix them up. The last one comes from the
        // time sync, not from the media record.
        records.push_back({ToBytes(record.Content()), record.ssrc, record.sequence, record.rtpTimestamp,
                           record.captureTick, record.marker, record.retransmitted, record.type, record.codecType,
                           std::vector<uint32_t>(record.Csrcs().begin(), record.Csrcs().end()), timeSync.rtxReceiving});
    }

    // Takes the lock, so it can be called while packets still arrive; reading `records` directly
    // cannot.
    size_t Count()
    {
        const std::lock_guard lock(m_mutex);
        return records.size();
    }

    std::vector<Record> records;

private:
    std::mutex m_mutex;
};

/// A channel of the factory with the engine's first reference, released at the end of the scope.
class CChannelHandle {
public:
    CChannelHandle(CFakeChannelSession& session, uint32_t channelId)
        : CChannelHandle(CreateRTPChannelFactoryMethod(&session, channelId))
    {}
    explicit CChannelHandle(std::shared_ptr<CRTPChannel> channel) : m_channel(std::move(channel))
    {
        // A null channel gives an empty handle: no reference is taken and Release does nothing,
        // but the operators below must not be used.
        if (m_channel)
            m_channel->IncreaseReference();
    }
    ~CChannelHandle() { Release(); }
    // A copy would have its own m_released flag and give back the same reference a second time.
    CChannelHandle(const CChannelHandle&) = delete;
    CChannelHandle& operator=(const CChannelHandle&) = delete;

    // Can be called early and more than once; the destructor then does nothing more. The shared
    // pointer is kept, so a test can still call the released channel.
    void Release()
    {
        if (m_channel && !m_released) {
            // Set before the call, so a Release that comes back in through DecreaseReference finds
            // the work done.
            m_released = true;
            m_channel->DecreaseReference();
        }
    }
    CRTPChannel* operator->() const { return m_channel.get(); }
    CRTPChannel& operator*() const { return *m_channel; }
    const std::shared_ptr<CRTPChannel>& Shared() const { return m_channel; }

private:
    std::shared_ptr<CRTPChannel> m_channel;
    bool m_released = false;
};

} // namespace qrtp::test
