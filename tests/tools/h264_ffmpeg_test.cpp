// H.264 between the library and ffmpeg over UDP on 127.0.0.1, over RTP and over SRTP: ffmpeg receives the library's
// packets and decodes the same pictures as from the source file, and the library rebuilds ffmpeg's packets (single
// units, aggregates and fragments) into the source's NAL units.

#include "call/media.h"
#include "tools/tool_session.h"
#include "tools/tool_support.h"

#include "util/clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace tools {
namespace {

using namespace std::chrono_literals;
using namespace qrtp;

constexpr uint32_t kFramesPerSecond = 30;
// RTP video runs on a 90 kHz clock, so a frame at 30 per second lasts 90000 / 30 = 3000 ticks.
constexpr uint32_t kTimestampStep = 90000 / kFramesPerSecond;
constexpr int kReceivePollMs = 5;
constexpr auto kProgramTimeout = 20s;
/// Long enough for the pacer to send the last frame before the release sends the BYE.
constexpr auto kDrainTime = 500ms;

/// Makes a short clip with ffmpeg's own test picture: two key frames, no B-frames (a raw H.264 stream carries no
/// timestamps, and B-frames would come out of order under one RTP timestamp), IDR frames large enough to fragment.
class FfmpegH264 : public ::testing::Test {
protected:
    // A skip or a fatal failure in here keeps the test body from running, so the tests can rely on
    // the ffmpeg path, the source bytes and the reference hashes being set.
    void SetUp() override
    {
        const auto ffmpeg = FindProgram("ffmpeg");
        if (!ffmpeg)
            GTEST_SKIP() << "ffmpeg is not installed (group tools in scripts/packages.txt)";
        m_ffmpeg = *ffmpeg;
        std::string log;
        ASSERT_EQ(RunProgram({m_ffmpeg,
                              "-hide_banner",
                              "-nostdin",
                              "-loglevel",
                              "error",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=30",
                              "-frames:v",
                              "30",
                              "-c:v",
                              "libx264",
                              "-bf",
                              "0",
                              "-g",
                              "15",
                              "-pix_fmt",
                              "yuv420p",
                              "-f",
                              "h264",
                              "-y",
                              Path("source.h264")},
                             log),
                  0)
            << log;
        m_source = ReadFile(Path("source.h264"));
        m_sourceHashes = DecodedHashes({"-i", Path("source.h264")}, "source.md5");
        // An empty reference would equal the empty output of a receiver that decoded nothing.
        ASSERT_FALSE(m_sourceHashes.empty());
    }

    std::string Path(const std::string& name) const { return (m_folder / name).string(); }

    // `input` holds the arguments up to and including the source, since ffmpeg applies options to
    // the file that follows them. The passthrough mode stops ffmpeg from repeating or dropping
    // frames to even out the rate, so there is one hash for each decoded picture.
    std::vector<std::string> DecodedHashes(const std::vector<std::string>& input, const std::string& output)
    {
        std::vector<std::string> arguments{m_ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error"};
        arguments.insert(arguments.end(), input.begin(), input.end());
        arguments.insert(arguments.end(), {"-fps_mode", "passthrough", "-f", "framemd5", "-y", Path(output)});
        std::string log;
        EXPECT_EQ(RunProgram(arguments, log), 0) << log;
        return FrameHashes(m_folder / output);
    }

    CWorkFolder m_folder;
    std::string m_ffmpeg;
    std::vector<uint8_t> m_source;
    std::vector<std::string> m_sourceHashes;
};

struct SendCase {
    const char* name;
    bool srtp;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const SendCase& sendCase, std::ostream* out)
{
    *out << sendCase.name;
}

class FfmpegReceivesH264 : public FfmpegH264, public ::testing::WithParamInterface<SendCase> {};
class FfmpegSendsH264 : public FfmpegH264, public ::testing::WithParamInterface<SendCase> {};

/// Drawn anew for every run.
SrtpKey RandomKey()
{
    std::mt19937 random(std::random_device{}());
    SrtpKey key{};
    for (uint8_t& byte : key)
        byte = static_cast<uint8_t>(random());
    return key;
}

// Describes the stream to ffmpeg, which cannot learn the codec from the packets alone. Payload
// type 96 is dynamic, so the number in the media line must match the rtpmap and fmtp lines.
// Packetization mode 1 allows aggregates and fragments. A key changes the profile to SAVP and adds
// the crypto line; the two must go together. Only the RTP port is named, as RTCP takes the next
// one by default.
std::string SessionDescription(uint16_t port, const std::optional<SrtpKey>& key)
{
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    sdp += "m=video " + std::to_string(port) + (key ? " RTP/SAVP" : " RTP/AVP") + " 96\r\n";
    sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
    if (key)
        sdp += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + Base64(key->data(), key->size()) + "\r\n";
    return sdp;
}

/// Feeds the frames in real time, one record per NAL unit, as an encoder would.
void SendInRealTime(CToolSession& session, const std::vector<call::Frame>& frames)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each deadline is counted from the common start, so a late wake-up does not push back
        // later frames. Multiplying before dividing keeps the rounding from adding up: frame 1 is
        // due at 33 ms, frame 3 at exactly 100 ms.
        std::this_thread::sleep_until(start + i * 1000ms / kFramesPerSecond);
        const call::Frame& frame = frames[i];
        for (size_t unit = 0; unit < frame.units.size(); ++unit) {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_VIDEO;
            record.codecType = CODEC_TYPE_H264;
            // The units of one frame share a timestamp, which is how a receiver knows they belong
            // to one picture: frame 2 gets 6000 for all of its units.
            record.rtpTimestamp = static_cast<uint32_t>(i) * kTimestampStep;
            record.captureTick = NowMs();
            record.data = frame.units[unit].data();
            record.size = static_cast<uint32_t>(frame.units[unit].size());
            // Set on the last unit alone, as the RTP marker bit ends a picture. With three units
            // it is false, false, true.
            record.marker = unit + 1 == frame.units.size();
            record.keyFrame = frame.keyFrame ? 1 : 0;
            record.resolution = kNoResolution;
            // ASSERT returns from the enclosing function, so this helper has to return void, and a
            // failure ends the feeding but not the calling test.
            ASSERT_EQ(session.Channel().SendMediaData(&record), QRTP_ERR_NOERR);
        }
    }
}

TEST_P(FfmpegReceivesH264, AndDecodesTheSourcePictures)
{
    // Without a key both sides run plain RTP, so one test body serves both cases.
    const std::optional<SrtpKey> key = GetParam().srtp ? std::optional(RandomKey()) : std::nullopt;
    const uint16_t port = FreePortPair();
    const std::string sdp = SessionDescription(port, key);
    WriteFile(Path("stream.sdp"), {sdp.begin(), sdp.end()});

    CProcess receiver;
    // The whitelist is needed because the SDP file makes ffmpeg open further protocols: the file
    // itself, then UDP and RTP or SRTP.
    ASSERT_TRUE(receiver.Start({m_ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                                "file,udp,rtp,srtp", "-i", Path("stream.sdp"), "-fps_mode", "passthrough", "-f",
                                "framemd5", "-y", Path("received.md5")},
                               m_folder / "receiver.log"));
    // UDP does not resend, so a packet sent before ffmpeg listens is gone. Losing part of the
    // first key frame would change the decoded pictures, hence the wait for both ports before the
    // session starts.
    ASSERT_TRUE(WaitForUdpPort(port, 10s) && WaitForUdpPort(static_cast<uint16_t>(port + 1), 10s))
        << "ffmpeg did not open its ports: " << receiver.Log();

    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    const CUdpSocket socket;
    ASSERT_TRUE(socket.Open());
    // The callback holds the socket by reference; the socket is declared first and so outlives the
    // session. RTCP goes to the odd or even neighbour `port + 1`, where ffmpeg expects it.
    CToolSession sender([&socket, port](bool rtcp, const uint8_t* data, size_t size) {
        socket.SendTo(rtcp ? static_cast<uint16_t>(port + 1) : port, data, size);
    });
    ToolSessionConfig config;
    config.sendKey = key;
    std::string error;
    ASSERT_TRUE(sender.Start(config, error)) << error;
    SendInRealTime(sender, call::SplitAnnexB(m_source));
    std::this_thread::sleep_for(kDrainTime);
    // The BYE of the release ends ffmpeg's input.
    sender.Stop();
    // Waits only after Stop, as ffmpeg keeps reading until the BYE reaches it. An empty status
    // compares unequal to 0, so it fails the check below.
    const std::optional<int> status = receiver.Wait(kProgramTimeout);
    QRTPUninit();

    ASSERT_EQ(status, 0) << receiver.Log();
    EXPECT_EQ(FrameHashes(m_folder / "received.md5"), m_sourceHashes) << receiver.Log();
}

TEST_P(FfmpegSendsH264, AndTheLibraryRebuildsTheSourceUnits)
{
    const std::optional<SrtpKey> key = GetParam().srtp ? std::optional(RandomKey()) : std::nullopt;
    const uint16_t port = FreePortPair();
    // Both sockets are bound before ffmpeg starts, so its first packets find an open port.
    const CUdpSocket rtp(port);
    const CUdpSocket rtcp(static_cast<uint16_t>(port + 1));
    ASSERT_TRUE(rtp.Open() && rtcp.Open());

    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    // Whatever the receiving session wants to send is dropped here, as this test checks one
    // direction only.
    CToolSession receiver([](bool /*rtcp*/, const uint8_t* /*data*/, size_t /*size*/) {});
    std::string error;
    ToolSessionConfig config;
    config.receiveKey = key;
    ASSERT_TRUE(receiver.Start(config, error)) << error;
    std::atomic<bool> receiving{true};
    // One thread serves both sockets in turn. The short poll time keeps a quiet socket from
    // holding up the other one or the look at `receiving`. The socket's address tells RTCP from
    // RTP.
    std::thread delivery([&] {
        while (receiving) {
            for (const CUdpSocket* socket : {&rtp, &rtcp})
                if (auto bytes = socket->Receive(kReceivePollMs))
                    receiver.Receive(socket == &rtcp, *bytes);
        }
    });

    // The copy codec sends the encoded units without encoding them again, which the comparison
    // with the source needs. `-re` paces the file at its frame rate, and the rate is given because
    // a raw H.264 stream has no timestamps.
    std::vector<std::string> arguments{
        m_ffmpeg, "-hide_banner",      "-nostdin", "-loglevel", "error", "-re", "-framerate",    "30",
        "-i",     Path("source.h264"), "-c",       "copy",      "-f",    "rtp", "-payload_type", "96"};
    if (key)
        arguments.insert(arguments.end(), {"-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params",
                                           Base64(key->data(), key->size())});
    // The packet size limit of 1200 bytes makes ffmpeg split larger units into fragments.
    arguments.push_back(std::string(key ? "srtp" : "rtp") + "://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200");
    std::string log;
    const int status = RunProgram(arguments, log, kProgramTimeout);
    std::this_thread::sleep_for(kDrainTime);
    // Cleared after the drain time, so packets still in the socket buffers are handed over first.
    // The join must come before Stop, or the thread could call into a session that has ended.
    receiving = false;
    delivery.join();
    const std::vector<ReceivedUnit> received = receiver.Received();
    receiver.Stop();
    QRTPUninit();

    ASSERT_EQ(status, 0) << log;
    std::vector<std::vector<uint8_t>> units;
    for (const ReceivedUnit& unit : received)
        units.push_back(unit.bytes);
    // The comparison below is by order and content, so a lost, repeated, reordered or altered unit
    // makes it fail.
    const std::vector<std::vector<uint8_t>> sent = NalUnits(m_source);
    // Checked apart from the content, because a failure here prints both counts while the next
    // check reports only true or false.
    EXPECT_EQ(units.size(), sent.size());
    EXPECT_TRUE(units == sent);
}

// The name generator ends the test names in /Rtp and /Srtp. GoogleTest requires these suffixes to
// be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(ClearAndSrtp, FfmpegReceivesH264,
                         ::testing::Values(SendCase{"Rtp", false}, SendCase{"Srtp", true}),
                         [](const auto& param) { return param.param.name; });
INSTANTIATE_TEST_SUITE_P(ClearAndSrtp, FfmpegSendsH264,
                         ::testing::Values(SendCase{"Rtp", false}, SendCase{"Srtp", true}),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace tools
