#pragma once

// The packet log, a debugging aid: while the debug value "qme_qos_rtplogger" is 1, every RTP and RTCP packet that the
// library sends or receives is written to "rtp.log" in the current directory, one line per packet, as a hexadecimal
// dump with a direction mark and the time of day. RTP packets are dumped up to the end of their header; RTCP packets
// whole. A file beyond kRTPLogMaxFileSize bytes is moved aside under a name with the time of day and a new one begun.
//
// Any thread may log. Messages for the developer go to the standard output, not to the trace.

#include "qrtp/rtp_packet_text.h"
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

} // namespace qrtp
