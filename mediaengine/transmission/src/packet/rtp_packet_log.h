#pragma once

// The packet log, a debugging aid: while the debug value "qme_qos_rtplogger" is 1, every RTP and RTCP packet that the
// library sends or receives is written to "rtp.log" in the current directory, one line per packet, as a hexadecimal
// dump with a direction mark and the time of day. RTP packets are dumped up to the end of their header; RTCP packets
// whole. A file beyond kRTPLogMaxFileSize bytes is moved aside under a name with the time of day and a new one begun.
//
// Any thread may log. Messages for the developer go to the standard output, not to the trace.

#include "util/export.h"
#include "util/message_block.h"
#include "util/mutex.h"
#include "util/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qrtp {

inline constexpr const char* kRTPLoggerSwitch = "qme_qos_rtplogger";
inline constexpr const char* kRTPLogPath = "./rtp.log";
inline constexpr uint64_t kRTPLogMaxFileSize = 20'000'000;

/// The process's one lock of the log file.
CCmMutexThreadRecursive& GetRTPPacketLoggerMutex();

/// Reads the switch again at every call.
bool IsRTPPacketLoggerEnabled();

/// Writes one line for the packet in the block's top level. CM_OK when the line was written; CM_ERROR_NOT_AVAILABLE,
/// with the line lost, when the log is off or anything fails.
CmResult LogRTPPacketText(CCmMutexThreadRecursive& lock, const CCmMessageBlock& block, bool incoming, bool isRTP);

/// The fields of an RTP header that its one-line text shows, read in place.
struct RTPHeaderFields {
    bool padding = false;
    bool extension = false;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint32_t> csrcs;
    uint32_t payloadLength = 0; ///< Bytes, without header, extension and padding.
};

/// False unless the bytes hold a whole RTP header (version 2, its CSRCs and extension) and the padding that it claims.
bool ReadRTPHeaderFields(std::span<const uint8_t> packet, RTPHeaderFields& fields);

/// "SSRC:TS:SEQ=[1:2:3], P=0, X=0, M=1, PT=96, CC=1, CSRC={7}, payloadLen=100", or "Invalid RTP Packet".
QRTP_API std::string RTPBufferToString(const uint8_t* data, uint32_t length);

} // namespace qrtp
