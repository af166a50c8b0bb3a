// Decoding of the generic tree into the typed record, with the loose
// conversions the configuration file allows: text to numbers and booleans,
// comma text to lists, numbers and booleans to text.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "src/base/text.h"
#include "src/config/internal/fields.h"
#include "src/config/internal/reader.h"

namespace sms::config::internal {
namespace {

// Gives the words used for source types in error messages. Both signed and unsigned integers reach
// the default case and read "int"; null would too, but the Decode methods return on null before
// they ask.
const char* KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      return "map";
    case json::Value::value_t::array:
      return "list";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::number_float:
      return "float";
    default:
      return "int";
  }
}

// Reads "12", "-3", "+7" and "0x1f" (any case of the prefix).
std::optional<long double> ParseIntegerText(std::string_view s) {
  bool negative = false;
  // The sign comes off before the prefix test, so "-0x10" loses its minus, then its "0x", and
  // yields -16.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) negative = s.front() == '-', s.remove_prefix(1);
  int base = 10;
  // Needs at least one character after the prefix. A bare "0x" stays decimal, stops at the 'x' and
  // is rejected below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole text must be used up: "12s" parses 12 but leaves the 's', so it counts as no number.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  long double value = static_cast<long double>(magnitude);
  return negative ? -value : value;
}

// Walks the field lists and the tree together, choosing a Decode overload by the field's type.
// Problems are gathered in `errors` and the walk goes on, so one run reports them together. In
// each overload null means "not set" and leaves the field as it was.
class Decoder {
 public:
  std::vector<std::string> errors;

  template <Section S>
  void DecodeSection(const json::Value& object, const std::string& path, S& section) {
    // The lookup runs from declared fields to the tree, so tree keys that match no field are
    // passed over silently. The unnamed kind has a default because plain fields are visited with
    // two arguments; it plays no part in decoding.
    VisitFields(section, [&](std::string_view name, auto& field, FieldKind = FieldKind::kPlain) {
      // Tree keys were lowered by Normalize, so the declared name has to be lowered the same way
      // to match. An absent key keeps the field's present value.
      auto member = object.find(Lower(name));
      if (member == object.end()) return;
      // The path keeps the declared spelling, such as "HTTP.Port", and serves error messages only.
      Decode(*member, path.empty() ? std::string(name) : path + "." + std::string(name), field);
    });
  }

  template <Section S>
  void Decode(const json::Value& v, const std::string& path, S& section) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail("'{}' expected a map, got '{}'", path, KindName(v));
    DecodeSection(v, path, section);
  }

  void Decode(const json::Value& v, const std::string& path, std::string& out) {
    if (v.is_null()) return;
    if (auto text = ScalarText(v)) {
      out = *text;
    } else {
      Fail("'{}' expected type 'string', got unconvertible type '{}'", path, KindName(v));
    }
  }

  void Decode(const json::Value& v, const std::string& path, bool& out) {
    if (v.is_null()) return;
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (v.is_number()) {
      out = v.get<double>() != 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Matching is exact, so "yes" or "tRUE" is an error and leaves `out` unchanged. Empty text
      // counts as false.
      static const std::vector<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
      static const std::vector<std::string> kFalse = {"", "0", "f", "F", "FALSE", "false", "False"};
      if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) {
        out = true;
      } else if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) {
        out = false;
      } else {
        Fail("cannot parse '{}' as bool: invalid syntax {}", path, text::Quote(s));
      }
    } else {
      Fail("'{}' expected type 'bool', got unconvertible type '{}'", path, KindName(v));
    }
  }

  template <class T>
  requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>)void Decode(const json::Value& v, const std::string& path, T& out) {
    if (v.is_null()) return;
    std::optional<long double> number;
    // is_number_integer() holds for unsigned values as well, so the unsigned case must come first;
    // a value above the int64 maximum would be misread by the signed branch.
    if (v.is_number_integer() && v.is_number_unsigned()) {
      number = static_cast<long double>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      number = static_cast<long double>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      number = static_cast<long double>(v.get<double>());
    } else if (v.is_boolean()) {
      number = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Empty text is taken as 0; other text must be a complete integer, so "1.5" fails here
      // although the number 1.5 gets as far as Store.
      number = s.empty() ? 0 : ParseIntegerText(s);
      if (!number)
        return Fail("cannot parse '{}' as {}: invalid syntax {}", path, TypeName<T>(), text::Quote(s));
    } else {
      return Fail("'{}' expected type '{}', got unconvertible type '{}'", path, TypeName<T>(), KindName(v));
    }
    Store(*number, path, out);
  }

  template <class T>
  void Decode(const json::Value& v, const std::string& path, std::optional<T>& out) {
    if (v.is_null()) return;
    // Decoding starts from a fresh T, not from what `out` already holds, so a former value is
    // replaced as a whole. `out` becomes engaged even when the inner Decode has recorded an error.
    T item{};
    Decode(v, path, item);
    out = std::move(item);
  }

  void Decode(const json::Value& v, const std::string& path, std::vector<std::string>& out) {
    if (v.is_null()) return;
    // A value in the tree replaces the default list and is not appended to it. This comes after
    // the null test, so null keeps the default.
    out.clear();
    if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The slot is added before its element is decoded, so a null element stays as an empty
        // string and later ones keep their positions. Paths look like "CORS.AllowOrigins[1]".
        Decode(v[i], fmt::format("{}[{}]", path, i), out.emplace_back());
      }
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Pieces are neither trimmed nor dropped: "a, b" gives "a" and " b", and "a," gives "a" and
      // "". Empty text skips the loop and gives an empty list.
      for (std::size_t start = 0; !s.empty();) {
        std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == s.npos ? s.npos : comma - start));
        if (comma == s.npos) break;
        start = comma + 1;
      }
    } else if (auto text = ScalarText(v)) {
      // A lone number or boolean becomes a list of one, so 5 gives {"5"}.
      out.push_back(*text);
    } else {
      Fail("'{}': source data must be a list, got '{}'", path, KindName(v));
    }
  }

 private:
  template <class... Args>
  void Fail(fmt::format_string<Args...> format, Args&&... args) {
    errors.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  // Text form of a scalar, shared by the string and list overloads. Booleans become "1" and "0",
  // not "true" and "false". Maps, lists and null give nullopt, which callers report as
  // unconvertible.
  static std::optional<std::string> ScalarText(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return json::FormatPlainNumber(v.get<double>());
    return std::nullopt;
  }

  template <class T>
  static const char* TypeName() {
    // Must precede the unsigned test, which uint16 would satisfy too.
    if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    if constexpr (std::is_unsigned_v<T>) return "uint";
    return "int";
  }

  template <class T>
  void Store(long double number, const std::string& path, T& out) {
    auto shown = [&] { return json::FormatPlainNumber(static_cast<double>(number)); };
    // Lets 30.0 through and stops 1.5. It also stops NaN, which differs from itself and would pass
    // both range comparisons below.
    if (std::truncl(number) != number) {
      return Fail("cannot parse '{}' as {}: {} is not a whole number", path, TypeName<T>(), shown());
    }
    // For a uint16 field, -1 and 70000 both end here, outside 0 to 65535. The test must precede
    // the cast, which is undefined for a floating value the target cannot hold.
    if (number < static_cast<long double>(std::numeric_limits<T>::min()) ||
        number > static_cast<long double>(std::numeric_limits<T>::max())) {
      return Fail("cannot parse '{}', {} overflows {}", path, shown(), TypeName<T>());
    }
    out = static_cast<T>(number);
  }
};

}  // namespace

Status DecodeTree(const json::Value& tree, Config& out) {
  Decoder decoder;
  // The empty path keeps a leading dot out of top-level names. A tree that is not a map changes
  // nothing and still returns success.
  if (tree.is_object()) decoder.DecodeSection(tree, "", out);
  if (decoder.errors.empty()) return OkStatus();
  // On failure `out` may already hold the fields that did decode, so the record should not be used
  // unless the status is OK. Two problems read "2 error(s) decoding: * first * second".
  std::string text = fmt::format("{} error(s) decoding:", decoder.errors.size());
  for (const auto& e : decoder.errors) text += " * " + e;
  return Error(text, ErrorKind::kInvalid);
}

}  // namespace sms::config::internal
