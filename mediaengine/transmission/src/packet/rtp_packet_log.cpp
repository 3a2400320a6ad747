/*
 * Turns one RTP or RTCP packet into a line of text and appends it to the log file.
 * LogRTPPacketText checks the switch, reads the clock once, cuts an RTP packet down to its header
 * with RTPDumpLength and has BuildLine make the whole line before WriteLine takes the caller's
 * lock. No file handle stays open between calls: WriteLine opens the log, hands it to RollOver
 * when it is too large, writes the line and closes the file again.
 */
#include "packet/rtp_packet_log.h"

#include "qrtp/rtp_header.h"
#include "util/byte_io.h"
#include "util/config_file.h"
#include "util/time_value.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace qrtp {
namespace {

constexpr size_t kMaxErrorTextSize = 256;
constexpr size_t kTimeTextSize = 32;

// Reads packet[0], so the packet must not be empty. A first byte of 0x82 has a CSRC count of 2,
// which gives 12 + 4 * 2 = 20. The result can lie beyond the end of a short packet.
size_t CsrcEnd(std::span<const uint8_t> packet)
{
    return kRtpFixedHeaderBytes + kRtpCsrcBytes * (packet[0] & kRtpCsrcCountMask);
}

/// The bytes of an RTP packet that its line shows: the fixed header, the CSRCs and a one-byte-form extension, as
/// far as the packet holds them.
size_t RTPDumpLength(std::span<const uint8_t> packet)
{
    if (packet.size() < kRtpFixedHeaderBytes)
        return 0;
    size_t length = CsrcEnd(packet);
    if ((packet[0] & kRtpExtensionBit) != 0 && length + kRtpExtensionHeaderBytes <= packet.size()) {
        CCmByteReader extension(packet, length);
        // The two reads depend on their order: the first takes the profile, the second the length
        // in 32-bit words, not counting the extension header. With no CSRCs and a length of 2 the
        // dump is 12 + 4 + 4 * 2 = 24 bytes.
        if (extension.ReadU16() == kRtpOneByteProfile)
            length += kRtpExtensionHeaderBytes + kRtpWordBytes * extension.ReadU16();
        else
            std::fputs("This kind of extension is not supported yet.\n", stdout);
    }
    // The CSRC count and the extension length are the packet's own claims and may exceed what
    // arrived; without this bound first() would be asked for more bytes than exist.
    return std::min(length, packet.size());
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string TimeOfDayText(const std::tm& time)
{
    std::array<char, kTimeTextSize> text{};
    std::snprintf(text.data(), text.size(), "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
    return text.data();
}

std::string BuildLine(std::span<const uint8_t> bytes, bool incoming, bool isRTP, const std::string& timeText,
                      int32_t microseconds)
{
    constexpr const char* kDigits = "0123456789abcdef";
    std::string line = incoming ? "I " : "O ";
    line += timeText + "." + std::to_string(microseconds) + " " + " 000000";
    line.reserve(line.size() + 3 * bytes.size() + 16);
    for (const uint8_t byte : bytes) {
        line += ' ';
        line += kDigits[byte >> 4];
        line += kDigits[byte & 0x0F];
    }
    line += isRTP ? " RTP_PACKET \n" : " RTCP_PACKET \n";
    return line;
}

long FileSize(std::FILE* file)
{
    std::fseek(file, 0, SEEK_END);
    return std::ftell(file);
}

/// Moves a full log aside and gives a new, empty one in its place; null when that fails.
File RollOver(File full, const std::string& timeText)
{
    std::array<char, kTimeTextSize> name{};
    std::snprintf(name.data(), name.size(), "rtp_%s.log", timeText.c_str());
    std::fflush(full.get());
    // Closed before the rename, because some platforms refuse to rename an open file.
    full.reset();
    if (std::rename(kRTPLogPath, (std::string("./") + name.data()).c_str()) != 0)
        return nullptr;
    return File(std::fopen(kRTPLogPath, "wb"));
}

CmResult WriteLine(CCmMutexThreadRecursive& lock, const std::string& line, const std::string& timeText)
{
    const std::scoped_lock guard(lock);
    File file(std::fopen(kRTPLogPath, "ab+"));
    if (!file) {
        // Copied at once, since later library calls may change errno.
        const int error = errno;
        const std::string reason = std::generic_category().message(error).substr(0, kMaxErrorTextSize - 1);
        std::printf("Failed to open log file! errno = %d, reason = %s\n", error, reason.c_str());
        return CM_ERROR_NOT_AVAILABLE;
    }
    // The size is tested before the write, so a file can pass the limit by its last line. If ftell
    // fails with -1 the test is false and the line is appended.
    if (FileSize(file.get()) > static_cast<long>(kRTPLogMaxFileSize)) {
        file = RollOver(std::move(file), timeText);
        if (!file)
            return CM_ERROR_NOT_AVAILABLE;
    }
    std::fwrite(line.data(), 1, line.size(), file.get());
    std::fflush(file.get());
    return CM_OK;
}

} // namespace

CCmMutexThreadRecursive& GetRTPPacketLoggerMutex()
{
    static CCmMutexThreadRecursive mutex;
    return mutex;
}

bool IsRTPPacketLoggerEnabled()
{
    int32_t value = 0;
    return CQmeDebugFileConfig::instance().GetValueInt(kRTPLoggerSwitch, value) == CM_OK && value == 1;
}

CmResult LogRTPPacketText(CCmMutexThreadRecursive& lock, const CCmMessageBlock& block, bool incoming, bool isRTP)
{
    if (!IsRTPPacketLoggerEnabled())
        return CM_ERROR_NOT_AVAILABLE;
    const std::span<const uint8_t> packet = block.Bytes();
    if (packet.empty()) {
        std::fputs("Input data is invalid!\n", stdout);
        return CM_ERROR_NOT_AVAILABLE;
    }

    const CCmTimeValue now = CCmTimeValue::GetTimeOfDay();
    const std::string timeText = TimeOfDayText(now.GetLocalTime());
    const auto dumped = isRTP ? packet.first(RTPDumpLength(packet)) : packet;
    return WriteLine(lock, BuildLine(dumped, incoming, isRTP, timeText, now.GetUsec()), timeText);
}

} // namespace qrtp
