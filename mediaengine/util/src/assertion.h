#pragma once

namespace cm_detail {

/// Traces "<unit>:<line> Assert failed: <condition>" and calls cm_assertion_report.
void ReportAssertion(const char* unit, const char* condition, int line = __builtin_LINE());

} // namespace cm_detail
