#pragma once

// One side of a call, as a host engine drives the library: an audio session and an H.264 video session, each with
// its transport, its sinks and the sources that follow the granted bandwidth. Everything goes through the public
// headers.

#include "call/media.h"
#include "qrtp/qrtp.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace call {

/// One packet on its way to the peer.
struct WirePacket {
    Medium medium = MEDIUM_AUDIO;
    bool rtcp = false;
    std::vector<uint8_t> bytes;
};

/// Takes the packets that an endpoint sends. It must queue them, never hand them to the peer inline: the library
/// calls the transport under a lock of its session.
using WireSender = std::function<void(WirePacket packet)>;

/// An SRTP master key and salt for AES-CM-128 with HMAC-SHA1-80.
using SrtpKey = std::array<uint8_t, 30>;

struct EndpointConfig {
    /// Names the endpoint's QoS group, so every endpoint needs its own.
    std::string name;
    uint32_t callId = 0;
    /// The newer resilience interface, in which QoS also decides on FEC and retransmission.
    bool freshApi = false;
    bool video = true;
    /// What this side encrypts with, and what the peer does, for each medium.
    std::array<SrtpKey, kMediumCount> sendKeys{};
    std::array<SrtpKey, kMediumCount> receiveKeys{};
    /// Seeds the generated media.
    uint32_t seed = 1;
    /// The video source's highest rate, in payload bytes per second.
    uint32_t videoMaxBytesPerSecond = 125'000;
    /// Frames to send in place of generated video; taken in a loop, or once, after which no video leaves.
    const std::vector<Frame>* videoFile = nullptr;
    bool loopVideoFile = true;
    /// The RTP timestamp of the first frame of each medium.
    uint32_t firstRtpTimestamp = 0;
    /// Without it the keys are not used and every packet travels in the clear.
    bool srtp = true;
    /// Where FEC and retransmission stand against SRTP. The defaults put every packet under SRTP.
    qrtp::SrtpFecOrder srtpFecOrder = qrtp::SRTP_FEC_ORDER_FEC_FIRST;
    qrtp::SrtpRtxOrder srtpRtxOrder = qrtp::SRTP_RTX_ORDER_RTX_FIRST;
    /// RTCP travels in the clear, both ways.
    bool rtcpBypass = false;
    /// Exchange transport-wide congestion-control feedback too, with its two header extensions.
    bool transportWide = false;
    /// H.264, or AV1 for a file of temporal units whose units are OBUs.
    qrtp::CodecType videoCodec = qrtp::CODEC_TYPE_H264;

    /// A screen share in a third session, in the same QoS group as the audio and the video.
    bool screenShare = false;
    uint32_t screenMaxBytesPerSecond = 60'000;
    /// Asks the peer for three video layers, each received on a channel of its own, and sends the layers that the
    /// peer asks for. Then no video leaves before the peer has asked.
    bool simulcast = false;
    /// Protects every audio and video payload end to end as well. Every endpoint needs a sender id of its own.
    bool sframe = false;
    uint32_t sframeSenderId = 0;
    /// The first epoch and its secret, which all endpoints share.
    uint64_t sframeEpoch = 0;
    std::vector<uint8_t> sframeSecret;
};

/// The ledgers of one direction.
struct DirectionLedgers {
    std::array<CMediaLedger, kMediumCount> media;
    /// Simulcast video, by layer, in place of the video's.
    std::array<CMediaLedger, kSimulcastLayers> layers;
};

/// What one session measured, taken from its statistics.
struct SessionFigures {
    uint32_t sendBitRate = 0;
    uint32_t rttMs = 0;
    float lossRatio = 0;
    uint32_t fecRecovered = 0;
    uint32_t retransmitted = 0;
};

class CEndpoint {
public:
    /// `outbound` gets what this side sends and `inbound` what it receives; both must outlive the endpoint.
    CEndpoint(const EndpointConfig& config, WireSender wire, DirectionLedgers& outbound, DirectionLedgers& inbound);
    CEndpoint(const CEndpoint&) = delete;
    CEndpoint& operator=(const CEndpoint&) = delete;
    ~CEndpoint();

    /// Makes the sessions and channels. False, with the reason in `error`, when the library refused a step.
    bool Start(std::string& error);
    /// Sends what is due by `nowMs` and serves key-frame requests. Call it from one thread, every few ms.
    /// Frames sent while `counted` is false are not counted.
    void Tick(uint32_t nowMs, bool counted);
    /// Hands in one packet from the network. Call it from one thread.
    void Receive(WirePacket& packet);
    /// Releases channels and sessions. The wire must still take packets: the release sends a BYE.
    void Stop();

    // Changing keys during the call: give the receiving end its new key first, then the sending end.

    /// From now on the peer's `medium` may come under `key`; the previous key is still accepted for a while.
    bool AcceptKey(Medium medium, const SrtpKey& key, std::string& error);
    /// Sends `medium` under `key`, in new streams, and follows with a key frame.
    bool ChangeSendKey(Medium medium, const SrtpKey& key, std::string& error);
    /// Gives every SFrame session the secret of `epoch`, then sends under it.
    bool AddSframeEpoch(uint64_t epoch, const std::vector<uint8_t>& secret, std::string& error);
    bool UseSframeEpoch(uint64_t epoch, std::string& error);

    /// Tells the session of `medium` that its transport has reconnected: it ends its sending streams with a BYE
    /// each and goes on under new SSRCs.
    bool ReconnectTransport(Medium medium, std::string& error);
    /// The RTCP packets of one type (200 to 203) that the session of `medium` has taken in.
    uint32_t ReceivedRtcpPackets(Medium medium, uint8_t packetType);

    SessionFigures Figures(Medium medium);
    /// Simulcast: how many layers the peer last announced that it sends.
    uint32_t AnnouncedLayers() const;
    /// The rate that QoS grants to the video encoder, in bytes per second.
    uint32_t VideoBandwidth() const;
    /// Called with every video unit that arrives of a frame sent in the counted time, for writing it out.
    void SetVideoTap(std::function<void(const uint8_t*, size_t)> tap) { m_videoTap = std::move(tap); }
    /// Called from inside the transport's send with every packet that this side sends, before it is queued. Set it
    /// before Start.
    void SetSendTap(std::function<void(const WirePacket&)> tap) { m_sendTap = std::move(tap); }
    /// Called on the "rtcp" thread with every picture-loss request that the peer's video makes. Set it before Start.
    void SetPictureLossTap(std::function<void()> tap) { m_pictureLossTap = std::move(tap); }
    /// The library's objects of one medium, for calls that the endpoint does not make itself. Valid after Start.
    qrtp::IRTPSessionClient& Session(Medium medium);
    qrtp::IRTPChannel& Channel(Medium medium);

private:
    class CSession;

    EndpointConfig m_config;
    WireSender m_wire;
    DirectionLedgers& m_outbound;
    DirectionLedgers& m_inbound;
    std::array<std::unique_ptr<CSession>, kMediumCount> m_sessions;
    std::function<void(const uint8_t*, size_t)> m_videoTap;
    std::function<void(const WirePacket&)> m_sendTap;
    std::function<void()> m_pictureLossTap;
};

/// How long a video file of `frames` frames lasts when it is sent once, in ms, at the video's frame rate.
uint32_t VideoFileDurationMs(size_t frames);

} // namespace call
