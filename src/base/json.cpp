/*
 * Reads JSON text into values, writes values as compact text, and fits values into typed record
 * fields. Parse checks the depth of the raw text, parses it, then turns its integers into doubles.
 * Marshal drives a writer that appends to one string and reports through a Status. The Decode
 * overloads report the same way, keeping the first mismatch while later fields are still read.
 * Walks over nested values use a heap stack, so depth costs memory and not call stack.
 */
#include "src/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "src/base/text.h"

namespace sms::json {
namespace {

// Integers read by the parser become doubles, as the reader promises. The
// walk keeps its own stack of containers still to visit.
void NumbersToDoubles(Value& root) {
  // The pointers stay valid because only scalars are replaced, in place; no container is resized
  // during the walk. Integers beyond 2^53 may round to a neighbouring double.
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case Value::value_t::number_integer:
        v = static_cast<double>(v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        v = static_cast<double>(v.get<std::uint64_t>());
        break;
      case Value::value_t::array:
      case Value::value_t::object:
        for (auto& item : v) pending.push_back(&item);
        break;
      default:
        break;
    }
  }
}

// The shortest digits that read back to `d`, written without an exponent
// (to_chars' fixed form would print every digit of a large integer instead).
std::string ShortestPlain(double d) {
  // Scientific form gives the shortest digits and an exponent to place the point by: 1234.5 is
  // "1.2345e+03", so digits 12345, exponent 3, point 4. stoi needs that exponent, so d has to be
  // finite.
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
    // 0.00015 is "1.5e-04": point is -3, so three zeros go between "0." and 15.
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

// Writes a value that is neither a list nor a map.
void AppendScalar(std::string& out, const Value& v, Status* err) {
  switch (v.type()) {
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
        // An error noted earlier stays. The "null" keeps the text going, but Marshal drops the
        // text once an error is set.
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
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

// One step of the writer: a value (with the lists and maps around it), a
// member's key, or punctuation.
struct WriteStep {
  // Exactly one of value, key and text is set; text 0 means no punctuation. depth counts the
  // containers around value and matters only for values.
  const Value* value = nullptr;
  const std::string* key = nullptr;
  char text = 0;
  int depth = 0;
};

// The writer keeps its own stack of steps, so that no depth of input makes
// it recurse; it refuses values nested deeper than kMaxDepth.
void AppendValue(std::string& out, const Value& root, Status* err) {
  std::vector<WriteStep> pending{{&root, nullptr, 0, 0}};
  while (!pending.empty()) {
    // Copied, not referenced: pop_back ends the element's life and the pushes below may move the
    // storage.
    const WriteStep step = pending.back();
    pending.pop_back();
    if (step.text != 0) {
      out += step.text;
      continue;
    }
    if (step.key != nullptr) {
      AppendQuoted(out, *step.key);
      out += ':';
      continue;
    }
    const Value& v = *step.value;
    if (!v.is_structured()) {
      AppendScalar(out, v, err);
      continue;
    }
    // The root has depth 0, so a container at depth 9999 is the 10000th level and passes, while
    // one at 10000 fails. This error replaces a number error noted before.
    if (step.depth >= kMaxDepth) {
      *err = DepthError();
      return;
    }
    const bool array = v.is_array();
    out += array ? '[' : '{';
    // The stack is last in, first out, so the closing bracket goes in first and the items from
    // last to first. For [1,2] the pushes are ] 2 , 1 and the pops write 1,2].
    pending.push_back({nullptr, nullptr, array ? ']' : '}', 0});
    if (array) {
      for (std::size_t i = v.size(); i-- > 0;) {
        pending.push_back({&v[i], nullptr, 0, step.depth + 1});
        if (i > 0) pending.push_back({nullptr, nullptr, ',', 0});
      }
      continue;
    }
    // std::map: ascending byte order; pushed last member first.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      // A member is pushed as value, key, comma, so it pops as comma, key, value; the first member
      // gets no comma. The key pointer refers into the document, which must stay unchanged
      // meanwhile.
      pending.push_back({&*it, nullptr, 0, step.depth + 1});
      pending.push_back({nullptr, &it.key(), 0, 0});
      if (std::next(it) != v.rend()) pending.push_back({nullptr, nullptr, ',', 0});
    }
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

  // The events return true so that the parser keeps going up to the error; parse_error returns
  // false to stop it there.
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
    // The longer clause is tried first because it contains the shorter form: removing only the
    // quoted token would leave a dangling "; last read:".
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

// The end of the string whose opening quote is at text[i]: the position of
// its closing quote, or text.size() when it has none.
std::size_t SkipString(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    // A backslash takes the next byte with it, so an escaped quote does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

}  // namespace

Error DepthError() {
  return Error("json: the value nests deeper than " + std::to_string(kMaxDepth) + " levels",
               ErrorKind::kInvalid);
}

// Counts brackets without matching their kinds; well-formedness is left to the parser. With limit
// 1, "[[1]]" returns true at the second bracket.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = SkipString(text, i);
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer must not push the count below zero, where it would hide a level opened
        // later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool DeeperThan(const Value& value, int limit) {
  std::vector<std::pair<const Value*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    // depth is the number of containers around v, so v itself is level depth + 1. With limit 1,
    // "[[]]" passes at the outer list and fails at the inner one.
    if (depth + 1 > limit) return true;
    for (const auto& item : *v) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

// Pairs each source node with the slot for its copy. The library's assignment only sees values
// without members, so it does not recurse.
Value Copy(const Value& source) {
  Value root;
  std::vector<std::pair<const Value*, Value*>> pending{{&source, &root}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      *to = Value::array();
      auto& items = to->get_ref<Value::array_t&>();
      items.resize(from->size());  // sized once: the addresses below stay valid
      for (std::size_t i = 0; i < items.size(); ++i) pending.emplace_back(&(*from)[i], &items[i]);
    } else if (from->is_object()) {
      *to = Value::object();
      // Members sit in std::map nodes, whose addresses survive later insertions, so the slot
      // pointers stay good.
      for (auto it = from->begin(); it != from->end(); ++it) pending.emplace_back(&*it, &(*to)[it.key()]);
    } else {
      *to = *from;
    }
  }
  return root;
}

Result<Value> Parse(std::string_view text) {
  // Checked on the raw text, so that a value that is too deep is never built.
  if (NestsDeeperThan(text)) return DepthError();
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

Result<Value> ParseObject(std::string_view text) {
  auto value = Parse(text);
  if (!value.ok()) return value.error();
  if (value->is_null()) return Value::object();
  if (value->is_object()) return value;
  Status mismatch;
  NoteMismatch(*value, std::string(), "object", &mismatch);
  return mismatch.error();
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
  // Zero is excluded because it is below 1e-6 yet must print as "0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string s = ToChars(d, std::chars_format::scientific);
    // "1e-07" is written "1e-7"; positive exponents keep their two digits.
    std::size_t n = s.size();
    // For "1e-07" n is 5, so s[1] is the e, s[2] the minus and s[3] the zero that is erased.
    // "1e-10" has a 1 there and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return ShortestPlain(d);
}

std::string FormatPlainNumber(double d) { return ShortestPlain(d); }

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  // i advances by one for ASCII or an invalid byte and by n for a decoded sequence, so a bad byte
  // does not swallow the text after it.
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
    std::size_t n = text::DecodeRune(s, i).second;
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

// The folded search runs in byte order: for "appKey", "APPKEY" wins over "AppKey". The pointer
// refers into object and lasts no longer than that member.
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

// A mismatch leaves out untouched and is only recorded, so the caller can go on with the next
// field.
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
// Parse delivers numbers as doubles, so they take the floating-point path; the integer branch
// serves values built in other ways.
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
  // The upper bound is a power of two, 2^63 for int64, which a double holds exactly; the type's
  // maximum would round up to it. Thus 9223372036854775807, read as 2^63, is refused.
  const double beyond = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  if (std::trunc(d) != d || d < lowest || d >= beyond) {
    if (!err->ok()) return;
    std::string where = path.empty() ? std::string() : " into field " + path;
    *err =
        Error("json: cannot unmarshal number " + FormatNumber(d) + where + " of type " + std::string(type));
    return;
  }
  // The range test has to come first, because casting a double outside the type's range is
  // undefined.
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
// Takes any kind, so there is no mismatch to note; null is stored rather than skipped. Copy keeps
// deep input from recursing.
void Decode(const Value& v, const std::string&, Value& out, Status*) { out = Copy(v); }

}  // namespace sms::json
