// Pieces of the text exposition format: name rules, escaping and numbers.
//
// Thread safety: stateless functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sms::metrics::internal {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved by Prometheus).
bool IsLabelName(std::string_view name);

// A sample value or bound as Prometheus parses it: "+Inf", "-Inf", "NaN",
// integral values without exponent or fraction ("3", "-2"), others in the
// shortest form that reads back to the same double ("0.25", "1e-09").
std::string FormatNumber(double value);

// Appends `value` with backslash, double quote and newline escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// Appends `help` with backslash and newline escaped.
void AppendHelp(std::string& out, std::string_view help);

}  // namespace sms::metrics::internal
