#include "src/script/internal/literals.h"

#include <cstddef>

namespace sms::script::internal {
namespace {

bool IsStringQuote(char c) { return c == '\'' || c == '"'; }

// The end of the string literal opening at `open`, or npos when it does not
// close on its line.
std::size_t StringEnd(std::string_view source, std::size_t open) {
  const char quote = source[open];
  for (std::size_t i = open + 1; i < source.size(); ++i) {
    if (source[i] == '\\') {
      ++i;  // the escaped character, whatever it is
    } else if (source[i] == quote) {
      return i;
    } else if (source[i] == '\n' || source[i] == '\r') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool IsLiteralsOnly(std::string_view source) {
  constexpr std::string_view kAllowed = "0123456789+-*/%().,?:<>=!&|^~ \t\r\n";
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (IsStringQuote(source[i])) {
      i = StringEnd(source, i);
      if (i == std::string_view::npos) return false;
    } else if (kAllowed.find(source[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace sms::script::internal
