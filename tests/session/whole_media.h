#pragma once

// Media of every session type for two sessions joined by a queued link: the set-up each type needs, frames of its
// kind, and a tap on the wire. Public headers only.

#include "session/session_pair.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qrtp::test {

inline constexpr CodecType kWholeGameCodec = 60;
inline constexpr uint8_t kWholeH264PayloadType = 96;
inline constexpr uint32_t kWholeVideoBandwidth = 200'000;

/// One record as the engine hands it over.
struct WholeFrame {
    std::vector<uint8_t> bytes;
    bool lastOfFrame = true;
    bool keyFrame = false;
};

inline bool IsVideoType(QRTPSessionType type)
{
    return type == QRTP_SESSION_VIDEO || type == QRTP_SESSION_SCREEN_SHARE;
}

inline bool IsAudioType(QRTPSessionType type)
{
    return type == QRTP_SESSION_AUDIO || type == QRTP_SESSION_AUDIO_SLIDE;
}

inline const char* TypeName(QRTPSessionType type)
{
    switch (type) {
    case QRTP_SESSION_AUDIO: return "Audio";
    case QRTP_SESSION_AUDIO_SLIDE: return "ScreenShareAudio";
    case QRTP_SESSION_VIDEO: return "Video";
    case QRTP_SESSION_SCREEN_SHARE: return "ScreenShare";
    case QRTP_SESSION_GAMESTATE: return "GameState";
    default: return "Unknown";
    }
}

/// What a pair of this type is made with: its codec, and for video the QoS group whose bucket paces it.
inline PairConfig WholeConfig(QRTPSessionType type, bool freshApi)
{
    PairConfig config;
    config.type = type;
    config.freshApi = freshApi;
    config.link.delayMs = 20;
    if (IsVideoType(type)) {
        config.codecType = CODEC_TYPE_H264;
        config.payloadType = kWholeH264PayloadType;
        config.clockRate = 90000;
        config.qos = true;
    } else if (type == QRTP_SESSION_GAMESTATE) {
        config.codecType = kWholeGameCodec;
        config.payloadType = 120;
        config.clockRate = 0;
    }
    return config;
}

/// Video needs fragmentation and a rate for its stream before it sends.
inline void PrepareEnd(SessionEnd& end, QRTPSessionType type)
{
    if (!IsVideoType(type))
        return;
    end.session->SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED);
    StreamIdAssignment assignment;
    assignment.channelId = end.channel->GetChannelId();
    assignment.entryCount = 1;
    assignment.entries[0] = {
        .streamId = 0, .bandwidth = kWholeVideoBandwidth, .resolution = kNoResolution, .codecType = CODEC_TYPE_H264};
    end.session->SetStreamId(&assignment);
}

/// Frames of the type's kind, seeded: H.264 units (parameter sets and a large IDR first), or single records.
inline std::vector<WholeFrame> MakeFrames(QRTPSessionType type, uint32_t frames, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<WholeFrame> out;
    auto fill = [&random](size_t size, uint8_t first) {
        std::vector<uint8_t> bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random());
        bytes[0] = first;
        return bytes;
    };
    for (uint32_t f = 0; f < frames; ++f) {
        if (!IsVideoType(type)) {
            const size_t size = IsAudioType(type) ? 40 + random() % 160 : 20 + random() % 500;
            out.push_back({fill(size, static_cast<uint8_t>(random())), true, false});
            continue;
        }
        std::vector<std::pair<uint8_t, size_t>> shapes;
        if (f == 0)
            shapes = {{0x67, 16}, {0x68, 6}, {0x65, 3000 + random() % 1000}};
        else
            shapes = {{0x41, 200 + random() % 1500}};
        for (size_t i = 0; i < shapes.size(); ++i)
            out.push_back({fill(shapes[i].second, shapes[i].first), i + 1 == shapes.size(), f == 0});
    }
    return out;
}

/// The RTP timestamp step of one frame.
inline uint32_t TimestampStep(QRTPSessionType type)
{
    return IsAudioType(type) ? 960 : 3000;
}

inline Result SendFrame(SessionEnd& end, QRTPSessionType type, const WholeFrame& frame, uint32_t rtpTimestamp,
                        CodecType codecType)
{
    MediaDataRecord record;
    record.type = IsVideoType(type) ? MEDIA_TYPE_VIDEO : IsAudioType(type) ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_GAMESTATE;
    record.codecType = codecType;
    record.data = frame.bytes.data();
    record.size = static_cast<uint32_t>(frame.bytes.size());
    record.rtpTimestamp = rtpTimestamp;
    record.captureTick = NowMs();
    record.marker = frame.lastOfFrame;
    record.keyFrame = frame.keyFrame ? 1 : 0;
    record.resolution = kNoResolution;
    return end.channel->SendMediaData(&record);
}

/// Keeps a copy of every packet put on a link, lost or not.
class CWireTap {
public:
    explicit CWireTap(WireLink& link) : m_link(link)
    {
        m_link.DropIf([this](const WirePacket& packet) {
            const std::scoped_lock lock(m_mutex);
            m_packets.push_back(packet);
            return false;
        });
    }
    CWireTap(const CWireTap&) = delete;
    CWireTap& operator=(const CWireTap&) = delete;
    ~CWireTap() { m_link.DropIf(nullptr); }

    std::vector<WirePacket> Packets() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_packets;
    }

private:
    WireLink& m_link;
    mutable std::mutex m_mutex;
    std::vector<WirePacket> m_packets;
};

inline uint32_t ReadWord(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) << 24U | static_cast<uint32_t>(bytes[at + 1]) << 16U |
           static_cast<uint32_t>(bytes[at + 2]) << 8U | bytes[at + 3];
}

inline uint8_t PayloadTypeOf(const WirePacket& packet)
{
    return packet.bytes.size() > 1 ? packet.bytes[1] & 0x7FU : 0;
}

} // namespace qrtp::test
