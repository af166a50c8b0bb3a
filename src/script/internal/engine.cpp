#include "src/script/internal/engine.h"

#include <fmt/format.h>
#include <libplatform/libplatform.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "src/script/internal/export.h"
#include "src/script/internal/literals.h"
#include "src/script/internal/modules.h"
#include "src/script/internal/platform.h"
#include "src/script/internal/protocol.h"
#include "src/script/script.h"

#if defined(__SANITIZE_ADDRESS__)
// V8 keeps pointers to its malloc'd blocks inside its own mmap'd heap, which
// LeakSanitizer does not scan: every block V8 still uses would be reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnode.so\n"; }
#endif

namespace sms::script::internal {
namespace {

v8::Local<v8::String> Text(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

// A seed for V8's string hashes, drawn once for the process; never 0, which
// would make V8 draw one for each isolate.
std::uint64_t ProcessHashSeed() {
  std::random_device device;
  std::uint64_t seed = 0;
  while (seed == 0) seed = (std::uint64_t{device()} << 32) | device();
  return seed;
}

// Runs a library text in the snapshot's context; the error names the library.
Status RunLibrary(v8::Isolate* isolate, v8::Local<v8::Context> context, std::string_view name,
                  std::string_view text) {
  v8::TryCatch try_catch(isolate);
  v8::ScriptOrigin origin(isolate, Text(isolate, name));
  v8::Local<v8::Script> script;
  if (v8::Script::Compile(context, Text(isolate, text), &origin).ToLocal(&script) &&
      !script->Run(context).IsEmpty()) {
    return OkStatus();
  }
  std::string reason = "unknown error";
  if (try_catch.HasCaught()) reason = *v8::String::Utf8Value(isolate, try_catch.Exception());
  return Error(fmt::format("{} cannot be run: {}", name, reason));
}

// Common calls run once before the snapshot is taken, so that their functions
// are stored compiled instead of being compiled again in every context. Only
// calls that leave no observable state (no ids, no locale or setting change).
constexpr const char kMomentWarmUp[] = R"js(
(function () {
  var m = moment('2020-01-02T03:04:05');
  m.format(); m.format('YYYY-MM-DD'); m.format('YYYY-MM-DD HH:mm:ss'); m.valueOf(); m.unix();
  m.clone().add(1, 'days').subtract(1, 'hours').startOf('day').endOf('month').toISOString();
  moment().diff(m, 'days'); moment.utc(0).year();
})();
)js";
constexpr const char kLodashWarmUp[] = R"js(
(function () {
  _.sum([1, 2]); _.map([1], function (x) { return x; }); _.filter([1], Boolean); _.get({a: 1}, 'a');
  _.isEmpty({}); _.keys({a: 1}); _.join(['a'], ','); _.round(1.5, 1);
})();
)js";

// The globals the libraries' context has beyond the built-ins, in the order
// they were defined there (`require` is installed per evaluation, last).
constexpr std::string_view kLibraryGlobals[] = {"moment", "_", "require"};

constexpr std::string_view kMomentGlobal = "moment";
constexpr std::string_view kLodashGlobal = "_";

void SetPlaceholder(v8::Isolate* isolate, v8::Local<v8::Context> context, std::string_view name) {
  context->Global()->Set(context, Text(isolate, name), v8::Undefined(isolate)).Check();
}

// A context of the built-ins and the libraries `kind` holds, in the order the
// libraries' context defines them, with a placeholder where a library left
// out defines its global: properties keep their place in the global object's
// order when they are redefined, and V8 adds some built-ins
// (SharedArrayBuffer, Atomics) only when a context is made from the
// snapshot, after the libraries' globals.
Result<v8::Local<v8::Context>> NewSnapshotContext(v8::Isolate* isolate, ContextKind kind) {
  v8::EscapableHandleScope handles(isolate);
  v8::Local<v8::Context> context = v8::Context::New(isolate);
  v8::Context::Scope scope(context);
  struct Library {
    std::string_view global;
    bool held;
    std::pair<const char*, std::string_view> texts[2];
  };
  const Library libraries[] = {
      {kMomentGlobal,
       kind == ContextKind::kMoment || kind == ContextKind::kLibraries,
       {{"moment.js", Moment}, {"warm-up", kMomentWarmUp}}},
      {kLodashGlobal,
       kind == ContextKind::kLodash || kind == ContextKind::kLibraries,
       {{"lodash.min.js", Lodash}, {"warm-up", kLodashWarmUp}}},
  };
  for (const Library& library : libraries) {
    if (!library.held) {
      SetPlaceholder(isolate, context, library.global);
      continue;
    }
    for (auto [name, text] : library.texts) {
      if (Status st = RunLibrary(isolate, context, name, text); !st.ok()) return st.error();
    }
  }
  return handles.Escape(context);
}

// Where each kind is in the snapshot; the libraries' context is its default.
std::size_t SnapshotIndexOf(ContextKind kind) { return static_cast<std::size_t>(kind); }

// The globals a context of `kind` lacks: reaching one of them stops the
// script, which then runs again in the libraries' context. A context with a
// library gets `require` per evaluation, as the libraries' context does.
std::vector<std::string_view> GuardedGlobalsOf(ContextKind kind) {
  switch (kind) {
    case ContextKind::kBare:
      return {std::begin(kLibraryGlobals), std::end(kLibraryGlobals)};
    case ContextKind::kMoment:
      return {kLodashGlobal};
    case ContextKind::kLodash:
      return {kMomentGlobal};
    case ContextKind::kLibraries:
      break;
  }
  return {};
}

bool IsIdentifierPart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Code points a script may hold outside identifiers, strings and comments
// that are not ASCII: white space and the two line separators.
bool IsNonAsciiSpace(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The text itself when a script that compiles can only be one identifier:
// nothing but letters, digits, "_", "$" and non-ASCII code points other than
// spaces, not starting with a digit (a number) and not a word that compiles
// to something else. Empty otherwise.
std::string_view LoneIdentifier(std::string_view source) {
  constexpr std::string_view kWords[] = {"this", "true", "false", "null", "debugger"};
  if (source.empty() || (source[0] >= '0' && source[0] <= '9')) return {};
  for (std::size_t i = 0; i < source.size();) {
    auto byte = static_cast<unsigned char>(source[i]);
    if (byte < 0x80) {
      if (!IsIdentifierPart(source[i])) return {};
      ++i;
      continue;
    }
    // Multi-byte UTF-8: a script that compiled holds valid sequences only.
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (i + length > source.size()) return {};
    char32_t c = byte & (0x3F >> (length - 1));
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(source[i + k]) & 0x3F);
    if (IsNonAsciiSpace(c)) return {};
    i += length;
  }
  for (auto word : kWords) {
    if (source == word) return {};
  }
  return source;
}

bool NamesWord(std::string_view source, std::string_view name) {
  for (auto at = source.find(name); at != std::string_view::npos; at = source.find(name, at + 1)) {
    const bool starts = at == 0 || !IsIdentifierPart(source[at - 1]);
    const auto after = at + name.size();
    const bool ends = after == source.size() || !IsIdentifierPart(source[after]);
    if (starts && ends) return true;
  }
  return false;
}

// The context a text starts in, by the library globals it names as words of
// their own: such a script almost surely uses what it names. Only a
// shortcut: a script that reaches a global its context lacks some other way
// is stopped there and runs again with both libraries.
ContextKind StartingContextFor(std::string_view source) {
  const bool moment = NamesWord(source, kMomentGlobal);
  const bool lodash = NamesWord(source, kLodashGlobal);
  if (NamesWord(source, "require") || (moment && lodash)) return ContextKind::kLibraries;
  if (moment) return ContextKind::kMoment;
  if (lodash) return ContextKind::kLodash;
  return ContextKind::kBare;
}

}  // namespace

v8::Platform* StartV8() {
  static v8::Platform* const platform = [] {
    // WebAssembly is left out: configuration strings have no use for it, and
    // installing it costs every context about a twentieth of its start. Not
    // exposing it is not enough: while asm.js modules are validated, its
    // internals are still installed in every context (a twelfth of a context
    // with a library). Unvalidated, an asm.js module runs as the plain
    // JavaScript it is, with the same results.
    // Collections mark the heap at once rather than in steps between
    // evaluations: the heap is small and most of it is the contexts of
    // evaluations already done, so stepwise marking only added its own
    // upkeep (a tenth of an evaluator's time with a library, and a call with
    // a library took about 7 % longer).
    // The hash seed is drawn once for the process rather than for each
    // isolate: the snapshot is made in this process with the same seed, so
    // a context made from it needs none of its hash tables rebuilt (a tenth
    // of making a context with the libraries), while the seed stays one no
    // outside party can know.
    const std::string flags = fmt::format(
        "--no-expose-wasm --no-validate-asm --no-incremental-marking --single-threaded-gc --hash-seed={} "
        "--no-rehash-snapshot",
        ProcessHashSeed());
    v8::V8::SetFlagsFromString(flags.data(), flags.size());
    // Intentionally never freed: V8 cannot be started twice in a process.
    // V8 runs on the reusing platform; the message loop and the isolates'
    // shutdown are the default platform's within it.
    auto* reusing = new ReusingPlatform(v8::platform::NewDefaultPlatform(2));
    v8::V8::InitializePlatform(reusing);
    v8::V8::Initialize();
    return reusing->inner();
  }();
  return platform;
}

Result<const v8::StartupData*> LibrarySnapshot() {
  static const Result<const v8::StartupData*> snapshot = []() -> Result<const v8::StartupData*> {
    StartV8();
    v8::SnapshotCreator creator;
    v8::Isolate* isolate = creator.GetIsolate();
    {
      v8::HandleScope handles(isolate);
      // Contexts 0 to 2: the built-ins alone and with one library each, for
      // scripts that look at less than both (see Engine::Evaluate).
      for (ContextKind kind : {ContextKind::kBare, ContextKind::kMoment, ContextKind::kLodash}) {
        auto context = NewSnapshotContext(isolate, kind);
        if (!context.ok()) return context.error();
        if (creator.AddContext(*context) != SnapshotIndexOf(kind)) {
          return Error("the script libraries' snapshot cannot be made");
        }
      }
      auto context = NewSnapshotContext(isolate, ContextKind::kLibraries);
      if (!context.ok()) return context.error();
      creator.SetDefaultContext(*context);
    }
    // Intentionally never freed: every isolate of the process reads it.
    auto* blob = new v8::StartupData(creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep));
    if (blob->raw_size == 0) return Error("the script libraries' snapshot cannot be made");
    return static_cast<const v8::StartupData*>(blob);
  }();
  return snapshot;
}

void IsolateDeleter::operator()(v8::Isolate* isolate) const noexcept {
  v8::platform::NotifyIsolateShutdown(StartV8(), isolate);
  isolate->Dispose();
}

Engine::~Engine() {
  if (!isolate_) return;
  v8::Locker locker(isolate_.get());
  scratch_.Reset();
  for (auto& spare : spares_) spare.reset();
  literals_.reset();
}

Result<std::unique_ptr<Engine>> Engine::Start(std::size_t heap_limit_bytes,
                                              std::size_t array_buffer_limit_bytes) {
  auto snapshot = LibrarySnapshot();
  if (!snapshot.ok()) return snapshot.error();
  std::unique_ptr<Engine> engine(new Engine());
  engine->allocator_ = std::make_unique<BoundedAllocator>(array_buffer_limit_bytes);
  v8::Isolate::CreateParams params;
  params.snapshot_blob = const_cast<v8::StartupData*>(*snapshot);  // V8 only reads it
  params.array_buffer_allocator = engine->allocator_.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, heap_limit_bytes);
  params.allow_atomics_wait = false;  // a blocked wait would be beyond the watchdog's reach
  engine->isolate_.reset(v8::Isolate::New(params));
  engine->isolate_->AddNearHeapLimitCallback(&Engine::OnNearHeapLimit, engine.get());
  return engine;
}

// Stops the script instead of letting V8 end the process. The limit is raised
// far enough for the allocation in progress to succeed; the script then stops
// at its next interruption point, and the engine is retired.
std::size_t Engine::OnNearHeapLimit(void* data, std::size_t current_limit, std::size_t initial_limit) {
  auto* engine = static_cast<Engine*>(data);
  engine->heap_limit_hit_ = true;
  engine->stopped_ = true;
  engine->isolate_->TerminateExecution();
  constexpr std::size_t kRoomToStop = std::size_t{1} << 30;  // above V8's largest single allocation
  return current_limit + std::max(initial_limit, kRoomToStop);
}

// Most configuration strings never touch the libraries, and a context that
// holds them costs far more to make than the built-ins alone. A script
// therefore runs first in a context of built-ins only, where `moment`, `_`
// and `require` are properties whose getter and setter stop the script. If it
// reaches one of them (by name, by reflection on the global object, or when
// its value is exported), nothing of that run is kept: it runs again, from
// the start, in a context holding the libraries. A script that does not
// reach them has no way to tell the two contexts apart, so its result is the
// one the libraries' context would give. Both runs share one time bound.
Result<json::Value> Engine::Evaluate(std::string_view source, const EvaluationLimits& limits,
                                     Watchdog& watchdog) {
  v8::Isolate* isolate = isolate_.get();
  stopped_ = false;
  needs_libraries_ = false;
  last_path_ = 0;
  Result<json::Value> result = Error("");
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    auto ticket = watchdog.Arm(isolate, Watchdog::Clock::now() + limits.timeout, &stopped_);
    v8::Local<v8::UnboundScript> script;
    if (auto outcome = CompileOrAnswer(source, &script)) {
      result = std::move(*outcome);
      if (!result.ok() && !scratch_.IsEmpty()) last_path_ = kDecidedByText;
    } else if (!fresh_contexts_only_ && IsLiteralsOnly(source)) {
      result = RunLiterals(script);
      last_path_ = kRanBare;
    } else {
      const ContextKind kind = StartingContextFor(source);
      result = RunInContext(script, limits, kind);
      last_path_ = kind == ContextKind::kBare ? kRanBare : kRanWithLibraries;
      if (kind != ContextKind::kLibraries && needs_libraries_ && !stopped_) {
        isolate->CancelTerminateExecution();
        result = RunInContext(script, limits, ContextKind::kLibraries);
        last_path_ = kRanWithLibraries;
      }
    }
    watchdog.Disarm(ticket);
    if (stopped_ || isolate->IsExecutionTerminating()) {
      isolate->CancelTerminateExecution();
      last_path_ &= static_cast<std::uint8_t>(~kDecidedByText);
      literals_.reset();  // whatever was stopped in it does not stay
      result =
          heap_limit_hit_
              ? Error(fmt::format("RangeError: script stopped: it used more than {} MB of heap",
                                  limits.heap_limit_bytes >> 20))
              : Error(fmt::format("Error: script stopped: it ran longer than {} ms", limits.timeout.count()));
    }
  }
  return result;
}

Result<json::Value> Engine::RunInContext(v8::Local<v8::UnboundScript> script, const EvaluationLimits& limits,
                                         ContextKind kind) {
  v8::Isolate* isolate = isolate_.get();
  Result<json::Value> result = Error("");
  {
    v8::HandleScope handles(isolate);
    auto& spare = spares_[static_cast<std::size_t>(kind)];
    keeps_spare_[static_cast<std::size_t>(kind)] = true;
    std::optional<SpareContext> made = std::exchange(spare, std::nullopt);
    if (!made) made = MakeContext(kind);
    if (!made) return Error("the script context cannot be made");
    result =
        RunIn(made->context.Get(isolate), script, kind == ContextKind::kBare ? nullptr : &limits.module_dir);
  }
  isolate->ContextDisposedNotification();
  return result;
}

// Runs the script in `context`, with a fresh module registry when a module
// directory is given, then the tasks V8 posted for this isolate (finalizers,
// GC steps), still bounded.
Result<json::Value> Engine::RunIn(v8::Local<v8::Context> context, v8::Local<v8::UnboundScript> script,
                                  const std::filesystem::path* module_dir) {
  v8::Isolate* isolate = isolate_.get();
  v8::Context::Scope context_scope(context);
  std::optional<ModuleRegistry> modules;
  if (module_dir != nullptr) modules.emplace(isolate, *module_dir);
  v8::TryCatch try_catch(isolate);
  const bool ready = !modules || modules->Install(context);
  Result<json::Value> result =
      ready ? RunAndExport(context, script, try_catch) : Error(ExceptionText(context, try_catch));
  while (v8::platform::PumpMessageLoop(StartV8(), isolate)) {
  }
  return result;
}

// Texts of literals only share one context: making a context costs far more
// than running such a text, and none of them can leave anything in it.
Result<json::Value> Engine::RunLiterals(v8::Local<v8::UnboundScript> script) {
  v8::Isolate* isolate = isolate_.get();
  v8::HandleScope handles(isolate);
  if (!literals_) literals_ = MakeContext(ContextKind::kBare);
  if (!literals_) return Error("the script context cannot be made");
  return RunIn(literals_->context.Get(isolate), script, nullptr);
}

// Made while the evaluator waits for its next script, so that making them is
// not part of that script's evaluation; an evaluation uses up one of them.
// No script has run in either.
void Engine::PrepareContexts() {
  v8::Isolate* isolate = isolate_.get();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  for (std::size_t kind = 0; kind < kContextKinds; ++kind) {
    if (!spares_[kind] && keeps_spare_[kind]) spares_[kind] = MakeContext(static_cast<ContextKind>(kind));
  }
}

// A new context of `kind`, with the guards on the library globals it lacks
// and a microtask queue of its own: promise jobs a script leaves behind go
// with it.
std::optional<Engine::SpareContext> Engine::MakeContext(ContextKind kind) {
  v8::Isolate* isolate = isolate_.get();
  v8::HandleScope handles(isolate);
  auto microtasks = v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> context;
  if (kind == ContextKind::kLibraries) {
    context = v8::Context::New(isolate, nullptr, {}, {}, {}, microtasks.get());
  } else if (!v8::Context::FromSnapshot(isolate, SnapshotIndexOf(kind), {}, nullptr, {}, microtasks.get())
                  .ToLocal(&context) ||
             !GuardLibraryGlobals(context, kind)) {
    return std::nullopt;
  }
  std::optional<SpareContext> made(std::in_place);
  made->microtasks = std::move(microtasks);
  made->context.Reset(isolate, context);
  return made;
}

bool Engine::GuardLibraryGlobals(v8::Local<v8::Context> context, ContextKind kind) {
  v8::Isolate* isolate = isolate_.get();
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::External> self = v8::External::New(isolate, this);
  for (std::string_view name : GuardedGlobalsOf(kind)) {
    v8::Local<v8::String> key =
        v8::String::NewFromUtf8(isolate, name.data(), v8::NewStringType::kInternalized,
                                static_cast<int>(name.size()))
            .ToLocalChecked();
    if (!global
             ->SetNativeDataProperty(context, key, &Engine::OnLibraryGlobal, &Engine::OnLibraryGlobalSet,
                                     self)
             .FromMaybe(false)) {
      return false;
    }
  }
  return true;
}

void Engine::OnLibraryGlobal(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  auto* engine = static_cast<Engine*>(info.Data().As<v8::External>()->Value());
  engine->needs_libraries_ = true;
  info.GetIsolate()->TerminateExecution();
}

void Engine::OnLibraryGlobalSet(v8::Local<v8::Name>, v8::Local<v8::Value>,
                                const v8::PropertyCallbackInfo<void>& info) {
  auto* engine = static_cast<Engine*>(info.Data().As<v8::External>()->Value());
  engine->needs_libraries_ = true;
  info.GetIsolate()->TerminateExecution();
}

Result<v8::Local<v8::UnboundScript>> Engine::Compile(v8::Local<v8::Context> context, std::string_view source,
                                                     v8::TryCatch& try_catch) {
  v8::Isolate* isolate = isolate_.get();
  // The expression follows the libraries' statements as ";\n" + source would
  // in one concatenated script: a leading "use strict" is no directive there,
  // and a leading "-->" is a comment. Line 1 is the expression's first line.
  std::string text;
  text.reserve(source.size() + 2);
  text.append(";\n").append(source);
  v8::Local<v8::String> code;
  if (!v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&code)) {
    return Error("RangeError: the script is too long");
  }
  v8::ScriptOrigin origin(isolate, Text(isolate, "expression"), -1);
  v8::ScriptCompiler::Source compilable(code, origin);
  v8::Local<v8::UnboundScript> script;
  if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &compilable).ToLocal(&script)) {
    return Error(ExceptionText(context, try_catch));
  }
  return script;
}

Result<json::Value> Engine::RunAndExport(v8::Local<v8::Context> context, v8::Local<v8::UnboundScript> script,
                                         v8::TryCatch& try_catch) {
  v8::Isolate* isolate = isolate_.get();
  v8::Local<v8::Value> value;
  if (!script->BindToCurrentContext()->Run(context).ToLocal(&value)) {
    return Error(ExceptionText(context, try_catch));
  }
  Exporter exporter(isolate, context, stopped_);
  json::Value out;
  if (!exporter.Export(value, out)) {
    return Error(exporter.error().empty() ? ExceptionText(context, try_catch) : exporter.error());
  }
  return out;
}

// Compiles the script once, in the engine's scratch context (the compiled
// script is bound to whichever context runs it), into `*script`. Two kinds of
// script need no run, as their outcome does not depend on a context: one that
// does not compile, and one that is a single identifier naming no global (a
// fresh global scope has no other bindings, so it can only throw the
// ReferenceError). For those, and when compiling failed or was stopped, the
// outcome is returned instead.
std::optional<Result<json::Value>> Engine::CompileOrAnswer(std::string_view source,
                                                           v8::Local<v8::UnboundScript>* script) {
  v8::Isolate* isolate = isolate_.get();
  v8::Local<v8::Context> scratch = ScratchContext();
  if (scratch.IsEmpty()) return Result<json::Value>(Error("the script context cannot be made"));
  v8::Context::Scope scope(scratch);
  v8::TryCatch try_catch(isolate);
  auto compiled = Compile(scratch, source, try_catch);
  if (!compiled.ok()) return Result<json::Value>(compiled.error());  // a stop is reported by the caller
  auto name = LoneIdentifier(source);
  if (!name.empty() && !global_names_.contains(std::string(name))) {
    return Result<json::Value>(Error(fmt::format("ReferenceError: {} is not defined (line 1)", name)));
  }
  *script = *compiled;
  return std::nullopt;
}

std::vector<std::string> Engine::GlobalNames() {
  v8::Isolate* isolate = isolate_.get();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  if (ScratchContext().IsEmpty()) return {};
  std::vector<std::string> names(global_names_.begin(), global_names_.end());
  std::sort(names.begin(), names.end());
  return names;
}

// A context of built-ins that no script runs in, made on first use, and the
// names a script can reach as globals there (the global object's properties
// along its prototype chain), which a fresh context has too.
v8::Local<v8::Context> Engine::ScratchContext() {
  v8::Isolate* isolate = isolate_.get();
  if (!scratch_.IsEmpty()) return scratch_.Get(isolate);
  v8::EscapableHandleScope handles(isolate);
  v8::Local<v8::Context> context;
  if (!v8::Context::FromSnapshot(isolate, SnapshotIndexOf(ContextKind::kBare)).ToLocal(&context)) return {};
  v8::Context::Scope scope(context);
  v8::TryCatch try_catch(isolate);
  constexpr std::string_view kGlobalNames =
      "(function () { var names = []; for (var o = globalThis; o; o = Object.getPrototypeOf(o)) "
      "names.push.apply(names, Object.getOwnPropertyNames(o)); return names; })()";
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> names;
  if (!v8::Script::Compile(context, Text(isolate, kGlobalNames)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&names) || !names->IsArray()) {
    return {};
  }
  v8::Local<v8::Array> list = names.As<v8::Array>();
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> name;
    if (!list->Get(context, i).ToLocal(&name) || !name->IsString()) return {};
    global_names_.insert(Utf8(isolate, name.As<v8::String>()));
  }
  global_names_.insert("require");
  scratch_.Reset(isolate, context);
  return handles.Escape(context);
}

std::string Engine::ExceptionText(v8::Local<v8::Context> context, v8::TryCatch& try_catch) {
  v8::Isolate* isolate = isolate_.get();
  if (!try_catch.HasCaught() || try_catch.HasTerminated()) return "script stopped";
  v8::TryCatch inner(isolate);  // toString may throw too
  v8::Local<v8::String> text;
  if (!try_catch.Exception()->ToString(context).ToLocal(&text)) return "uncaught exception";
  std::string message = Utf8(isolate, text);
  v8::Local<v8::Message> details = try_catch.Message();
  int line = 0;
  if (!details.IsEmpty() && details->GetLineNumber(context).To(&line) && line > 0) {
    v8::String::Utf8Value where(isolate, details->GetScriptResourceName());
    if (where.length() > 0 && std::string_view(*where) == "expression") {
      message += fmt::format(" (line {})", line);
    }
  }
  return message;
}

}  // namespace sms::script::internal
