/*
 * Checks names and formats values with plain character ranges and std::to_chars, so the locale has
 * no influence. The Append functions add to the caller's string and share one escaping loop.
 */
#include "src/metrics/internal/text.h"

#include <charconv>
#include <cmath>

namespace sms::metrics::internal {
namespace {

bool IsLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Integral doubles below this print every digit; above it the shortest form
// (with an exponent) is both exact and shorter.
constexpr double kLargestPlainInteger = 1e15;

// A single pass over the input, so the backslashes it adds are not escaped again.
void AppendEscaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

bool IsMetricName(std::string_view name) {
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!IsLetterOrUnderscore(c) && !IsDigit(c) && c != ':') return false;
  }
  return true;
}

bool IsLabelName(std::string_view name) {
  if (name.empty() || IsDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!IsLetterOrUnderscore(c) && !IsDigit(c)) return false;
  }
  return true;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return "0";  // also -0
  // The longest shortest-form double takes 24 characters, so the conversions below fit and their
  // error code is not checked.
  char buffer[32];
  std::to_chars_result end;
  // Without this branch 100000 would print as "1e+05". The size limit also keeps the cast within
  // the range of long long.
  if (value == std::trunc(value) && std::fabs(value) < kLargestPlainInteger) {
    end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
  } else {
    end = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  return std::string(buffer, end.ptr);
}

void AppendLabelValue(std::string& out, std::string_view value) { AppendEscaped(out, value, true); }

void AppendHelp(std::string& out, std::string_view help) { AppendEscaped(out, help, false); }

}  // namespace sms::metrics::internal
