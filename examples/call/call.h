#pragma once

// Two endpoints in one process, joined by an impaired link in each direction. The link only queues: a network
// (real sockets, or the virtual clock's loop in the tests) moves what has arrived.

#include "call/endpoint.h"
#include "call/media.h"
#include "support/link.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace call {

using Link = qrtp::test::CLink<WirePacket>;
using LinkProfile = qrtp::test::LinkProfile;

/// The IPv4 and UDP headers that every packet carries through the bottleneck.
inline constexpr size_t kPacketOverheadBytes = 28;

/// From `atMs` after the call began, both directions behave as `profile`: a bottleneck that narrows, an outage.
struct LinkChange {
    uint32_t atMs = 0;
    LinkProfile profile;
};

struct CallConfig {
    /// Seeds the link's loss and the generated media. The SRTP keys are drawn at random for every call.
    uint32_t seed = 1;
    /// Set after the names of both ends' QoS groups.
    std::string name;
    /// Each direction.
    LinkProfile link;
    /// In order of time.
    std::vector<LinkChange> linkChanges;
    bool freshApi = false;
    bool video = true;
    uint32_t videoMaxBytesPerSecond = 125'000;
    /// Frames that both ends send in place of generated video: in a loop, or once.
    const std::vector<Frame>* videoFile = nullptr;
    bool loopVideoFile = true;
    /// Both ends start their RTP timestamps here.
    uint32_t firstRtpTimestamp = 0;
    /// Without it every packet travels in the clear.
    bool srtp = true;
    /// Both ends, every medium.
    qrtp::SrtpFecOrder srtpFecOrder = qrtp::SRTP_FEC_ORDER_FEC_FIRST;
    qrtp::SrtpRtxOrder srtpRtxOrder = qrtp::SRTP_RTX_ORDER_RTX_FIRST;
    /// Both ends send and take RTCP in the clear.
    bool rtcpBypass = false;
    /// Both ends, every medium: transport-wide congestion-control feedback beside the "ROVA" feedback.
    bool transportWide = false;
    /// The codec of those frames: H.264, or AV1 with one OBU per unit.
    qrtp::CodecType videoCodec = qrtp::CODEC_TYPE_H264;
    /// What both ends do beside audio and video; see EndpointConfig.
    bool screenShare = false;
    bool simulcast = false;
    bool sframe = false;
};

inline constexpr uint64_t kFirstSframeEpoch = 1;

/// What arrived of one medium, over both directions, with the packets that repairs restored.
struct MediumResult {
    MediaCounts counts;
    uint64_t fecRepaired = 0;
    uint64_t rtxRepaired = 0;
};

class CCall {
public:
    explicit CCall(const CallConfig& config);
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;
    ~CCall();

    /// Initialises the library and sets up both ends.
    bool Start(std::string& error);
    /// Lets both ends send what is due.
    void Tick(uint32_t nowMs, bool counted);
    /// Hands each end what has arrived for it by now; for a network without sockets.
    void Deliver(uint32_t nowMs);
    /// Releases both ends, then the library. Stop delivering first.
    void Stop();

    CEndpoint& A() { return *m_a; }
    CEndpoint& B() { return *m_b; }
    Link& ToA() { return m_toA; }
    Link& ToB() { return m_toB; }
    /// What B received from A, and A from B.
    MediumResult Result(Medium medium);
    /// The same for one layer of simulcast video; the repairs are those of all layers.
    MediumResult LayerResult(size_t layer);
    /// Draws new SRTP keys for every session and, with SFrame, a new epoch, and hands them over receivers first.
    bool ChangeKeys(std::string& error);

private:
    /// The packets that both ends' sessions of `medium` repaired, with no counts.
    MediumResult Repairs(Medium medium);

    CallConfig m_config;
    Link m_toB;
    Link m_toA;
    DirectionLedgers m_aToB;
    DirectionLedgers m_bToA;
    std::unique_ptr<CEndpoint> m_a;
    std::unique_ptr<CEndpoint> m_b;
    bool m_started = false;
    std::optional<uint32_t> m_firstTickMs;
    uint64_t m_sframeEpoch = kFirstSframeEpoch;
    size_t m_nextLinkChange = 0;
};

} // namespace call
