// A clear call between two ends of the library, on the virtual clock, written to a capture file as IPv4 and UDP
// packets; tshark dissects it and finds every standard packet of the call, none malformed.
//
// A sends audio with DTMF and H.264 video; B only receives, so its sessions send receiver reports, and asks for
// what A's call needs to show: lost packets again, key frames by PLI and FIR, a bit-rate limit, transport-wide
// feedback and XR blocks.

#include "support/virtual_clock.h"
#include "tools/tool_session.h"
#include "tools/tool_support.h"
#include "util/clock.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace tools {
namespace {

using namespace qrtp;
using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kCallMs = 6000;
constexpr uint32_t kDrainMs = 1000;
constexpr uint32_t kLinkDelayMs = 20;

constexpr uint8_t kAudioPayloadType = 111;
constexpr uint8_t kDtmfPayloadType = 101;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 112;
constexpr uint32_t kAudioClock = 48000;
constexpr uint32_t kAudioFrameMs = 20;
constexpr size_t kAudioFrameBytes = 80;
constexpr uint32_t kVideoFrameMs = 40;
constexpr size_t kVideoFrameBytes = 3000;
constexpr uint8_t kDtmfEvent = 7;
constexpr uint16_t kDtmfDurationMs = 200;
constexpr uint8_t kDtmfVolume = 10;
/// Every this many video packets from A is lost, so that B asks for it again.
constexpr uint32_t kVideoLossEvery = 40;

enum End : uint8_t { END_A = 0, END_B = 1 };
enum Media : uint8_t { MEDIA_AUDIO = 0, MEDIA_VIDEO = 1 };

/// The UDP port of an end's session: RTP on it, RTCP on the next one.
constexpr uint16_t PortOf(End end, Media media)
{
    return static_cast<uint16_t>(30000 + 10 * end + 2 * media);
}

/// Writes packets as IPv4 and UDP between two addresses on 127.0.0.0/8, in a capture file of raw IP packets.
class CCaptureWriter {
public:
    void Add(uint64_t timeUs, End from, uint16_t sourcePort, uint16_t destinationPort, const uint8_t* data, size_t size)
    {
        constexpr size_t kIpHeader = 20;
        constexpr size_t kUdpHeader = 8;
        const size_t total = kIpHeader + kUdpHeader + size;
        std::vector<uint8_t> packet;
        packet.reserve(total);
        const uint8_t source = from == END_A ? 1 : 2;
        const uint8_t destination = from == END_A ? 2 : 1;
        // Version 4, 5 words of header; length; identification; no fragments; TTL 64; UDP.
        Put(packet, {0x45, 0x00}, total);
        Put16(packet, static_cast<uint16_t>(m_packets.size()));
        packet.insert(packet.end(), {0x40, 0x00, 64, 17, 0, 0, 127, 0, 0, source, 127, 0, 0, destination});
        const uint16_t checksum = IpChecksum(packet.data(), kIpHeader);
        packet[10] = static_cast<uint8_t>(checksum >> 8U);
        packet[11] = static_cast<uint8_t>(checksum);
        Put16(packet, sourcePort);
        Put16(packet, destinationPort);
        Put16(packet, static_cast<uint16_t>(kUdpHeader + size));
        // No checksum, which IPv4 allows.
        Put16(packet, 0);
        packet.insert(packet.end(), data, data + size);
        m_packets.push_back({timeUs, std::move(packet)});
    }

    void Write(const std::filesystem::path& path) const
    {
        constexpr uint32_t kMagic = 0xA1B2C3D4;
        constexpr uint32_t kSnapLength = 65535;
        constexpr uint32_t kLinkTypeRawIp = 101;
        std::vector<uint8_t> file;
        Put32(file, kMagic);
        Put16Little(file, 2);
        Put16Little(file, 4);
        Put32(file, 0);
        Put32(file, 0);
        Put32(file, kSnapLength);
        Put32(file, kLinkTypeRawIp);
        for (const auto& [timeUs, packet] : m_packets) {
            Put32(file, static_cast<uint32_t>(timeUs / 1000000));
            Put32(file, static_cast<uint32_t>(timeUs % 1000000));
            Put32(file, static_cast<uint32_t>(packet.size()));
            Put32(file, static_cast<uint32_t>(packet.size()));
            file.insert(file.end(), packet.begin(), packet.end());
        }
        WriteFile(path, file);
    }

private:
    static void Put(std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> start, size_t length)
    {
        bytes.insert(bytes.end(), start);
        Put16(bytes, static_cast<uint16_t>(length));
    }
    static void Put16(std::vector<uint8_t>& bytes, uint16_t value)
    {
        bytes.push_back(static_cast<uint8_t>(value >> 8U));
        bytes.push_back(static_cast<uint8_t>(value));
    }
    /// The file's own fields are in the writer's byte order, which the magic number tells; this is little-endian.
    static void Put16Little(std::vector<uint8_t>& bytes, uint16_t value)
    {
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8U));
    }
    static void Put32(std::vector<uint8_t>& bytes, uint32_t value)
    {
        Put16Little(bytes, static_cast<uint16_t>(value));
        Put16Little(bytes, static_cast<uint16_t>(value >> 16U));
    }
    static uint16_t IpChecksum(const uint8_t* header, size_t size)
    {
        uint32_t sum = 0;
        for (size_t i = 0; i < size; i += 2)
            sum += (uint32_t{header[i]} << 8U) | header[i + 1];
        while ((sum >> 16U) != 0)
            sum = (sum & 0xFFFFU) + (sum >> 16U);
        return static_cast<uint16_t>(~sum);
    }

    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> m_packets;
};

/// One packet on its way, with the time it arrives.
struct Flight {
    uint32_t arrivalMs;
    End to;
    Media media;
    bool rtcp;
    std::vector<uint8_t> bytes;
};

/// Answers the bandwidth controller for a session whose source keeps one rate.
class CFixedRateFilter final : public IMediaSessionFilter {
public:
    explicit CFixedRateFilter(uint32_t bytesPerSecond) : m_rate(bytesPerSecond) {}
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        *answer = kind == QUERY_MIN_BW ? m_rate / 4 : 2 * m_rate;
        return QRTP_ERR_NOERR;
    }

private:
    uint32_t m_rate;
};

/// The URI that the session offers for the type, found by the end of its text.
std::string OfferedUri(IRTPSessionClient& session, QRTPSessionType type, std::string_view end)
{
    std::string found;
    session.QuerySupportedRTPHeaderExtensions(type, [&](const char* uri) {
        const std::string_view text(uri);
        if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end)
            found = text;
    });
    return found;
}

class ClearCallCapture : public qrtp::test::CVirtualClockTest {
protected:
    void SetUp() override
    {
        const auto tshark = FindProgram("tshark");
        if (!tshark)
            GTEST_SKIP() << "tshark is not installed (group tools in scripts/packages.txt)";
        m_tshark = *tshark;
        ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    }
    void TearDown() override { QRTPUninit(); }

    /// Queues what an end sends; the capture sees it as it leaves.
    CToolSession::PacketOut Wire(End from, Media media)
    {
        return [this, from, media](bool rtcp, const uint8_t* data, size_t size) {
            const std::scoped_lock lock(m_mutex);
            const End to = from == END_A ? END_B : END_A;
            const auto offset = static_cast<uint16_t>(rtcp ? 1 : 0);
            m_capture.Add(qrtp::NowMs() * uint64_t{1000}, from, PortOf(from, media) + offset,
                          PortOf(to, media) + offset, data, size);
            if (!rtcp && media == MEDIA_VIDEO && from == END_A && ++m_videoPackets % kVideoLossEvery == 0)
                return;
            m_flights.push_back({qrtp::NowMs() + kLinkDelayMs, to, media, rtcp, {data, data + size}});
        };
    }

    void Deliver(std::array<std::array<CToolSession*, 2>, 2>& sessions)
    {
        std::vector<Flight> arrived;
        {
            const std::scoped_lock lock(m_mutex);
            const uint32_t now = qrtp::NowMs();
            const auto due = std::stable_partition(m_flights.begin(), m_flights.end(), [now](const Flight& flight) {
                return static_cast<int32_t>(now - flight.arrivalMs) >= 0;
            });
            arrived.assign(std::make_move_iterator(m_flights.begin()), std::make_move_iterator(due));
            m_flights.erase(m_flights.begin(), due);
        }
        for (Flight& flight : arrived)
            sessions[flight.to][flight.media]->Receive(flight.rtcp, flight.bytes);
    }

    std::string Tshark(const std::vector<std::string>& options, const std::filesystem::path& capture)
    {
        std::vector<std::string> arguments{m_tshark, "-n", "-r", capture.string()};
        for (const End end : {END_A, END_B})
            for (const Media media : {MEDIA_AUDIO, MEDIA_VIDEO}) {
                const uint16_t port = PortOf(end, media);
                arguments.insert(arguments.end(), {"-d", "udp.port==" + std::to_string(port) + ",rtp", "-d",
                                                   "udp.port==" + std::to_string(port + 1) + ",rtcp"});
            }
        arguments.insert(arguments.end(), {"-d", "rtp.pt==" + std::to_string(kVideoPayloadType) + ",h264", "-d",
                                           "rtp.pt==" + std::to_string(kDtmfPayloadType) + ",rtpevent"});
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string log;
        EXPECT_EQ(RunProgram(arguments, log), 0) << log;
        return log;
    }

    std::string m_tshark;
    std::mutex m_mutex;
    CCaptureWriter m_capture;
    std::vector<Flight> m_flights;
    uint32_t m_videoPackets = 0;
};

TEST_F(ClearCallCapture, HoldsEveryStandardPacketAndNoneMalformed)
{
    const CWorkFolder folder;
    CFixedRateFilter audioFilter(kAudioFrameBytes * 1000 / kAudioFrameMs);
    CFixedRateFilter videoFilter(kVideoFrameBytes * 1000 / kVideoFrameMs);
    const std::array<std::string, 2> peers{"end A", "end B"};

    // Transport-wide sequence numbers drive the feedback, retransmission and the bit-rate limit.
    const auto transportWide = [&](End end, Media media) {
        return [&, end, media](IRTPSessionClient& session, std::string& error) {
            const QRTPSessionType type = media == MEDIA_AUDIO ? QRTP_SESSION_AUDIO : QRTP_SESSION_VIDEO;
            session.EnableTransportCCExtensions(true);
            const std::array<std::pair<const char*, uint8_t>, 2> extensions{
                {{"transport-wide-cc-extensions-01", 5}, {"abs-send-time", 6}}};
            for (const auto& [uriEnd, id] : extensions) {
                const std::string uri = OfferedUri(session, type, uriEnd);
                if (uri.empty() || session.RegisterRTPExtensionId(uri.c_str(), id, STREAM_BOTH) != QRTP_ERR_NOERR) {
                    error = std::string("cannot register the extension ") + uriEnd;
                    return false;
                }
            }
            if (session.RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, media == MEDIA_AUDIO ? kAudioClock : 90000,
                                          STREAM_BOTH) != QRTP_ERR_NOERR) {
                error = "no RTX codec";
                return false;
            }
            RTXInfo rtx;
            rtx.payloadType = kRtxPayloadType;
            rtx.maxBufTimeInMs = 1000;
            const RTCPXRConfig xr{true, false};
            if (session.RegisterRTXInfo(&rtx, STREAM_BOTH) != QRTP_ERR_NOERR ||
                session.EnableRTCPXR(&xr) != QRTP_ERR_NOERR ||
                (media == MEDIA_VIDEO && (session.EnableTMMBR(true) != QRTP_ERR_NOERR ||
                                          (end == END_B && session.EnableFIR(true) != QRTP_ERR_NOERR)))) {
                error = "a feedback switch was refused";
                return false;
            }
            if (media == MEDIA_AUDIO && end == END_A &&
                session.RegisterCodecInfo(CODEC_TYPE_TELEPHONE_EVENT, kDtmfPayloadType, kAudioClock, STREAM_BOTH) !=
                    QRTP_ERR_NOERR) {
                error = "no DTMF codec";
                return false;
            }
            return true;
        };
    };
    const auto qos = [&](End end, Media media) {
        return [&, end, media](IRTPSessionClient& session, std::string& error) {
            QoSEnableParams params;
            params.mediaSessionFilter = media == MEDIA_AUDIO ? &audioFilter : &videoFilter;
            params.peerId = reinterpret_cast<const uint8_t*>(peers[end].data());
            params.peerIdLength = static_cast<uint32_t>(peers[end].size());
            params.sideFlags = QOS_SIDE_BOTH;
            params.twcc = true;
            if (session.EnableQoS(&params) != QRTP_ERR_NOERR) {
                error = "QoS refused";
                return false;
            }
            if (media == MEDIA_VIDEO && end == END_B) {
                params.receiveSide = true;
                params.sideFlags = QOS_SIDE_RECEIVING;
                if (session.EnableQoS(&params) != QRTP_ERR_NOERR) {
                    error = "the receive-side QoS was refused";
                    return false;
                }
            }
            return true;
        };
    };

    std::array<std::array<std::unique_ptr<CToolSession>, 2>, 2> owned;
    std::array<std::array<CToolSession*, 2>, 2> sessions{};
    for (const End end : {END_A, END_B})
        for (const Media media : {MEDIA_AUDIO, MEDIA_VIDEO}) {
            owned[end][media] = std::make_unique<CToolSession>(Wire(end, media));
            sessions[end][media] = owned[end][media].get();
            ToolSessionConfig config;
            if (media == MEDIA_AUDIO) {
                config.sessionType = QRTP_SESSION_AUDIO;
                config.codec = CODEC_TYPE_AUDIO_FIRST;
                config.payloadType = kAudioPayloadType;
                config.clockRate = kAudioClock;
            }
            config.beforeTransport = transportWide(end, media);
            config.afterTransport = qos(end, media);
            std::string error;
            ASSERT_TRUE(owned[end][media]->Start(config, error)) << error;
        }

    std::vector<uint8_t> audio(kAudioFrameBytes);
    // One slice a frame, an IDR slice first: the dissector reads the NAL unit and fragment headers, not the slice.
    std::vector<uint8_t> slice(kVideoFrameBytes);
    for (size_t i = 0; i < slice.size(); ++i)
        slice[i] = static_cast<uint8_t>(i * 131 + 7);
    uint32_t audioFrames = 0;
    uint32_t videoFrames = 0;
    for (uint32_t elapsed = 0; elapsed < kCallMs + kDrainMs; elapsed += kStepMs) {
        const bool sending = elapsed < kCallMs;
        if (sending && elapsed >= audioFrames * kAudioFrameMs) {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = CODEC_TYPE_AUDIO_FIRST;
            record.captureTick = qrtp::NowMs();
            record.rtpTimestamp = audioFrames * kAudioClock / 1000 * kAudioFrameMs;
            record.marker = audioFrames == 0;
            record.audio.SetLevel(true, 30);
            record.audio.firstTransmission = true;
            audio.assign(kAudioFrameBytes, static_cast<uint8_t>(audioFrames));
            record.data = audio.data();
            record.size = static_cast<uint32_t>(audio.size());
            sessions[END_A][MEDIA_AUDIO]->Channel().SendMediaData(&record);
            if (audioFrames == 50)
                sessions[END_A][MEDIA_AUDIO]->Channel().SendTelephoneEvent(kDtmfEvent, kDtmfDurationMs, kDtmfVolume);
            ++audioFrames;
        }
        if (sending && elapsed >= videoFrames * kVideoFrameMs) {
            const bool keyFrame = videoFrames == 0;
            slice[0] = keyFrame ? 0x65 : 0x41;
            MediaDataRecord record;
            record.type = MEDIA_TYPE_VIDEO;
            record.codecType = CODEC_TYPE_H264;
            record.captureTick = qrtp::NowMs();
            record.rtpTimestamp = videoFrames * 90 * kVideoFrameMs;
            record.keyFrame = keyFrame ? 1 : 0;
            record.resolution = kNoResolution;
            record.marker = true;
            record.data = slice.data();
            record.size = static_cast<uint32_t>(slice.size());
            sessions[END_A][MEDIA_VIDEO]->Channel().SendMediaData(&record);
            ++videoFrames;
        }
        if (elapsed == 2000 || elapsed == 3000) {
            bool usedMSync = false;
            EXPECT_EQ(sessions[END_B][MEDIA_VIDEO]->Session().IndicatePictureLoss(1, 0, 0, elapsed == 3000, &usedMSync),
                      QRTP_ERR_NOERR);
        }
        CVirtualTime::AdvanceMs(kStepMs);
        Deliver(sessions);
    }
    EXPECT_GT(sessions[END_B][MEDIA_AUDIO]->Received().size(), 0U);
    EXPECT_GT(sessions[END_B][MEDIA_VIDEO]->Received().size(), 0U);
    for (const End end : {END_A, END_B})
        for (const Media media : {MEDIA_AUDIO, MEDIA_VIDEO})
            owned[end][media]->Stop();
    CVirtualTime::Settle();
    const std::filesystem::path capture = folder / "call.pcap";
    {
        const std::scoped_lock lock(m_mutex);
        m_capture.Write(capture);
    }

    const std::string malformed = Tshark({"-Y", "_ws.malformed", "-T", "fields", "-e", "frame.number"}, capture);
    EXPECT_EQ(malformed, "") << "malformed packets: " << malformed;

    // One line a packet: its source port, the RTP payload type, the RTCP packet types and feedback formats of the
    // compound, the DTMF event and the XR block types.
    constexpr std::array<const char*, 7> kColumns{"udp.srcport",   "rtp.p_type",        "rtcp.pt",   "rtcp.rtpfb.fmt",
                                                  "rtcp.psfb.fmt", "rtpevent.event_id", "rtcp.xr.bt"};
    std::vector<std::string> options{"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const char* column : kColumns)
        options.insert(options.end(), {"-e", column});
    const std::string fields = Tshark(options, capture);
    std::set<std::string> seen;
    std::set<uint16_t> receiverReportPorts;
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> columns;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            columns.push_back(cell);
        columns.resize(kColumns.size());
        const auto add = [&](const std::string& prefix, const std::string& list) {
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');)
                if (!item.empty()) {
                    seen.insert(prefix + item);
                    if (prefix == "rtcp " && item == "201")
                        receiverReportPorts.insert(static_cast<uint16_t>(std::stoi(columns[0])));
                }
        };
        add("rtp ", columns[1]);
        add("rtcp ", columns[2]);
        add("rtpfb ", columns[3]);
        add("psfb ", columns[4]);
        add("event ", columns[5]);
        add("xr ", columns[6]);
    }
    const std::map<std::string, std::string> wanted{
        {"RTP audio", "rtp " + std::to_string(kAudioPayloadType)},
        {"RTP video", "rtp " + std::to_string(kVideoPayloadType)},
        {"SR", "rtcp 200"},
        {"RR", "rtcp 201"},
        {"SDES", "rtcp 202"},
        {"BYE", "rtcp 203"},
        {"XR", "rtcp 207"},
        {"XR receiver reference time", "xr 4"},
        {"XR answer to a receiver reference time", "xr 5"},
        {"NACK", "rtpfb 1"},
        {"TMMBR", "rtpfb 3"},
        {"TMMBN, which answers it", "rtpfb 4"},
        {"transport-wide feedback", "rtpfb 15"},
        {"PLI", "psfb 1"},
        {"FIR", "psfb 4"},
        {"DTMF", "event " + std::to_string(kDtmfEvent)},
    };
    for (const auto& [name, key] : wanted)
        EXPECT_TRUE(seen.count(key) != 0) << name << " is not in the capture";
    // B's sessions send nothing, so they report as receivers.
    EXPECT_TRUE(receiverReportPorts.count(PortOf(END_B, MEDIA_AUDIO) + 1) != 0);
    EXPECT_TRUE(receiverReportPorts.count(PortOf(END_B, MEDIA_VIDEO) + 1) != 0);
}

} // namespace
} // namespace tools
