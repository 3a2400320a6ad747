#include "util/trace.h"

#include "assertion.h"

#include <algorithm>
#include <dlfcn.h>
#include <exception>
#include <string>
#include <string_view>

std::atomic<int32_t> cm_detail::traceMask{kTraceInfo};

namespace {

constexpr size_t kModuleNameBytes = 128;

std::atomic<CmTraceSink> traceSink{nullptr};
std::atomic<uint64_t> assertionCount{0};

/// The text is never freed, as threads may trace while the process exits.
const char* InitTraceModuleName()
{
    try {
        std::array<char, kModuleNameBytes> name{};
        static const auto& kept = *new std::string(GetCallerModuleName(name.data(), name.size()) ? name.data() : "");
        return kept.c_str();
    } catch (const std::exception&) {
        return "errModule";
    }
}

} // namespace

void set_external_trace_mask(int32_t mask)
{
    cm_detail::traceMask.store(mask, std::memory_order_relaxed);
}

void set_util_external_trace_sink(CmTraceSink sink)
{
    traceSink.store(sink, std::memory_order_release);
}

void util_adapter_trace(int32_t level, const char* module, const char* text, uint32_t length)
{
    const CmTraceSink sink = traceSink.load(std::memory_order_acquire);
    if (sink == nullptr || text == nullptr)
        return;

    std::array<char, kModuleNameBytes + sizeof("[] ") + kMaxTraceTextBytes> buffer{};
    CCmTextFormator line(buffer.data(), buffer.size() - 1);
    line << '[' << std::string_view(module != nullptr ? module : "").substr(0, kModuleNameBytes) << "] "
         << std::string_view(text, std::min<size_t>(length, kMaxTraceTextBytes));
    sink(static_cast<uint32_t>(level), buffer.data(), line.tell());
}

bool GetCallerModuleName(char* buffer, size_t size)
{
    Dl_info info{};
    if (buffer == nullptr || dladdr(&traceSink, &info) == 0 || info.dli_fname == nullptr)
        return false;
    const std::string_view path = info.dli_fname;
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.size() >= size)
        return false;
    buffer[name.copy(buffer, size)] = '\0';
    return true;
}

const char* GetTraceModuleName(const char* name)
{
    if (name != nullptr && *name != '\0')
        return name;
    static const char* const moduleName = InitTraceModuleName();
    return moduleName;
}

void cm_assertion_report()
{
    assertionCount.fetch_add(1, std::memory_order_relaxed);
}

uint64_t cm_assertion_count()
{
    return assertionCount.load(std::memory_order_relaxed);
}

void cm_detail::ReportAssertion(const char* unit, const char* condition, int line)
{
    CM_TRACE(kTraceError, GetTraceModuleName(), unit << ':' << line << " Assert failed: " << condition);
    cm_assertion_report();
}

CCmTraceLine::CCmTraceLine(int32_t level, const char* module)
    : m_level(level), m_module(module), m_buffer(), m_text(m_buffer.data(), m_buffer.size())
{}

CCmTraceLine::~CCmTraceLine()
{
    util_adapter_trace(m_level, m_module, m_buffer.data(), m_text.tell());
}

CCmTextFormator& operator<<(CCmTextFormator& text, CCmTraceThis suffix)
{
    return text << " [this=" << suffix.object << ']';
}

CCmT120FuncTracer::CCmT120FuncTracer(const char* module, const char* function) : m_module(module), m_function(function)
{
    Trace("Enter ");
}

CCmT120FuncTracer::~CCmT120FuncTracer()
{
    Trace("Leave ");
}

void CCmT120FuncTracer::Trace(const char* verb) const
{
    if (is_module_trace_enabled(kTraceInfo, m_module))
        CCmTraceLine(kTraceInfo, m_module).Text() << verb << m_function;
}
