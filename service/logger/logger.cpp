// A first, minimal implementation: text form only, no colours. The full text
// and JSON forms replace it.
#include "service/logger/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace sms::logger {
namespace {

// Borrows the stream and does not close it, which suits stderr and stdout.
class FileSink : public Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  Status Write(std::string_view line) override {
    if (std::fwrite(line.data(), 1, line.size(), f_) != line.size()) return Error("short write");
    // Flushed after each line, so a line already written is not lost in the buffer if the process
    // dies.
    std::fflush(f_);
    return OkStatus();
  }

 private:
  FILE* f_;
};

struct State {
  // Atomic so that Enabled can test the level without taking the mutex.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::mutex mu;
  bool json = false;                   // guarded by mu
  std::shared_ptr<Sink> sink;          // guarded by mu
  std::string version;                 // set at start-up only
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kNames[i] : "unknown";
}

void SetLevel(int level) { S().level.store(level, std::memory_order_relaxed); }
int GetLevel() { return S().level.load(std::memory_order_relaxed); }
// Lower numbers are more severe, in the order of LevelName: at info (4), warning (3) passes and
// debug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= GetLevel(); }

void SetFormatter(std::string_view format) {
  std::lock_guard lock(S().mu);
  S().json = format == "json";
}

std::shared_ptr<Sink> StderrSink() {
  static auto sink = std::make_shared<FileSink>(stderr);
  return sink;
}
std::shared_ptr<Sink> StdoutSink() {
  static auto sink = std::make_shared<FileSink>(stdout);
  return sink;
}

// A null sink is allowed and makes Write fall back to standard error.
void SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(S().mu);
  S().sink = std::move(sink);
}

// Takes no lock, so it must run before other threads log.
void SetVersion(std::string version) { S().version = std::move(version); }

// Does not test the level; that is up to the caller.
void Write(Level level, std::string_view message, const Fields& fields) {
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string line = fmt::format("time=\"{}\" level={} msg=\"{}\"", stamp, LevelName(level), message);
  for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
  line += '\n';
  // Held through the sink's write so that lines from different threads do not mix. A sink must
  // therefore not log through this function: the mutex is not recursive.
  std::lock_guard lock(S().mu);
  auto sink = S().sink ? S().sink : StderrSink();
  Status st = sink->Write(line);
  // Reported straight to stderr, since logging it would need the lock held here.
  if (!st.ok()) std::fprintf(stderr, "Failed to write to log, %s\n", st.message().c_str());
}

Entry WithContext(const Context& ctx) {
  Fields f;
  // The version is set on every entry; the context's values are added only when present.
  f["version"] = S().version;
  if (!ctx.TraceID().empty()) f["trace_id"] = ctx.TraceID();
  if (!ctx.UserID().empty()) f["user_id"] = ctx.UserID();
  if (!ctx.Tag().empty()) f["tag"] = ctx.Tag();
  if (ctx.Stack()) f["stack"] = *ctx.Stack();
  return Entry(std::move(f));
}

}  // namespace sms::logger
