#pragma once

// Trace lines. Each macro is one statement that takes the text as operands of <<, and evaluates none of them when the
// mask is below its level. LEVEL is ERROR (0), WARN (1), INFO (2), DETAIL (3) or VERBOSE (4).
//
//     QRTP_LEVEL("Send: failed")                    in a member: "<key>::Send: failed [this=0x...]"; a class without
//                                                   an object key gets the ending only
//     QRTP_LEVEL_PLAIN("text")                      anywhere: "text"
//     QRTP_LEVEL_PLAIN(QRTP_KEY << "text")          "<key>::text"
//     QRTP_LEVEL_PLAIN("text" << QRTP_THIS)         "text [this=0x...]"
//     QRTP_LEVEL_EVERY(n, ...), QRTP_LEVEL_PLAIN_EVERY(n, ...)
//                                                   the 1st, (n + 1)th, (2n + 1)th ... time that any thread or object
//                                                   of the process comes by, counted whatever the mask

#include "base/object_key.h"
#include "util/trace.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qrtp {

inline constexpr const char* kTraceModule = "RTP";

/// The usual periods of throttled lines.
inline constexpr uint32_t kRtpTracePeriod = 500;
inline constexpr uint32_t kRtcpTracePeriod = 50;

/// Lets the first of every `period` occurrences pass. Thread-safe.
class CTraceThrottle {
public:
    bool Pass(uint32_t period)
    {
        uint32_t seen = m_count.load(std::memory_order_relaxed);
        uint32_t count = 0;
        do {
            count = seen >= period ? 1 : seen + 1;
        } while (!m_count.compare_exchange_weak(seen, count, std::memory_order_relaxed));
        return count == 1;
    }

private:
    std::atomic<uint32_t> m_count{0};
};

/// Writes an object's key and "::", or nothing for an object that has none.
struct TraceKey {
    const std::string* key;

    friend CCmTextFormator& operator<<(CCmTextFormator& text, TraceKey prefix)
    {
        return prefix.key != nullptr ? text << *prefix.key << "::" : text;
    }
};

template <class T>
TraceKey TraceKeyOf([[maybe_unused]] const T* object)
{
    if constexpr (requires { object->GetObjectKey(); })
        return {&object->GetObjectKey()};
    else
        return {nullptr};
}

/// The address that ends an object's lines: its own, or the one that it traces as.
template <class T>
const void* TraceAddressOf(const T* object)
{
    if constexpr (requires { object->GetTraceAddress(); })
        return object->GetTraceAddress();
    else
        return object;
}

} // namespace qrtp

#define QRTP_KEY ::qrtp::TraceKeyOf(this)
#define QRTP_THIS (::CCmTraceThis{::qrtp::TraceAddressOf(this)})

/// The general forms, for a level that is only known at run time.
#define QRTP_TRACE_PLAIN(level, ...) CM_TRACE(level, ::qrtp::kTraceModule, __VA_ARGS__)
#define QRTP_TRACE(level, ...) QRTP_TRACE_PLAIN(level, QRTP_KEY << __VA_ARGS__ << QRTP_THIS)

/// Runs `statement` the first of every `period` times.
#define QRTP_EVERY(period, statement)                                                                                  \
    do {                                                                                                               \
        static constinit ::qrtp::CTraceThrottle qrtpThrottle;                                                          \
        if (qrtpThrottle.Pass(period))                                                                                 \
            statement;                                                                                                 \
    } while (false)

#define QRTP_ERROR(...) QRTP_TRACE(kTraceError, __VA_ARGS__)
#define QRTP_ERROR_PLAIN(...) QRTP_TRACE_PLAIN(kTraceError, __VA_ARGS__)
#define QRTP_ERROR_EVERY(period, ...) QRTP_EVERY(period, QRTP_ERROR(__VA_ARGS__))
#define QRTP_ERROR_PLAIN_EVERY(period, ...) QRTP_EVERY(period, QRTP_ERROR_PLAIN(__VA_ARGS__))

#define QRTP_WARN(...) QRTP_TRACE(kTraceWarning, __VA_ARGS__)
#define QRTP_WARN_PLAIN(...) QRTP_TRACE_PLAIN(kTraceWarning, __VA_ARGS__)
#define QRTP_WARN_EVERY(period, ...) QRTP_EVERY(period, QRTP_WARN(__VA_ARGS__))
#define QRTP_WARN_PLAIN_EVERY(period, ...) QRTP_EVERY(period, QRTP_WARN_PLAIN(__VA_ARGS__))

#define QRTP_INFO(...) QRTP_TRACE(kTraceInfo, __VA_ARGS__)
#define QRTP_INFO_PLAIN(...) QRTP_TRACE_PLAIN(kTraceInfo, __VA_ARGS__)
#define QRTP_INFO_EVERY(period, ...) QRTP_EVERY(period, QRTP_INFO(__VA_ARGS__))
#define QRTP_INFO_PLAIN_EVERY(period, ...) QRTP_EVERY(period, QRTP_INFO_PLAIN(__VA_ARGS__))

#define QRTP_DETAIL(...) QRTP_TRACE(kTraceDetail, __VA_ARGS__)
#define QRTP_DETAIL_PLAIN(...) QRTP_TRACE_PLAIN(kTraceDetail, __VA_ARGS__)
#define QRTP_DETAIL_EVERY(period, ...) QRTP_EVERY(period, QRTP_DETAIL(__VA_ARGS__))
#define QRTP_DETAIL_PLAIN_EVERY(period, ...) QRTP_EVERY(period, QRTP_DETAIL_PLAIN(__VA_ARGS__))

#define QRTP_VERBOSE(...) QRTP_TRACE(kTraceVerbose, __VA_ARGS__)
#define QRTP_VERBOSE_PLAIN(...) QRTP_TRACE_PLAIN(kTraceVerbose, __VA_ARGS__)
#define QRTP_VERBOSE_EVERY(period, ...) QRTP_EVERY(period, QRTP_VERBOSE(__VA_ARGS__))
#define QRTP_VERBOSE_PLAIN_EVERY(period, ...) QRTP_EVERY(period, QRTP_VERBOSE_PLAIN(__VA_ARGS__))

/// The line of a failed assertion, for a site that has tested the condition itself.
#define QRTP_ASSERT_FAILED(conditionText) QRTP_ERROR_PLAIN("QRTP_ASSERT failed: " << (conditionText))

/// Traces a false condition and goes on. The condition is always evaluated.
#define QRTP_ASSERT(...)                                                                                               \
    do {                                                                                                               \
        if (!(__VA_ARGS__))                                                                                            \
            QRTP_ASSERT_FAILED(#__VA_ARGS__);                                                                          \
    } while (false)

/// The same, and then returns `result` from the calling function.
#define QRTP_ASSERT_RETURN(condition, result)                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            QRTP_ASSERT_FAILED(#condition);                                                                            \
            return result;                                                                                             \
        }                                                                                                              \
    } while (false)
