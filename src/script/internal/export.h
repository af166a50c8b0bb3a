// Turns a script's completion value into JSON.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "src/base/json.h"

namespace sms::script::internal {

// Exports one value: undefined, null and symbols become null; booleans and
// strings stay what they are; a number that is integral and at most 2^53 in
// size becomes an integer, any other number a double; an array becomes a list
// (holes are null) and any other object a map of its own enumerable string
// keys, converted in the same way.
//
// The walk may run script code (getters, proxies) and stops when `stop` is
// set. It refuses values that contain themselves, nest deeper than
// kMaxDepth, hold more than kMaxNodes values or would take more than
// kMaxBytes as JSON text (each string's bytes, eight for a number, one for
// every other value, a key's bytes plus three; a value reached twice counts
// twice, as it is exported twice).
//
// Not shared: one Exporter serves one evaluation on the thread running it.
class Exporter {
 public:
  static constexpr int kMaxDepth = 512;
  static constexpr std::size_t kMaxNodes = 4'000'000;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  Exporter(v8::Isolate* isolate, v8::Local<v8::Context> context, const std::atomic<bool>& stop)
      : isolate_(isolate), context_(context), stop_(stop) {}

  // False when the value cannot be exported: error() holds the reason, or is
  // empty when a script exception or a stop interrupted the walk.
  bool Export(v8::Local<v8::Value> value, json::Value& out);
  const std::string& error() const { return error_; }

 private:
  bool ExportObject(v8::Local<v8::Object> object, json::Value& out);
  bool ExportArray(v8::Local<v8::Array> array, json::Value& out);
  bool ExportProperties(v8::Local<v8::Object> object, json::Value& out);
  bool Count();
  bool Spend(std::size_t bytes);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  const std::atomic<bool>& stop_;
  std::vector<v8::Local<v8::Object>> path_;  // objects being exported, outermost first
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  std::string error_;
};

// A V8 string as UTF-8; lone surrogates become U+FFFD.
std::string Utf8(v8::Isolate* isolate, v8::Local<v8::String> text);

}  // namespace sms::script::internal
