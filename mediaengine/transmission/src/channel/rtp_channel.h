#pragma once

#include "base/object_key.h"
#include "base/state_notifier.h"
#include "channel/channel_session.h"
#include "channel/media_content_cipher.h"
#include "channel/rtp_stream_manager.h"
#include "packet/rtp_packet_ptr.h"
#include "qrtp/channel.h"
#include "qrtp/statistics.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp {

class CRTPStream;
class CRTPPacketLazy;
class CRTXDecoderManager;
class CRovaDecoderManager;

/// The common base of the media channels: one per media source of a session, made by the channel factory and kept in
/// the session's channel map. It holds the engine's user count and the close rules, the link to the session, the
/// sinks, the payload cipher, the receive streams and the receive path; the concrete channels add their sending
/// streams and the per-media checks.
///
/// Every received RTP packet takes HandleReceivedPacket, a short list of stages: log, SRTP/FEC/RTX in the configured
/// order, payload decryption, the packet sink, parse, dispatch to the receive stream of its SSRC.
///
/// Threads: the engine calls from its threads. Receive entries run under the session's receive mutex, so packets
/// that FEC or RTX rebuild (which re-enter from another channel's receive entry) never race the channel's own. Each
/// group of fields has its own recursive mutex: the user count, the media data sink, the cipher, the packet sink with
/// its switches, the kept receive streams. Sinks are called only under their mutex, and the release clears them, so a
/// sink that the engine removed or released is never called again. The engine never drops a channel's last user
/// reference inside a receive callback.
class CRTPChannel : public IRTPChannel, public CObjectKey, public std::enable_shared_from_this<CRTPChannel> {
public:
    enum class State : uint32_t { Open = 1, Closed = 2 };

    /// Bit 0 of the usage flags: the channel sent media; bit 1: it received RTP.
    static constexpr uint8_t kUsageSent = 0x01;
    static constexpr uint8_t kUsageReceived = 0x02;
    /// Kept receive streams of earlier SSRCs, while multi-SSRC SRTP is on.
    static constexpr size_t kMaxKeptStreams = 300;
    /// Audio retransmission stays in use this long after the last receive loss.
    static constexpr uint32_t kAudioRtxHoldMs = 180'000;

    CRTPChannel(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId);
    ~CRTPChannel() override;

    CRTPChannel(const CRTPChannel&) = delete;
    CRTPChannel& operator=(const CRTPChannel&) = delete;

    // IRTPReferenceControl.
    uint32_t IncreaseReference() override;
    /// At 0 the channel closes and leaves its session (see Release).
    uint32_t DecreaseReference() override;

    // IRTPChannel.
    void SetChannelId(uint32_t channelId) override { m_channelId.store(channelId); }
    uint32_t GetChannelId() override { return m_channelId.load(); }
    Result ReceiveRTPData(const uint8_t* data, uint32_t length, bool accountOnly) override;
    Result ReceiveRTPPacket(qme::IQmeMediaPackage* package) override;
    void Close() override;
    Result SetMediaContentCipher(IRTPMediaContentCipher* cipher) override;
    Result GetLocalStatistics(LocalVidStatsRecord* records, uint32_t* count, bool byDid) override;
    /// Reaches every sending stream of the channel.
    Result UpdateCSI(uint32_t csi) override;
    Result SetRecvPacketSink(IRTPRecvPacketSink* sink, bool sinkTakesPackets, bool noPacketCopies) override;
    Result ResetRecvPacketSink() override;
    Result SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) override;
    void ClearSendBuffer() override {}
    void Cleanup() override {}
    void UpdateSendingVids(const uint8_t* /*vids*/, uint8_t /*count*/) override {}
    Result ReservedQuery() override { return QRTP_ERR_NOERR; }
    void TransportTypeChanged(TransportType /*type*/) override {}
    void SharingOverVideoPipelineChanged(bool /*overVideoPipeline*/) override {}
    void OnTransportReconnected() override {}
    Result OnTelephoneEventReceived(uint8_t /*event*/, uint16_t /*duration*/, uint8_t /*volume*/) override
    {
        return QRTP_ERR_NOERR;
    }

    // IRTPMediaChannel.
    /// Audio and game state: checks the record and sends it on the caller's thread.
    Result SendMediaData(MediaDataRecord* record) override;
    void SetMediaDataSink(IRTPMediaDataSink* sink) override;

    // IRTPChannelOption: no channel has an option.
    Result SetOption(QRTPOption /*option*/, const void* /*value*/, uint32_t /*size*/) override
    {
        return QRTP_ERR_NOT_SUPPORTED;
    }
    Result GetOption(QRTPOption /*option*/, void* /*value*/, uint32_t* /*size*/) override
    {
        return QRTP_ERR_NOT_SUPPORTED;
    }

    // What the concrete channels supply.

    virtual bool ReportVoIPMetrics(VoIPMetricsRecord& /*metrics*/) { return false; }
    virtual bool QueryAudioChannelState(uint32_t* /*state*/, uint32_t* /*detail*/) { return false; }
    /// A sending stream of the channel (`direction` STREAM_OUT); empty for any other direction.
    virtual std::shared_ptr<CRTPStream> GetStream(uint32_t ssrc, uint32_t direction) = 0;
    virtual void SetStreamId(const StreamIdAssignment& /*assignment*/) {}
    virtual void ClearLocalStreams() = 0;
    /// The per-media checks of a record about to be sent; null is refused.
    virtual Result CheckMediaData(const MediaDataRecord* record) = 0;
    virtual Result TryToSendMediaData(MediaDataRecord& record) = 0;
    virtual std::shared_ptr<CRTPStream> BuildStreamToSendMedia(const MediaDataRecord& record) = 0;
    /// Leading content bytes that the frame-mode cipher leaves clear.
    virtual uint32_t GetClearHeaderLength() const = 0;
    virtual void ResetPayloadTypeCache() = 0;
    /// The media records received since the last call, with the count set back to 0 (the session's
    /// CollectChannelCounters). Only video and screen-share channels count them.
    virtual uint32_t TakeReceivedMediaRecordCount() { return 0; }
    /// A record that a receive stream reassembled; `packets` names its packets.
    virtual void OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets);

    /// The remote statistics of the current receive SSRC.
    Result GetRemoteStatistics(RemoteVidStatsRecord& record);
    /// The round trip of GetRemoteStatistics alone.
    Result GetRemoteRtt(uint32_t& rttMs);

    /// The receive pipeline. The session calls it for packets that FEC rebuilt (`recovered`) and that RTX restored
    /// (`retransmitted`; also `recovered` when FEC rebuilt the RTX packet). The block is changed in place.
    Result HandleReceivedPacket(CCmMessageBlock& packet, bool recovered, bool retransmitted, bool accountOnly);

    // Payload protection, for the stream's output stage and the receive path.

    /// SFrame over one outgoing payload into `result`; `result` stays empty with SFrame off.
    Result EncryptPayloadBySFrame(const CCmMessageBlock& payload, CCmMessageBlockPtr& result);
    /// The engine's cipher over the SFrame result, packet mode; `result` stays empty without a cipher.
    Result EncryptRtpPayload(const CCmMessageBlock& payload, CCmMessageBlockPtr& result);

    // Reads for the streams and the session.

    uint32_t GetCSI() const { return m_csi.load(); }
    /// The channel's tag: the session's, "." and the channel identifier.
    std::string GetTag() const;
    State GetState() const { return m_state.load(); }
    bool IsOpen() const { return GetState() == State::Open; }
    uint8_t GetUsageFlags() const { return m_usage.load(); }
    uint8_t SetUsageFlags(uint8_t bits) { return m_usage.fetch_or(bits); }
    uint32_t GetCurrentRecvSSRC() const { return m_currentRecvSsrc.load(); }
    bool GetLongDelayFlag() const { return m_longDelay.load(); }
    /// The next packet drops both receive streams (the session's ClearStreams).
    void RequestClearReceivedStreams() { m_clearReceivedStreams.store(true); }
    /// Forgets the channel's one-entry payload-type cache (the session's ResetPayloadTypeCache).
    void ResetChannelPayloadTypeCache();
    /// Null once the channel has left its session.
    IChannelSession* GetSession() const { return m_session.load(); }
    const std::shared_ptr<CRTPSessionContext>& GetSessionContext() const { return m_context; }

    /// Streams of a sink that takes packets hand it their sender-report times; called under the sink mutex.
    void ForwardSRInfo(uint32_t ssrc, uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t clockRate);

protected:
    /// Every sending stream of the channel's table.
    virtual void GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& streams) = 0;
    /// The stream of `key`, unless its SSRC collided: that one leaves the table.
    std::shared_ptr<CRTPStream> FindSendingStream(CRTPStreamManager<uint32_t>& table, uint32_t key);
    /// A new sending stream under a new SSRC, bound to the channel; empty when the session builds none.
    std::shared_ptr<CRTPStream> MakeSendingStream(const CodecInfo& codec);
    /// Traces a record above the maximum payload size and counts it in the session's statistics.
    void CountOversizedRecord(const MediaDataRecord& record);
    /// True, with a trace, on a thread inside a call to the engine's transport: there `operation` would end the
    /// stream that is sending.
    bool RefusedFromInsideSend(const char* operation) const;

    // Payload protection (media_content_cipher.cpp) and the shared send checks (media_data_checks.cpp).

    /// Frame-mode encryption of the record's content, then TryToSendMediaData.
    Result PrepareToSendMediaData(MediaDataRecord& record);
    /// Frame-mode decryption of a reassembled record, then the media data sink.
    void HandleRecvMediaData(MediaDataRecord& record, const PacketRange& packets);
    /// The VID check of a record about to be sent.
    Result CheckVid(const MediaDataRecord& record, CodecType codecType, uint8_t payloadType);
    /// The payload type of a codec, through the channel's one-entry cache; 0 when unknown.
    uint8_t GetPayloadTypeByCodecType(uint32_t vid, CodecType codecType);

    void SetCSIValue(uint32_t csi) { m_csi.store(csi); }
    /// Runs `use` (sink, sinkTakesPackets, noPacketCopies) under the packet sink's mutex; nothing without a sink.
    template <class Use>
    void WithPacketSink(Use&& use)
    {
        const std::lock_guard lock(m_packetSinkMutex);
        if (m_packetSink != nullptr)
            use(*m_packetSink, m_sinkTakesPackets, m_noPacketCopies);
    }
    IRTPMediaDataSink* MediaDataSinkLocked() const { return m_mediaDataSink; }
    std::recursive_mutex& MediaDataSinkMutex() const { return m_mediaDataSinkMutex; }

private:
    // The stages of HandleReceivedPacket, in the order they run.
    void LogReceivedPacket(const CCmMessageBlock& packet);
    Result RunRecoveryStages(CCmMessageBlock& packet, bool recovered, bool retransmitted, bool& consumed);
    /// In place; QRTP_ERR_PACKET_DROPPED when the packet must go.
    Result DecryptPayloadByAES(CCmMessageBlock& packet);
    Result DecryptPayloadBySFrame(CCmMessageBlock& packet);
    /// Answers, from the same look at the sink, whether the sink takes the packets in place of the streams.
    bool CopyToPacketSink(const CCmMessageBlock& packet);
    Result ParsePacket(const CCmMessageBlock& packet, RTPPacketPtr& parsed);
    Result DispatchRTPPacket(RTPPacketPtr& packet, bool recovered, bool retransmitted, bool accountOnly,
                             bool sinkTakesPackets);

    /// The session's repair decoders, fetched once for all the stages of a packet.
    struct RepairDecoders {
        std::shared_ptr<CRovaDecoderManager> fec;
        std::shared_ptr<CRTXDecoderManager> rtx;
    };

    /// Where a recovery stage runs against SRTP: a repair packet taken before SRTP has passed no check.
    enum class SrtpStage { BeforeSrtp, AfterSrtp };

    // The recovery stages; the two recoveries answer whether they consumed the packet.
    Result DoSRTPUnprotect(CCmMessageBlock& packet);
    bool DoRTXRecover(CCmMessageBlock& packet, bool recovered, bool retransmitted, const RepairDecoders& decoders,
                      SrtpStage stage);
    void OfferMediaToRtx(const CRTPPacketLazy& view, CCmMessageBlock& packet, bool recovered, CRTXDecoderManager& rtx);
    void ApplyAudioNackAnswers(CRTXDecoderManager& rtx);
    bool IsAudioRtxExpired(uint32_t nowMs);
    bool DoFECRecover(CCmMessageBlock& packet, bool recovered, bool retransmitted, const RepairDecoders& decoders,
                      SrtpStage stage);
    void TrackFECParameters(const CRTPPacketLazy& view, uint8_t fecVersion);
    /// Under SRTP a repair packet that SRTP did not check is reported for the statistics only: whoever is on the path
    /// could have sent it, and its send time and sequence numbers must not steer the bandwidth.
    void ReportRepairPacket(const CRTPPacketLazy& view, const CCmMessageBlock& packet, uint32_t clockRate, bool isFec,
                            SrtpStage stage);

    // Dispatch to the receive streams.
    void ClearReceivedStreams();
    Result AdoptNewStream(const CRTPPacket& packet);
    void KeepOrReleasePrevious(uint32_t newSsrc);

    /// Closes at the last user reference: streams, sinks and the link to the session go.
    void Release();
    void DropReceiveStreams(IChannelSession& session);

    std::atomic<IChannelSession*> m_session;
    const std::shared_ptr<CRTPSessionContext> m_context;

    mutable std::recursive_mutex m_mediaDataSinkMutex;
    IRTPMediaDataSink* m_mediaDataSink = nullptr;

    std::recursive_mutex m_countMutex;
    uint32_t m_userCount = 0;

    std::atomic<uint32_t> m_channelId;
    std::atomic<State> m_state{State::Open};
    std::atomic<uint32_t> m_csi;
    std::atomic<uint8_t> m_usage{0};

    // Receive streams; changed only under the session's receive mutex.
    std::shared_ptr<CRTPStream> m_currentRecvStream;
    std::atomic<uint32_t> m_currentRecvSsrc{0};
    std::shared_ptr<CRTPStream> m_previousRecvStream;
    std::atomic<bool> m_clearReceivedStreams{false};
    std::atomic<bool> m_longDelay{false};
    std::atomic<uint32_t> m_audioLossTickMs{0};

    std::recursive_mutex m_keptStreamsMutex;
    std::map<uint32_t, std::shared_ptr<CRTPStream>> m_keptStreams;

    mutable std::recursive_mutex m_packetSinkMutex;
    IRTPRecvPacketSink* m_packetSink = nullptr;
    bool m_sinkTakesPackets = false;
    bool m_noPacketCopies = false;

protected:
    /// Slot 0 reports records that lack their VIDs.
    static constexpr uint32_t kMissingVidNotifier = 0;
    CStateNotificationManager m_notifiers{1};

private:
    // Payload protection and send-check state. Default member initialisers only; the constructor stays as it is.
    /// The cipher with its mutex and the two scratch blocks; releases the cipher when the channel goes.
    CMediaContentCipher m_contentCipher{*this};
    std::atomic<uint32_t> m_timeSyncRefreshTickMs{0};
    /// The record checks read it on the engine's sending thread while the session resets it from its own.
    std::atomic<CodecType> m_cachedCodecType{CODEC_TYPE_NONE};
    std::atomic<uint8_t> m_cachedPayloadType{0xFF};
};

} // namespace qrtp
