// The process-wide structured logger: level filtering, the text and JSON line
// forms, and the serialised write to the current destination.
#include "src/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "src/base/json.h"
#include "src/base/mutex.h"
#include "src/base/text.h"

namespace sms::logger {
namespace {

// Writes to a standard stream; the logger's lock serialises the calls.
class StreamSink : public Sink {
 public:
  // The stream is borrowed: the sink never closes it, so it must stay open as long as the sink is
  // used.
  explicit StreamSink(FILE* stream) : stream_(stream) {}
  Status Write(std::string_view line) override {
    // With an item size of 1, fwrite returns the bytes written, so any smaller number means a cut
    // line.
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size())
      return Error("short write", ErrorKind::kIO);
    std::fflush(stream_);
    return OkStatus();
  }

 private:
  FILE* stream_;
};

// The level and the format are atomics, so reading them takes no lock; the sink and the version
// are objects that cannot be read while being replaced, so they need mu.
struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  Mutex mu;                                       // serialises lines
  std::shared_ptr<Sink> sink SMS_GUARDED_BY(mu);  // null means standard error
  std::string version SMS_GUARDED_BY(mu);
};

State& S() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

// RFC 3339 with the local offset, "Z" when the offset is zero.
std::string Rfc3339(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
  // gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset / 60 % 60);
}

// Text-form values are quoted unless made only of letters, digits and -._/@^+.
bool NeedsQuoting(std::string_view text) {
  // An empty value passes the loop and is written bare, as in "key=". Bytes of non-ASCII text are
  // not plain, so they cause quoting.
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Only the value is quoted; the key is written as it stands.
void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += NeedsQuoting(value) ? text::Quote(value) : std::string(value);
}

// The fields are appended after the built-in pairs without a check for equal names, so a field
// called "level" appears as a second pair. An empty message leaves out "msg".
std::string TextLine(Level level, std::string_view message, const Fields& fields,
                     std::chrono::system_clock::time_point when) {
  std::string line;
  AppendPair(line, "time", Rfc3339(when));
  AppendPair(line, "level", LevelName(level));
  if (!message.empty()) AppendPair(line, "msg", message);
  for (const auto& [key, value] : fields) AppendPair(line, key, value);
  return line + '\n';
}

std::string JsonLine(Level level, std::string_view message, const Fields& fields,
                     std::chrono::system_clock::time_point when) {
  // The copy is filled with the built-in members last, so they replace fields of the same name.
  // Unlike the text form, "msg" is present even when empty.
  Fields members = fields;
  members["level"] = LevelName(level);
  members["msg"] = message;
  members["time"] = Rfc3339(when);
  std::string line = "{";
  for (const auto& [key, value] : members) {
    // A length above 1 means a member already follows the opening brace.
    if (line.size() > 1) line += ',';
    json::AppendQuoted(line, key);
    line += ':';
    json::AppendQuoted(line, value);
  }
  return line + "}\n";
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  int i = static_cast<int>(level);
  // SetLevel takes any int, and a Level may be cast from one, so the index is checked: 0 gives
  // "panic", 6 gives "trace" and 7 gives "unknown". The table must stay in the order of the enum's
  // values.
  return (i >= 0 && i <= 6) ? kNames[i] : "unknown";
}

void SetLevel(int level) { S().level.store(level, std::memory_order_relaxed); }
int GetLevel() { return S().level.load(std::memory_order_relaxed); }
// Lower numbers are more severe: with the level at 4 (info), warning (3) passes and debug (5) does
// not.
bool Enabled(Level level) { return static_cast<int>(level) <= GetLevel(); }

// Anything other than exactly "json" selects the text form.
void SetFormatter(std::string_view format) { S().json.store(format == "json", std::memory_order_relaxed); }
bool IsJSONFormat() { return S().json.load(std::memory_order_relaxed); }

// The pointer is allocated once and never freed, so threads that log during exit still find the
// sink.
std::shared_ptr<Sink> StderrSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StreamSink>(stderr));
  return *sink;
}
std::shared_ptr<Sink> StdoutSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StreamSink>(stdout));
  return *sink;
}

// Taking the lock waits for a line being written, so no line is split between two sinks. A null
// sink returns the output to standard error.
void SetOutput(std::shared_ptr<Sink> sink) {
  State& s = S();
  MutexLock lock(s.mu);
  s.sink = std::move(sink);
}

std::shared_ptr<Sink> Output() {
  State& s = S();
  MutexLock lock(s.mu);
  return s.sink ? s.sink : StderrSink();
}

void SetVersion(std::string version) {
  State& s = S();
  MutexLock lock(s.mu);
  s.version = std::move(version);
}

std::string FormatLine(bool json, Level level, std::string_view message, const Fields& fields,
                       std::chrono::system_clock::time_point when) {
  return json ? JsonLine(level, message, fields, when) : TextLine(level, message, fields, when);
}

// The line is built before the lock is taken, so threads wait only for the write itself. The level
// is not checked here.
void Write(Level level, std::string_view message, const Fields& fields) {
  std::string line = FormatLine(IsJSONFormat(), level, message, fields, std::chrono::system_clock::now());
  State& s = S();
  MutexLock lock(s.mu);
  // The conditional yields a copy of the pointer, and the reference extends its life, so the sink
  // is held until the write is done.
  const auto& sink = s.sink ? s.sink : StderrSink();
  if (Status st = sink->Write(line); !st.ok()) {
    // Goes straight to standard error: logging it through Write would need mu, which is held here.
    std::fprintf(stderr, "Failed to write to log, %s\n", st.message().c_str());
  }
}

namespace {

Fields ContextFields(const Context& ctx) {
  Fields fields;
  {
    State& s = S();
    MutexLock lock(s.mu);
    // Set even when empty, unlike the context's values below, which are left out when they are
    // empty.
    fields["version"] = s.version;
  }
  if (!ctx.TraceID().empty()) fields["trace_id"] = ctx.TraceID();
  if (!ctx.UserID().empty()) fields["user_id"] = ctx.UserID();
  if (!ctx.Tag().empty()) fields["tag"] = ctx.Tag();
  if (ctx.Stack()) fields["stack"] = *ctx.Stack();
  return fields;
}

}  // namespace

void Entry::Emit(Level level, std::string_view message) const {
  // Without a context the entry's own fields are written; with one, the fields come from the
  // context alone and are gathered at this moment.
  if (!context_) return Write(level, message, fields_);
  Write(level, message, ContextFields(*context_));
}

Entry WithContext(const Context& ctx) { return Entry(Entry::FromContext{}, ctx); }

}  // namespace sms::logger
