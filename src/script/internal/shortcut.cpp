#include "src/script/internal/shortcut.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace sms::script::internal {
namespace {

// Words that are, or in some position may be, more than a name: keywords,
// literals, words reserved in strict code and contextual keywords. An
// evaluator decides these.
constexpr std::array<std::string_view, 50> kWords = {
    "await",      "break",     "case",     "catch",   "class",     "const",  "continue",   "debugger",
    "default",    "delete",    "do",       "else",    "enum",      "export", "extends",    "false",
    "finally",    "for",       "function", "if",      "import",    "in",     "instanceof", "new",
    "null",       "return",    "super",    "switch",  "this",      "throw",  "true",       "try",
    "typeof",     "var",       "void",     "while",   "with",      "yield",  "let",        "static",
    "implements", "interface", "package",  "private", "protected", "public", "async",      "of",
    "arguments",  "eval"};

bool IsAsciiNamePart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A CJK ideograph (U+3400-U+4DBF, U+4E00-U+9FFF) as three UTF-8 bytes at
// `at`: its length, or 0.
std::size_t IdeographAt(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
  const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
  const bool ideograph = (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
  return ideograph ? 3 : 0;
}

bool IsPlainName(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (std::size_t at = 0; at < text.size();) {
    if (IsAsciiNamePart(text[at])) {
      ++at;
    } else if (std::size_t length = IdeographAt(text, at)) {
      at += length;
    } else {
      return false;
    }
  }
  return std::find(kWords.begin(), kWords.end(), text) == kWords.end();
}

// {"key": with a key of plain characters: no escape, no quote, no line
// break (the two line separators included).
bool StartsWithJsonKey(std::string_view text) {
  if (!text.starts_with("{\"")) return false;
  for (std::size_t at = 2; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') return at + 1 < text.size() && text[at + 1] == ':';
    if (c == '\\' || c == '\n' || c == '\r') return false;
    if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") return false;
  }
  return false;
}

}  // namespace

std::optional<Error> AnswerWithoutRunning(std::string_view source, const GlobalNames& globals) {
  if (IsPlainName(source) && !globals.contains(std::string(source))) {
    return Error(fmt::format("ReferenceError: {} is not defined (line 1)", source));
  }
  if (StartsWithJsonKey(source)) return Error("SyntaxError: Unexpected token ':' (line 1)");
  return std::nullopt;
}

}  // namespace sms::script::internal
