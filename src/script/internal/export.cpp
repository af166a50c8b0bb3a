/*
 * Walks a V8 value depth-first and builds the matching JSON tree. Export charges one value to the
 * running node and byte totals; an object or array passes through ExportObject, which checks depth
 * and cycles, and its members come back to Export. A false return unwinds the whole walk and can
 * leave `out` partly filled, so it must not be used then. The totals and error_ are not reset
 * between calls.
 */
#include "src/script/internal/export.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace sms::script::internal {
namespace {

constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

// The size test precedes the cast because converting a double outside the int64 range is
// undefined. 3.0 becomes the integer 3, -0.0 becomes 0, and 0.5 and 1e300 stay doubles.
json::Value Number(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafeInteger) {
    return json::Value(static_cast<std::int64_t>(d));
  }
  return json::Value(d);
}

}  // namespace

std::string Utf8(v8::Isolate* isolate, v8::Local<v8::String> text) {
  // The buffer has exactly the encoded length, so no terminator is asked for. A lone surrogate
  // counts as three bytes, the same as the U+FFFD that replaces it.
  std::string out(static_cast<std::size_t>(text->Utf8Length(isolate)), '\0');
  text->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

bool Exporter::Count() {
  if (stop_.load(std::memory_order_relaxed)) return false;
  if (++nodes_ > kMaxNodes) {
    error_ = "RangeError: the script's value is too large to export";
    return false;
  }
  return true;
}

bool Exporter::Spend(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > kMaxBytes) {
    error_ = "RangeError: the script's value is too large to export";
    return false;
  }
  return true;
}

bool Exporter::Export(v8::Local<v8::Value> value, json::Value& out) {
  // A string pays 1 here and its own bytes below, so "abc" costs 4 in all.
  if (!Count() || !Spend(value->IsNumber() || value->IsBigInt() ? 8 : 1)) return false;
  if (value->IsBoolean()) {
    out = value->IsTrue();
  } else if (value->IsNumber()) {
    out = Number(value.As<v8::Number>()->Value());
  } else if (value->IsString()) {
    // Measured before it is copied out of the engine.
    if (!Spend(static_cast<std::size_t>(value.As<v8::String>()->Utf8Length(isolate_)))) return false;
    out = Utf8(isolate_, value.As<v8::String>());
  } else if (value->IsBigInt()) {
    bool lossless = false;
    // `lossless` is false outside the int64 range: 2^63 takes the other branch, through its
    // decimal text to the nearest double.
    std::int64_t n = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) {
      out = n;
    } else {
      v8::Local<v8::String> digits;
      if (!value->ToString(context_).ToLocal(&digits)) return false;
      out = std::strtod(Utf8(isolate_, digits).c_str(), nullptr);
    }
  } else if (value->IsObject()) {
    return ExportObject(value.As<v8::Object>(), out);
  } else {
    out = nullptr;  // undefined, null and symbols
  }
  return true;
}

bool Exporter::ExportObject(v8::Local<v8::Object> object, json::Value& out) {
  if (path_.size() >= static_cast<std::size_t>(kMaxDepth)) {
    error_ = "RangeError: the script's value is nested too deeply to export";
    return false;
  }
  // Only the enclosing objects are compared, by identity, so an object that two siblings share is
  // exported twice and not taken for a cycle.
  for (const auto& outer : path_) {
    if (outer == object) {
      error_ = "TypeError: the script's value contains itself and cannot be exported";
      return false;
    }
  }
  path_.push_back(object);
  bool ok = object->IsArray() ? ExportArray(object.As<v8::Array>(), out) : ExportProperties(object, out);
  path_.pop_back();
  return ok;
}

bool Exporter::ExportArray(v8::Local<v8::Array> array, json::Value& out) {
  out = json::Value::array();
  const std::uint32_t length = array->Length();
  // Refuses a huge sparse array at once, before its holes are visited one by one.
  if (length > kMaxNodes) {
    error_ = "RangeError: the script's value is too large to export";
    return false;
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    v8::Local<v8::Value> element;
    if (!array->Get(context_, i).ToLocal(&element)) return false;
    json::Value item;
    if (!Export(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool Exporter::ExportProperties(v8::Local<v8::Object> object, json::Value& out) {
  out = json::Value::object();
  v8::Local<v8::Array> keys;
  auto filter = static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS);
  if (!object->GetOwnPropertyNames(context_, filter, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return false;
  }
  for (std::uint32_t i = 0; i < keys->Length(); ++i) {
    v8::Local<v8::Value> key, member;
    if (!keys->Get(context_, i).ToLocal(&key)) return false;
    // The key list was fixed before any getter ran; a property deleted since then reads as
    // undefined and is exported as null.
    if (!object->Get(context_, key).ToLocal(&member)) return false;
    v8::Local<v8::String> name;
    if (!key->ToString(context_).ToLocal(&name)) return false;
    if (!Spend(static_cast<std::size_t>(name->Utf8Length(isolate_)) + 3)) return false;
    json::Value item;
    if (!Export(member, item)) return false;
    out[Utf8(isolate_, name)] = std::move(item);
  }
  return true;
}

}  // namespace sms::script::internal
