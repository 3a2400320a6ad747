#pragma once

#include <cstdint>

/// Result of an operation of the utility layer: CM_OK, or one of the 0x46004xxx codes below.
using CmResult = int32_t;

inline constexpr CmResult CM_OK = 0;
/// Locked, switched off, stopping, or otherwise in no state to do the work.
inline constexpr CmResult CM_ERROR_NOT_AVAILABLE = 0x46004001;
inline constexpr CmResult CM_ERROR_INVALID_ARG = 0x46004003;
inline constexpr CmResult CM_ERROR_NOT_SUPPORTED = 0x46004004;
inline constexpr CmResult CM_ERROR_NO_INTERFACE = 0x46004005;
/// A null argument, or no data.
inline constexpr CmResult CM_ERROR_NULL_POINTER = 0x46004006;
inline constexpr CmResult CM_ERROR_NOT_FOUND = 0x46004007;
/// The system refused a resource, such as a thread.
inline constexpr CmResult CM_ERROR_NO_RESOURCE = 0x46004008;
/// A thread was asked to wait for itself.
inline constexpr CmResult CM_ERROR_WOULD_DEADLOCK = 0x46004009;
inline constexpr CmResult CM_ERROR_STRING_TOO_LONG = 0x46004133;
/// A step beyond the end or the start of a message block's data.
inline constexpr CmResult CM_ERROR_BEYOND_BLOCK = 0x46004134;
