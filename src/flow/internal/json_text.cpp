/*
 * Steps over JSON values in raw text by index, without building a tree, and decodes quoted
 * strings. SkipValue picks a skipper by the value's first byte, and each skipper gives back the
 * index just past the value or kMalformed, so a caller can cut the value out or read on from
 * there. Inside a container only strings and bracket depth are looked at, so success there does
 * not prove that the contents are well formed.
 */
#include "src/flow/internal/json_text.h"

#include <cstdint>

#include "src/base/text.h"

namespace sms::flow::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Expects s[i] to be the opening quote. A backslash takes the next byte with it, so an escaped
// quote does not end the string: for "a\"b" at 0 the result is 6.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kMalformed;
}

// JSON's number grammar: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
std::size_t SkipNumber(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return kMalformed;
  // A leading zero is a whole integer part: for "012" the result is index 1, and a list reader
  // then finds "1" where it needs a comma or bracket.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !IsDigit(s[i])) return kMalformed;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return kMalformed;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// Near the end of the text substr gives a shorter piece, which compares unequal, so a cut-off
// "tru" is malformed.
std::size_t SkipWord(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : kMalformed;
}

// Lists and objects: brackets counted, strings skipped whole.
std::size_t SkipContainer(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      if (i == kMalformed) return kMalformed;
      // SkipString went one past the closing quote; step back so that the loop's own increment
      // lands there and no bracket is missed.
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return kMalformed;
}

// Four hex digits at s[i..i+4), or -1.
long Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = IsDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Resolves the \u escape at s[i] == 'u'; returns the index after it.
std::size_t UnicodeEscape(std::string_view s, std::size_t i, std::string& out) {
  long high = Hex4(s, i + 1);
  if (high < 0) {
    text::AppendRune(out, kReplacement);
    return i + 1;
  }
  i += 5;
  if (high >= 0xD800 && high < 0xDC00) {
    long low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? Hex4(s, i + 2) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      text::AppendRune(out, 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xDC00));
      return i + 6;
    }
    text::AppendRune(out, kReplacement);
    return i;
  }
  text::AppendRune(out, (high >= 0xDC00 && high < 0xE000) ? kReplacement : static_cast<std::uint32_t>(high));
  return i;
}

}  // namespace

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kMalformed;
  switch (s[i]) {
    case '"':
      return SkipString(s, i);
    case '{':
    case '[':
      return SkipContainer(s, i);
    case 't':
      return SkipWord(s, i, "true");
    case 'f':
      return SkipWord(s, i, "false");
    case 'n':
      return SkipWord(s, i, "null");
    default:
      return SkipNumber(s, i);
  }
}

// Judges by the first byte alone and reads s[i] unchecked, so `i` must lie inside the text; run
// SkipValue first.
JsonKind KindAt(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
      return JsonKind::kString;
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case 't':
      return JsonKind::kTrue;
    case 'f':
      return JsonKind::kFalse;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

std::string Unquote(std::string_view quoted) {
  std::string_view s = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char e = s[i + 1];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        // UnicodeEscape already returns the next index to read, so the two-byte step below must be
        // bypassed.
        i = UnicodeEscape(s, i + 1, out);
        continue;
      default:
        out += e;
        break;  // \" \\ \/ and anything else: the character itself
    }
    i += 2;
  }
  return out;
}

}  // namespace sms::flow::internal
