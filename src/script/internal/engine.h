// One V8 isolate started from the libraries' snapshot, and the process-wide
// V8 start that all isolates share.
#pragma once

#include <v8.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/script/internal/allocator.h"
#include "src/script/internal/watchdog.h"

namespace sms::script::internal {

// Starts V8 once per process (platform, flags); the platform lives until the
// process ends. Thread-safe.
v8::Platform* StartV8();

// A startup snapshot whose default context has run moment.js and lodash, made
// once per process. Thread-safe. Every isolate of the process must start from
// it: V8 shares one read-only heap between isolates, and an isolate from V8's
// built-in snapshot (a snapshot creator included) crashes once isolates from
// this one exist.
Result<const v8::StartupData*> LibrarySnapshot();

// The kinds of context a script runs in, cheapest to make first: built-ins
// only, one library, both libraries.
enum class ContextKind : std::uint8_t { kBare, kMoment, kLodash, kLibraries };
inline constexpr std::size_t kContextKinds = 4;

struct IsolateDeleter {
  void operator()(v8::Isolate* isolate) const noexcept;
};
using IsolatePtr = std::unique_ptr<v8::Isolate, IsolateDeleter>;

struct EvaluationLimits {
  std::chrono::milliseconds timeout;
  std::size_t heap_limit_bytes;
  std::filesystem::path module_dir;
};

// Not shared: an engine is used by one thread at a time (the pool hands it
// out); evaluations take the isolate's Locker, so the thread may change
// between them.
class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Start(std::size_t heap_limit_bytes,
                                               std::size_t array_buffer_limit_bytes);
  ~Engine();

  // Runs `source` in a new context of this isolate and exports its value. A
  // text of literals and operators only (see IsLiteralsOnly) runs in one
  // context kept for such texts, unless `fresh_contexts_only`.
  Result<json::Value> Evaluate(std::string_view source, const EvaluationLimits& limits, Watchdog& watchdog);
  void set_fresh_contexts_only(bool on) { fresh_contexts_only_ = on; }

  // Makes the contexts an evaluation runs in ahead of time (built-ins only,
  // both libraries, and a one-library kind once a script has used it);
  // without them the evaluation makes its own.
  void PrepareContexts();

  // The names a fresh global scope binds (built-ins, the libraries' globals
  // and `require`); empty if they cannot be read.
  std::vector<std::string> GlobalNames();

  // False once the engine reached its heap limit: its heap may hold the
  // stopped script's garbage and it is not used again.
  bool reusable() const { return !heap_limit_hit_.load(); }

  // How the last Evaluate came to its answer: 0 (without running), kRanBare
  // or kRanWithLibraries (protocol.h's reply flags).
  // With kDecidedByText when the script's text alone decided its error.
  std::uint8_t last_path() const { return last_path_; }

 private:
  Engine() = default;
  static std::size_t OnNearHeapLimit(void* data, std::size_t current_limit, std::size_t initial_limit);
  Result<json::Value> RunInContext(v8::Local<v8::UnboundScript> script, const EvaluationLimits& limits,
                                   ContextKind kind);
  Result<json::Value> RunLiterals(v8::Local<v8::UnboundScript> script);
  Result<json::Value> RunIn(v8::Local<v8::Context> context, v8::Local<v8::UnboundScript> script,
                            const std::filesystem::path* module_dir);
  struct SpareContext {
    std::unique_ptr<v8::MicrotaskQueue> microtasks;
    v8::Global<v8::Context> context;
  };
  std::optional<SpareContext> MakeContext(ContextKind kind);
  bool GuardLibraryGlobals(v8::Local<v8::Context> context, ContextKind kind);
  static void OnLibraryGlobal(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
  static void OnLibraryGlobalSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                                 const v8::PropertyCallbackInfo<void>& info);
  std::optional<Result<json::Value>> CompileOrAnswer(std::string_view source,
                                                     v8::Local<v8::UnboundScript>* script);
  v8::Local<v8::Context> ScratchContext();
  Result<v8::Local<v8::UnboundScript>> Compile(v8::Local<v8::Context> context, std::string_view source,
                                               v8::TryCatch& try_catch);
  Result<json::Value> RunAndExport(v8::Local<v8::Context> context, v8::Local<v8::UnboundScript> script,
                                   v8::TryCatch& try_catch);
  std::string ExceptionText(v8::Local<v8::Context> context, v8::TryCatch& try_catch);

  // Member order matters: the isolate must go before its allocator.
  std::unique_ptr<BoundedAllocator> allocator_;
  IsolatePtr isolate_;
  v8::Global<v8::Context> scratch_;               // see ScratchContext; reset before the isolate goes
  std::unordered_set<std::string> global_names_;  // filled with scratch_
  // Unused contexts by kind (see PrepareContexts); reset before the isolate goes.
  std::optional<SpareContext> spares_[kContextKinds];
  // Kinds a spare is kept for: built-ins only and both libraries from the
  // start, a one-library kind once a script has used it.
  bool keeps_spare_[kContextKinds] = {true, false, false, true};
  // The context texts of literals only run in (see RunLiterals); reset before the isolate goes.
  std::optional<SpareContext> literals_;
  bool fresh_contexts_only_ = false;
  std::atomic<bool> heap_limit_hit_{false};
  std::atomic<bool> stopped_{false};  // either bound was reached (set by the watchdog or the heap callback)
  std::uint8_t last_path_ = 0;
  bool needs_libraries_ = false;  // the script reached a library global its context lacks
};

}  // namespace sms::script::internal
