#pragma once

#include "util/result.h"

#include <cstdint>

namespace qrtp {

/// What every operation that can fail returns: QRTP_ERR_NOERR or one of the codes below. The values are part of
/// the binary interface.
using Result = int32_t;

inline constexpr Result QRTP_ERR_NOERR = 0;
/// The call has no meaning for this kind of media and did nothing.
inline constexpr Result QRTP_ERR_NOT_APPLICABLE = 1;
/// Refused without a more exact reason: nothing to act on, a full queue, a dropped frame.
inline constexpr Result QRTP_ERR_REFUSED = -1;
/// The content of a record has to be shared, but no data block holds it.
inline constexpr Result QRTP_ERR_NO_DATA_BLOCK = -2;

// General failures.

/// A required pointer or buffer is missing, or holds less than the smallest valid content.
inline constexpr Result QRTP_ERR_NULL_POINTER = 0x1060001;
/// The object that has to do the work does not exist: no thread, RTCP handler, transport or bandwidth controller.
inline constexpr Result QRTP_ERR_NO_OBJECT = 0x1060002;
/// A chain of message blocks was given where a single block is required.
inline constexpr Result QRTP_ERR_CHAINED_BLOCK = 0x1060003;
/// A null pointer, a wrong size or a value out of range.
inline constexpr Result QRTP_ERR_INVALID_PARAM = 0x1060009;
/// Not open, not running, already started, switched off, no stream to send on or no sink set.
inline constexpr Result QRTP_ERR_WRONG_STATE = 0x106000A;
/// A buffer or packet object could not be obtained.
inline constexpr Result QRTP_ERR_OUT_OF_MEMORY = 0x106000B;
/// Unknown option, feedback type or operation.
inline constexpr Result QRTP_ERR_NOT_SUPPORTED = 0x106000C;
/// The operation was tried and failed.
inline constexpr Result QRTP_ERR_FAILED = 0x106000D;
/// This kind of object does not implement the operation.
inline constexpr Result QRTP_ERR_NOT_IMPLEMENTED = 0x1060043;

// Packets.

/// An RTP or RTCP packet, feedback message or aggregate fails its checks.
inline constexpr Result QRTP_ERR_INVALID_PACKET = 0x1060004;
inline constexpr Result QRTP_ERR_CSRC_INDEX_OUT_OF_RANGE = 0x1060005;
/// A packet holds at most 15 CSRCs.
inline constexpr Result QRTP_ERR_TOO_MANY_CSRCS = 0x1060006;
inline constexpr Result QRTP_ERR_NO_CSRC_LIST = 0x1060007;
inline constexpr Result QRTP_ERR_WRONG_RTP_VERSION = 0x1060008;
inline constexpr Result QRTP_ERR_UNSUPPORTED_BIT_LAYOUT = 0x1060017;
/// The message block is too small for what is to be written into it.
inline constexpr Result QRTP_ERR_BLOCK_TOO_SMALL = 0x1060018;
/// An aggregate holds at most 7 packets, 7 payload mappings and 7 active streams.
inline constexpr Result QRTP_ERR_TOO_MANY_AGGREGATE_PACKETS = 0x106001B;
inline constexpr Result QRTP_ERR_TOO_MANY_PAYLOAD_MAPPINGS = 0x106001C;
inline constexpr Result QRTP_ERR_TOO_MANY_ACTIVE_STREAMS = 0x106001D;
inline constexpr Result QRTP_ERR_ALREADY_FROZEN = 0x106001E;
inline constexpr Result QRTP_ERR_NOT_FROZEN = 0x106001F;
inline constexpr Result QRTP_ERR_NO_FROZEN_BLOCK = 0x1060020;
/// An in-place packet view has no message block of its own to grow, or no new block could be made.
inline constexpr Result QRTP_ERR_VIEW_CANNOT_GROW = 0x1060024;
/// Not a failure: a view moved a piece of its header into a new block, so pointers into the packet are stale.
inline constexpr Result QRTP_ERR_VIEW_SPLIT = 0x1060025;
/// Not a failure: the piece already had a block of its own and was grown there.
inline constexpr Result QRTP_ERR_VIEW_GROWN = 0x1060026;
/// A piece of the packet that the view's flags promise is missing from its chain.
inline constexpr Result QRTP_ERR_VIEW_BROKEN_CHAIN = 0x1060027;

// Header extensions (RFC 8285).

/// The identifier is 0 or too large for the form, or a built packet has no such element to update.
inline constexpr Result QRTP_ERR_EXT_INVALID_ID = 0x106000E;
inline constexpr Result QRTP_ERR_EXT_DUPLICATE_ID = 0x106000F;
/// An element runs past the end of the extension block.
inline constexpr Result QRTP_ERR_EXT_TRUNCATED = 0x1060010;
/// The packet has no element with this identifier.
inline constexpr Result QRTP_ERR_EXT_NOT_FOUND = 0x1060011;
/// The packet has no header extension at all.
inline constexpr Result QRTP_ERR_EXT_ABSENT = 0x1060012;
/// A built packet holds at most 13 elements.
inline constexpr Result QRTP_ERR_EXT_TOO_MANY = 0x1060013;
/// The extension that the query needs was not negotiated.
inline constexpr Result QRTP_ERR_EXT_NOT_NEGOTIATED = 0x1060014;
/// Neither the one-byte nor a two-byte profile.
inline constexpr Result QRTP_ERR_EXT_UNSUPPORTED_PROFILE = 0x1060015;
inline constexpr Result QRTP_ERR_EXT_INVALID_TYPE = 0x1060016;
inline constexpr Result QRTP_ERR_EXT_BLOCK_MISSING = 0x1060019;
/// An element of the one-byte form holds at most 16 bytes.
inline constexpr Result QRTP_ERR_EXT_DATA_TOO_LONG = 0x106001A;

// Sessions, channels and statistics.

/// Nothing has been counted yet.
inline constexpr Result QRTP_ERR_NO_STATISTICS = 0x1060021;
/// No remote stream has this SSRC.
inline constexpr Result QRTP_ERR_UNKNOWN_SSRC = 0x1060023;
/// A received package is null or unreadable, or the receiver is not receiving.
inline constexpr Result QRTP_ERR_PACKET_REFUSED = 0x1060028;
inline constexpr Result QRTP_ERR_UNKNOWN_CODEC_TYPE = 0x1060029;
inline constexpr Result QRTP_ERR_UNKNOWN_PAYLOAD_TYPE = 0x106002A;
/// No CNAME can be given: the session was created without RTCP, or the SSRC is unknown.
inline constexpr Result QRTP_ERR_NO_CNAME = 0x1060045;
/// The CNAME is 256 bytes or longer.
inline constexpr Result QRTP_ERR_CNAME_TOO_LONG = 0x1060046;
/// An outgoing packet was withheld: SFrame could not protect it or the retransmission history refused it.
inline constexpr Result QRTP_ERR_PACKET_NOT_SENT = 0x1060048;
/// A received payload could not be decrypted or unpacked. It counts as consumed and is dropped without an error.
inline constexpr Result QRTP_ERR_PACKET_DROPPED = 0x1060049;
/// Refused, and nothing done: called from inside the engine's transport, where it would end the stream that is
/// sending. Call it again once the send has returned.
inline constexpr Result QRTP_ERR_CALLED_FROM_SEND = 0x106004A;

// SRTP.

/// The SRTP library cannot be initialised.
inline constexpr Result QRTP_ERR_SRTP_INIT_FAILED = 0x1060032;
inline constexpr Result QRTP_ERR_SRTP_CREATE_FAILED = 0x1060033;
inline constexpr Result QRTP_ERR_SRTP_KEY_NULL = 0x1060034;
inline constexpr Result QRTP_ERR_SRTP_KEY_TOO_SHORT = 0x1060035;
/// The crypto suite or a security service is not supported.
inline constexpr Result QRTP_ERR_SRTP_UNSUPPORTED_POLICY = 0x1060036;
inline constexpr Result QRTP_ERR_SRTP_NOT_INITIALIZED = 0x1060037;
inline constexpr Result QRTP_ERR_SRTP_PROTECT_FAILED = 0x1060038;
inline constexpr Result QRTP_ERR_SRTP_UNPROTECT_FAILED = 0x1060039;
inline constexpr Result QRTP_ERR_SRTP_ADD_STREAM_FAILED = 0x106003A;
inline constexpr Result QRTP_ERR_SRTP_REMOVE_STREAM_FAILED = 0x106003B;
/// RTCP protection was asked for without authentication (RFC 3711, section 3.4).
inline constexpr Result QRTP_ERR_SRTCP_NEEDS_AUTHENTICATION = 0x106003E;
/// There is no room behind the packet for the authentication tag.
inline constexpr Result QRTP_ERR_SRTP_NO_ROOM_FOR_TAG = 0x106003F;

// Simulcast and feedback.

/// No policy identifier is registered for this source and policy.
inline constexpr Result QRTP_ERR_POLICY_NOT_REGISTERED = 0x1060042;
/// A sequence-numbered message is out of order, repeated or unmatched.
inline constexpr Result QRTP_ERR_OUT_OF_ORDER = 0x1060044;
/// The version of the subsession-channel protocol has not been set yet.
inline constexpr Result QRTP_ERR_SCR_NOT_NEGOTIATED = 0x1060047;

// The 0x46004xxx codes of the utility layer. Media packages return them, and so must a transport that fails.

/// Locked, switched off or otherwise not available.
inline constexpr Result QRTP_ERR_UTIL_NOT_AVAILABLE = CM_ERROR_NOT_AVAILABLE;
inline constexpr Result QRTP_ERR_UTIL_INVALID_ARGUMENT = CM_ERROR_INVALID_ARG;
inline constexpr Result QRTP_ERR_UTIL_NOT_SUPPORTED = CM_ERROR_NOT_SUPPORTED;
inline constexpr Result QRTP_ERR_UTIL_NO_INTERFACE = CM_ERROR_NO_INTERFACE;
/// A null argument, or no data.
inline constexpr Result QRTP_ERR_UTIL_NULL_POINTER = CM_ERROR_NULL_POINTER;
inline constexpr Result QRTP_ERR_UTIL_STRING_TOO_LONG = CM_ERROR_STRING_TOO_LONG;
/// A step beyond the start or the end of a message block's data.
inline constexpr Result QRTP_ERR_UTIL_OUT_OF_RANGE = CM_ERROR_BEYOND_BLOCK;

/// How the library judges a result of the engine's media transport or of a media package. The QRTP_ERR_UTIL_ codes
/// are failures by this test; the library's own 0x106xxxx codes are not.
constexpr bool IsHostFailure(Result result)
{
    constexpr Result kFailureBits = 0xF000;
    return (result & kFailureBits) != 0;
}

} // namespace qrtp
