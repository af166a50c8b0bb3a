#include "src/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace sms::json {
namespace {

// Integers read by the parser become doubles, as the reader promises.
void NumbersToDoubles(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      v = static_cast<double>(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      v = static_cast<double>(v.get<std::uint64_t>());
      break;
    case Value::value_t::array:
    case Value::value_t::object:
      for (auto& item : v) NumbersToDoubles(item);
      break;
    default:
      break;
  }
}

// The shortest digits that read back to `d`, written without an exponent
// (to_chars' fixed form would print every digit of a large integer instead).
std::string ShortestPlain(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string sign, digits;
  for (char c : mantissa) {
    if (c == '-')
      sign = "-";
    else if (c != '.')
      digits += c;
  }
  // digits = d1 d2 ... dn with the decimal point after d1, times 10^exponent.
  int point = 1 + exponent;  // position of the decimal point within digits
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string ToChars(double d, std::chars_format format) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return n;
}

void AppendValue(std::string& out, const Value& v, Status* err);

void AppendObject(std::string& out, const Value& v, Status* err) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : v.items()) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, key);
    out += ':';
    AppendValue(out, item, err);
  }
  out += '}';
}

void AppendArray(std::string& out, const Value& v, Status* err) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    AppendValue(out, v[i], err);
  }
  out += ']';
}

void AppendValue(std::string& out, const Value& v, Status* err) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        const char* name = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        if (err->ok()) *err = Error(std::string("json: unsupported value: ") + name);
        out += "null";
        break;
      }
      out += FormatNumber(d);
      break;
    }
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      out += "null";
      break;
    case Value::value_t::array:
      AppendArray(out, v, err);
      break;
    case Value::value_t::object:
      AppendObject(out, v, err);
      break;
  }
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Keeps the parser's first error, with the text it quotes from the input (the
// last token read) left out: records may hold secrets, and a record cut off
// inside one would otherwise carry it into logs and job failures.
struct ReasonCatcher : nlohmann::json_sax<Value> {
  std::string reason;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& e) override {
    reason = WithoutQuote(e.what(), last_token);
    return false;
  }

  // "...; last read: '<token>'" loses the clause; "... parsing '<token>'"
  // loses the quoted token.
  static std::string WithoutQuote(std::string message, const std::string& token) {
    const std::string quoted = "'" + token + "'";
    const std::string clause = "; last read: " + quoted;
    if (auto at = message.find(clause); at != std::string::npos) return message.erase(at, clause.size());
    if (auto at = message.find(" " + quoted); at != std::string::npos)
      return message.erase(at, quoted.size() + 1);
    return message;
  }
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value v = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again to obtain the parser's reason, without the input it quotes.
    ReasonCatcher catcher;
    Value::sax_parse(text, &catcher, nlohmann::detail::input_format_t::json, /*strict=*/true);
    return Error(catcher.reason.empty() ? std::string("invalid JSON") : catcher.reason);
  }
  NumbersToDoubles(v);
  return v;
}

Result<std::string> Marshal(const Value& value) {
  std::string out;
  Status err;
  AppendValue(out, value, &err);
  if (!err.ok()) return err.error();
  return out;
}

std::string FormatNumber(double d) {
  double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string s = ToChars(d, std::chars_format::scientific);
    // "1e-07" is written "1e-7"; positive exponents keep their two digits.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return ShortestPlain(d);
}

std::string FormatPlainNumber(double d) { return ShortestPlain(d); }

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 byte
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";  // line and paragraph separators break JavaScript parsers
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

const Value* FindFold(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

void NoteMismatch(const Value& v, const std::string& path, std::string_view type, Status* err) {
  if (!err->ok()) return;
  std::string where = path.empty() ? std::string() : " into field " + path;
  *err =
      Error("json: cannot unmarshal " + std::string(KindName(v)) + where + " of type " + std::string(type));
}

void Decode(const Value& v, const std::string& path, std::string& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_string()) return NoteMismatch(v, path, "string", err);
  out = v.get<std::string>();
}

void Decode(const Value& v, const std::string& path, bool& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return NoteMismatch(v, path, "bool", err);
  out = v.get<bool>();
}

void Decode(const Value& v, const std::string& path, double& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_number()) return NoteMismatch(v, path, "float64", err);
  out = v.get<double>();
}

namespace {
template <class Int>
void DecodeInteger(const Value& v, const std::string& path, Int& out, Status* err, std::string_view type) {
  if (v.is_null()) return;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.get<Int>();
    return;
  }
  if (!v.is_number_float()) return NoteMismatch(v, path, type, err);
  double d = v.get<double>();
  // Only whole numbers inside the type's range fit an integer field.
  const double lowest = static_cast<double>(std::numeric_limits<Int>::min());
  const double beyond = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  if (std::trunc(d) != d || d < lowest || d >= beyond) {
    if (!err->ok()) return;
    std::string where = path.empty() ? std::string() : " into field " + path;
    *err =
        Error("json: cannot unmarshal number " + FormatNumber(d) + where + " of type " + std::string(type));
    return;
  }
  out = static_cast<Int>(d);
}
}  // namespace

void Decode(const Value& v, const std::string& path, std::int64_t& out, Status* err) {
  DecodeInteger(v, path, out, err, "int64");
}
void Decode(const Value& v, const std::string& path, std::uint64_t& out, Status* err) {
  DecodeInteger(v, path, out, err, "uint64");
}
void Decode(const Value& v, const std::string& path, int& out, Status* err) {
  DecodeInteger(v, path, out, err, "int");
}
void Decode(const Value& v, const std::string&, Value& out, Status*) { out = v; }

}  // namespace sms::json
