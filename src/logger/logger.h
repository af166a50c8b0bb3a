// The process-wide structured logger.
//
// Lines are written at one of seven levels (0 panic .. 6 trace) when the level
// number is at most the configured one. Two forms: text (key=value pairs,
// "time", "level", "msg", then the fields in name order) and JSON (one object
// per line, members in name order). Lines made through WithContext carry
// "version" and the context's "tag", "trace_id", "user_id" and "stack".
//
// Thread safety: every function may be called from any thread. Writing a line
// is serialised, so lines never interleave; the level and the form are atomic.
// SetOutput() and SetVersion() are meant for start-up but are safe at any time.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/context.h"
#include "src/base/error.h"

namespace sms::logger {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// A destination for finished lines (each ends with "\n"). Write is called under
// the logger's lock; an error is reported as "Failed to write to log, " followed by the error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Settings that NewLogger applies; the initial ones are level info, text form,
// standard error.
void SetLevel(int level);
int GetLevel();
bool Enabled(Level level);
void SetFormatter(std::string_view format);  // "json" or anything else for text
void SetOutput(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();
// The current destination and form (for start-up checks and tests).
std::shared_ptr<Sink> Output();
bool IsJSONFormat();

// The process-wide version value written as "version" by WithContext.
void SetVersion(std::string version);

using Fields = std::map<std::string, std::string>;

// Writes one line (already formatted message) with the given fields.
void Write(Level level, std::string_view message, const Fields& fields);

// One finished line, ending in "\n", in the JSON form (members "level",
// "msg", "time" and the fields, in name order) or the text form
// (time="..." level=... msg="..." then the fields in name order). The time is
// RFC 3339 in the local zone.
std::string FormatLine(bool json, Level level, std::string_view message, const Fields& fields,
                       std::chrono::system_clock::time_point when);

// A log entry: the fields its lines carry, given outright or gathered from a
// context when a line is written, so that an entry whose lines are all below
// the level costs no more than a copy of the context.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(level)) return;
    Emit(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kError, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kWarning, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kInfo, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kDebug, f, std::forward<Args>(a)...);
  }

 private:
  friend Entry WithContext(const Context& ctx);
  struct FromContext {};
  Entry(FromContext, Context context) : context_(std::move(context)) {}

  void Emit(Level level, std::string_view message) const;

  std::optional<Context> context_;
  Fields fields_;
};

// An entry carrying "version" and the context's tag, trace id, user id, stack.
Entry WithContext(const Context& ctx);

// The context values that WithContext writes.
inline Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithTag(std::move(tag)); }
inline std::string FromTagContext(const Context& ctx) { return ctx.Tag(); }
inline std::string FromTraceIDContext(const Context& ctx) { return ctx.TraceID(); }
inline std::string FromUserIDContext(const Context& ctx) { return ctx.UserID(); }
inline std::optional<std::string> FromStackContext(const Context& ctx) { return ctx.Stack(); }

// Plain level functions: a line with no fields.
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) {
  Entry({}).Errorf(f, std::forward<Args>(a)...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) {
  Entry({}).Warnf(f, std::forward<Args>(a)...);
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) {
  Entry({}).Infof(f, std::forward<Args>(a)...);
}
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... a) {
  Entry({}).Debugf(f, std::forward<Args>(a)...);
}

}  // namespace sms::logger
