#include "packet/rtp_packet_log.h"
#include "support/bytes.h"
#include "util/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

namespace fs = std::filesystem;

/// Runs each test in a folder of its own, with the log switched on.
class RTPPacketLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = fs::current_path();
        m_folder = fs::temp_directory_path() /
                   ("rtp_log_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        fs::current_path(m_folder);
        Switch(1);
    }

    void TearDown() override
    {
        CQmeDebugFileConfig::instance().RemoveValue(kRTPLoggerSwitch);
        fs::current_path(m_previous);
        fs::remove_all(m_folder);
    }

    static void Switch(int32_t value) { CQmeDebugFileConfig::instance().SetValueInt(kRTPLoggerSwitch, value); }

    static CmResult Log(const Bytes& packet, bool incoming, bool isRTP)
    {
        CCmMessageBlock block = CCmMessageBlock::View(packet);
        return LogRTPPacketText(GetRTPPacketLoggerMutex(), block, incoming, isRTP);
    }

    static std::vector<std::string> Lines(const fs::path& path = kRTPLogPath)
    {
        std::ifstream file(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line + "\n");
        return lines;
    }

    /// The hexadecimal bytes of a line, as one string without spaces.
    static std::string DumpOf(const std::string& line)
    {
        static const std::regex kLine(
            R"(^[IO] \d\d:\d\d:\d\d\.(0|[1-9]\d*)  000000((?: [0-9a-f]{2})*) RTC?P_PACKET \n$)");
        std::smatch match;
        if (!std::regex_match(line, match, kLine))
            return "malformed: " + line;
        std::string hex = match[2];
        std::erase(hex, ' ');
        return hex;
    }

private:
    fs::path m_previous;
    fs::path m_folder;
};

TEST_F(RTPPacketLog, WritesNothingWhileSwitchedOff)
{
    Switch(0);
    const Bytes packet = CountingBytes(20, 0x80);
    EXPECT_EQ(Log(packet, false, true), CM_ERROR_NOT_AVAILABLE);
    EXPECT_FALSE(fs::exists(kRTPLogPath));

    Switch(1);
    EXPECT_EQ(Log(packet, false, true), CM_OK);
    EXPECT_EQ(Lines().size(), 1U);
}

TEST_F(RTPPacketLog, DumpsTheRtpHeaderOnly)
{
    Bytes plain = FromHex("80600001 00000002 00000003");
    plain.resize(20, 0xAA);
    Bytes oneByteForm = FromHex("90600001 00000002 00000003 bede0001 11223344");
    oneByteForm.resize(30, 0xAA);
    Bytes csrcs = FromHex("82600001 00000002 00000003 00000004 00000005");
    csrcs.resize(30, 0xAA);
    const Bytes twoByteForm = FromHex("90600001 00000002 00000003 10000001 11223344 aaaa");
    const Bytes cutOffExtension = FromHex("90600001 00000002 00000003 bede0004 11223344");

    ::testing::internal::CaptureStdout();
    for (const Bytes& packet : {plain, oneByteForm, csrcs, twoByteForm, cutOffExtension})
        EXPECT_EQ(Log(packet, false, true), CM_OK);
    EXPECT_EQ(Log(FromHex("80600001 000000"), true, true), CM_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "This kind of extension is not supported yet.\n");

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(DumpOf(lines[0]), "806000010000000200000003");
    EXPECT_TRUE(lines[0].starts_with("O "));
    EXPECT_TRUE(lines[0].ends_with(" RTP_PACKET \n"));
    EXPECT_EQ(DumpOf(lines[1]), "906000010000000200000003bede000111223344");
    EXPECT_EQ(DumpOf(lines[2]), "8260000100000002000000030000000400000005");
    EXPECT_EQ(DumpOf(lines[3]), "906000010000000200000003");
    EXPECT_EQ(DumpOf(lines[4]), ToHex(cutOffExtension));
    EXPECT_EQ(DumpOf(lines[5]), "") << "shorter than a header";
    EXPECT_TRUE(lines[5].starts_with("I "));
}

TEST_F(RTPPacketLog, DumpsRtcpWhole)
{
    const Bytes compound = CountingBytes(100, 0x80);
    EXPECT_EQ(Log(compound, true, false), CM_OK);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(DumpOf(lines[0]), ToHex(compound));
    EXPECT_TRUE(lines[0].ends_with(" RTCP_PACKET \n"));
}

TEST_F(RTPPacketLog, RefusesAnEmptyBlock)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Log({}, true, false), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Input data is invalid!\n");
    EXPECT_FALSE(fs::exists(kRTPLogPath));
}

TEST_F(RTPPacketLog, MovesAFullFileAsideUnderTheTimeOfTheLine)
{
    {
        std::ofstream full(kRTPLogPath);
    }
    fs::resize_file(kRTPLogPath, kRTPLogMaxFileSize);
    ASSERT_EQ(Log(CountingBytes(12, 0x80), false, false), CM_OK);
    EXPECT_EQ(Lines().size(), 1U) << "exactly the limit is not beyond it";

    fs::resize_file(kRTPLogPath, kRTPLogMaxFileSize + 1);
    ASSERT_EQ(Log(CountingBytes(12, 0x80), false, false), CM_OK);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1U);

    std::vector<fs::path> moved;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().filename() != "rtp.log")
            moved.push_back(entry.path());
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_EQ(fs::file_size(moved[0]), kRTPLogMaxFileSize + 1);
    EXPECT_EQ(moved[0].filename().string(), "rtp_" + lines[0].substr(2, 8) + ".log");
}

TEST_F(RTPPacketLog, ThreadsWriteWholeLines)
{
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const Bytes compound = CountingBytes(64, static_cast<uint8_t>(t));
            for (int i = 0; i < kLinesEach; ++i)
                Log(compound, true, false);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
    for (const auto& line : lines)
        EXPECT_EQ(DumpOf(line).size(), 128U) << line;
}

TEST(RTPBufferText, ShowsTheHeaderInOneLine)
{
    // P, M, two CSRCs, an extension of one word and 3 bytes of padding after a 5-byte payload.
    const Bytes packet = FromHex("b2e1 0102 00000003 00000004 00000005 00000006 bede0001 11223344 aabbccddee 000003");
    EXPECT_EQ(RTPBufferToString(packet.data(), static_cast<uint32_t>(packet.size())),
              "SSRC:TS:SEQ=[4:3:258], P=1, X=1, M=1, PT=97, CC=2, CSRC={5,6}, payloadLen=5");

    struct Case {
        const char* what;
        const char* hex;
    };
    for (const Case& c : {Case{"5 bytes", "8060000100"}, Case{"version 1", "40600001 00000002 00000003"},
                          Case{"CSRCs cut off", "81600001 00000002 00000003 0000"},
                          Case{"extension cut off", "90600001 00000002 00000003 bede0002 11223344"},
                          Case{"padding beyond the payload", "a0600001 00000002 00000003 00000010"}}) {
        const Bytes bytes = FromHex(c.hex);
        EXPECT_EQ(RTPBufferToString(bytes.data(), static_cast<uint32_t>(bytes.size())), "Invalid RTP Packet") << c.what;
    }
    EXPECT_EQ(RTPBufferToString(nullptr, 12), "Invalid RTP Packet");
}

} // namespace
} // namespace qrtp::test
