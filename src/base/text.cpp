/*
 * Turns strings and JSON values into readable text for messages. Quote walks its input one UTF-8
 * sequence at a time through DecodeRune and escapes what would not print plainly; AppendRune does
 * the reverse of DecodeRune. StructText starts an empty string that AppendStruct fills by
 * recursion, with NumberText formatting the doubles. None of the functions keeps state between
 * calls.
 */
#include "src/base/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace sms::text {
namespace {

// The shortest digits that read back the same number: an exponent form
// ("1e-05", "1.5e+06") below 1e-4 and from 1e6, plain digits between.
std::string NumberText(double number) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  // For 1500000 the text is 1.5e+06, and atoi reads +06 as 6. Infinity and NaN have no e and count
  // as exponent 0. atoi needs a terminating zero, which the view lacks, hence the copy.
  const int exponent = e == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  // Overwrites buf, which text still views, so text must not be read after this.
  auto fixed = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// Recurses once per nesting level and appends to the one shared string. {"a":[1,"x"],"b":null}
// becomes map[a:[1 x] b:<nil>]; strings get no quotes, so the text 3 and the number 3 look the
// same.
void AppendStruct(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {  // keys in ascending order
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendStruct(out, item);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        AppendStruct(out, value[i]);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::number_float:
      out += NumberText(value.get<double>());
      return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      out += value.dump();
      return;
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The search resumes behind the match in the source, so inserted text is not searched again:
  // replacing aa by b in aaa gives ba.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start);
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0
// for an invalid sequence.
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte's high bits give the length; a continuation byte or one from 0xF8 up gives 0.
  // For E4 B8 AD n is 3, the lead contributes 4, and the loop below shifts in 0x38 and 0x2D to
  // reach U+4E2D.
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) return {0, 0};
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: the least code point that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, n};
}

void AppendRune(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = DecodeRune(text, i);
    if (n == 0) {
      // Escapes one byte and moves on by one, so a valid sequence starting at the next byte is
      // still recognised.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    std::string_view raw = text.substr(i, n);
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // Four hex digits are enough, as every code point listed is below 0x10000.
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += raw;
    }
  }
  return out + "\"";
}

std::string StructText(const json::Value& value) {
  std::string out;
  AppendStruct(out, value);
  return out;
}

}  // namespace sms::text
