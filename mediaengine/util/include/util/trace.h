#pragma once

#include "util/export.h"
#include "util/text_formator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

/// A line is written when the mask is at least its level.
enum CmTraceLevel : int32_t {
    /// As a mask: nothing is written.
    kTraceOff = -1,
    kTraceError = 0,
    kTraceWarning = 1,
    kTraceInfo = 2,
    kTraceDetail = 3,
    kTraceVerbose = 4,
};

/// The text of a line is cut to this length.
inline constexpr size_t kMaxTraceTextBytes = 1024;

/// Receives one finished line, "[module] text" with a terminator behind `length`. Called on the tracing thread,
/// under no lock of this layer.
using CmTraceSink = void (*)(uint32_t level, const char* text, uint32_t length);

namespace cm_detail {
QRTP_API extern std::atomic<int32_t> traceMask;
} // namespace cm_detail

/// The mask starts at kTraceInfo. Any thread may read or set it.
inline int32_t get_external_trace_mask()
{
    return cm_detail::traceMask.load(std::memory_order_relaxed);
}
QRTP_API void set_external_trace_mask(int32_t mask);

/// All modules share the one mask.
inline bool is_module_trace_enabled(int32_t level, const char* /*module*/)
{
    return get_external_trace_mask() >= level;
}

/// With null, as at first, lines go nowhere.
QRTP_API void set_util_external_trace_sink(CmTraceSink sink);
/// Hands a line to the sink. The caller has tested the mask.
QRTP_API void util_adapter_trace(int32_t level, const char* module, const char* text, uint32_t length);

/// Writes the file name of the program or shared library that holds this layer. False when it is unknown or too long.
QRTP_API bool GetCallerModuleName(char* buffer, size_t size);
/// `name` unless that is null or empty; else the name from GetCallerModuleName, found once.
QRTP_API const char* GetTraceModuleName(const char* name = nullptr);

/// Notes a failed assertion of this layer. It counts, and never aborts.
QRTP_API void cm_assertion_report();
QRTP_API uint64_t cm_assertion_count();

/// One line under construction; it is emitted when the object goes.
class QRTP_API CCmTraceLine {
public:
    CCmTraceLine(int32_t level, const char* module);
    CCmTraceLine(const CCmTraceLine&) = delete;
    CCmTraceLine& operator=(const CCmTraceLine&) = delete;
    ~CCmTraceLine();

    CCmTextFormator& Text() { return m_text; }

private:
    int32_t m_level;
    const char* m_module;
    std::array<char, kMaxTraceTextBytes> m_buffer;
    CCmTextFormator m_text;
};

/// Writes the " [this=0x...]" that ends the line of an object.
struct CCmTraceThis {
    const void* object;
};
QRTP_API CCmTextFormator& operator<<(CCmTextFormator& text, CCmTraceThis suffix);

/// Writes a line, given as operands of <<. They are not evaluated when the mask is below `level`.
#define CM_TRACE(level, module, ...)                                                                                   \
    do {                                                                                                               \
        if (get_external_trace_mask() >= (level)) [[unlikely]]                                                         \
            CCmTraceLine((level), (module)).Text() << __VA_ARGS__;                                                     \
    } while (false)

/// Traces "Enter " and "Leave " with a function's name round a scope. Both texts must outlive it.
class QRTP_API CCmT120FuncTracer {
public:
    CCmT120FuncTracer(const char* module, const char* function);
    CCmT120FuncTracer(const CCmT120FuncTracer&) = delete;
    CCmT120FuncTracer& operator=(const CCmT120FuncTracer&) = delete;
    ~CCmT120FuncTracer();

private:
    void Trace(const char* verb) const;

    const char* m_module;
    const char* m_function;
};
using CCmUtilFuncTracer = CCmT120FuncTracer;
