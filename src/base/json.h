// The shared JSON reader and writer.
//
// Values are nlohmann::json documents. The reader turns every number into a
// double, as the platform's other services do; the writer produces compact
// text with object keys in ascending byte order and <, > and & escaped, so
// that the same value always gives the same bytes.
//
// Records are read by JSON member names without regard to case, through
// `FieldReader` (see DecodeFields below). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/base/error.h"

namespace sms::json {

using Value = nlohmann::json;

// The deepest nesting of lists and maps that any reader or walker of outside
// data accepts; a value nested deeper is refused with DepthError, so that no
// walk recurses without bound.
inline constexpr int kMaxDepth = 10'000;

// "json: the value nests deeper than 10000 levels"
Error DepthError();

// Whether the JSON text opens more than `limit` lists and maps inside each
// other (brackets inside strings do not count). Linear, no recursion.
bool NestsDeeperThan(std::string_view text, int limit = kMaxDepth);

// Whether `value` nests lists and maps more than `limit` levels deep (a
// scalar is 0 levels, "[]" one). Walks with its own stack, no recursion.
bool DeeperThan(const Value& value, int limit = kMaxDepth);

// A deep copy made with a stack of its own. The library's copy (Value's copy
// constructor and assignment) recurses once per level; values from outside
// are copied with this instead.
Value Copy(const Value& value);

// Parses JSON text. Numbers become doubles. Errors carry the parser's reason;
// text nested deeper than kMaxDepth is refused with DepthError.
Result<Value> Parse(std::string_view text);

// Parses JSON text that must hold an object, as reading it into a map would:
// null reads as an empty object, any other kind fails with the mismatch
// error ("json: cannot unmarshal array of type object"). The members are the
// parsed ones, not copies.
Result<Value> ParseObject(std::string_view text);

// Writes compact JSON. Fails for NaN or infinite numbers and, with
// DepthError, for a value nested deeper than kMaxDepth.
Result<std::string> Marshal(const Value& value);

// A number as the writer prints it: integers without a fraction, the shortest
// text that reads back to the same double, an exponent only below 1e-6 or
// from 1e21 on ("1e+21", "1e-7").
std::string FormatNumber(double number);

// The shortest decimal that reads back to the same double, never with an
// exponent ("1000000000000000000000", "0.0000001").
std::string FormatPlainNumber(double number);

// Writes `text` as a JSON string literal with the writer's escapes.
void AppendQuoted(std::string& out, std::string_view text);

// The member of `object` named `key`: an exact match first, otherwise the
// first member whose name equals `key` without regard to ASCII case.
const Value* FindFold(const Value& object, std::string_view key);

// Reads the members of one JSON object into a record's fields. The first type
// mismatch is kept as the error and reading goes on, so that the fields that
// fit are still filled; null and missing members leave a field as it was.
class FieldReader {
 public:
  FieldReader(const Value& object, std::string path, Status* first_error)
      : object_(object), path_(std::move(path)), first_error_(first_error) {}

  template <class T>
  FieldReader& Field(std::string_view key, T& out);

 private:
  const Value& object_;
  std::string path_;
  Status* first_error_;
};

// Decode overloads for the value kinds records use. A record type T provides
//   void DecodeFields(json::FieldReader& r, T& record);
// found by argument-dependent lookup.
void Decode(const Value& v, const std::string& path, std::string& out, Status* err);
void Decode(const Value& v, const std::string& path, bool& out, Status* err);
void Decode(const Value& v, const std::string& path, double& out, Status* err);
void Decode(const Value& v, const std::string& path, std::int64_t& out, Status* err);
void Decode(const Value& v, const std::string& path, std::uint64_t& out, Status* err);
void Decode(const Value& v, const std::string& path, int& out, Status* err);
void Decode(const Value& v, const std::string& path, Value& out, Status* err);

// Records a type mismatch unless an earlier one is kept.
void NoteMismatch(const Value& v, const std::string& path, std::string_view type, Status* err);

// Declared before their definitions so that each can name the others
// (a list of records, an optional map, ...) whatever the order below.
template <class T>
void Decode(const Value& v, const std::string& path, std::vector<T>& out, Status* err);
template <class T>
void Decode(const Value& v, const std::string& path, std::optional<T>& out, Status* err);
template <class T>
void Decode(const Value& v, const std::string& path, std::map<std::string, T>& out, Status* err);
template <class T>
requires std::is_class_v<T> && requires(FieldReader& r, T& t) { DecodeFields(r, t); }
void Decode(const Value& v, const std::string& path, T& out, Status* err);

template <class T>
void Decode(const Value& v, const std::string& path, std::vector<T>& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_array()) return NoteMismatch(v, path, "list", err);
  out.clear();
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) Decode(v[i], path, out[i], err);
}

template <class T>
void Decode(const Value& v, const std::string& path, std::optional<T>& out, Status* err) {
  if (v.is_null()) return;
  T item{};
  if (out) item = *out;
  Decode(v, path, item, err);
  out = std::move(item);
}

template <class T>
void Decode(const Value& v, const std::string& path, std::map<std::string, T>& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_object()) return NoteMismatch(v, path, "object", err);
  for (const auto& [key, item] : v.items()) Decode(item, path + "." + key, out[key], err);
}

template <class T>
requires std::is_class_v<T> && requires(FieldReader& r, T& t) { DecodeFields(r, t); }
void Decode(const Value& v, const std::string& path, T& out, Status* err) {
  if (v.is_null()) return;
  if (!v.is_object()) return NoteMismatch(v, path, "object", err);
  FieldReader reader(v, path, err);
  DecodeFields(reader, out);
}

template <class T>
FieldReader& FieldReader::Field(std::string_view key, T& out) {
  if (const Value* member = FindFold(object_, key)) {
    std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    Decode(*member, path, out, first_error_);
  }
  return *this;
}

// Reads a value into a record; the first type mismatch is the error
// ("json: cannot unmarshal string into field sms.appKey of type string").
template <class T>
Status DecodeValue(const Value& value, T& out) {
  Status err;
  Decode(value, std::string(), out, &err);
  return err;
}

// Reads JSON text into a record.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto value = Parse(text);
  if (!value.ok()) return value.error();
  return DecodeValue(*value, out);
}

// Turns a generic value into a typed record by writing it as JSON and reading
// that text back. A null source counts as absent. "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: %s", "unable to unmarshal into dst: %s".
template <class T>
Status CopyByJson(T* dst, const Value* src) {
  if (dst == nullptr) return Error("dst cannot be nil");
  if (src == nullptr || src->is_null()) return Error("src cannot be nil");
  auto text = Marshal(*src);
  if (!text.ok()) return Error("unable to marshal src: " + text.error().message());
  Status st = Unmarshal(*text, *dst);
  if (!st.ok()) return Error("unable to unmarshal into dst: " + st.message());
  return st;
}

}  // namespace sms::json
