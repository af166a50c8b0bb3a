#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "service/flow/js/internal/engine.h"
#include "service/flow/js/internal/watchdog.h"
#include "service/flow/js/js.h"

#if defined(__SANITIZE_ADDRESS__)
// V8 keeps pointers to its malloc'd blocks inside its own mmap'd heap, which
// LeakSanitizer does not scan: every block V8 still uses would be reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnode.so\n"; }
#endif

namespace sms::flow::js {
namespace {

std::filesystem::path ModuleDir(const Options& options) {
  if (!options.module_dir.empty()) return options.module_dir;
  std::error_code ec;
  return std::filesystem::current_path(ec) / "node_modules";
}

}  // namespace

Runtime::Runtime(Options options)
    : options_(std::move(options)),
      module_dir_(ModuleDir(options_)),
      watchdog_(std::make_unique<internal::Watchdog>()) {}

Runtime::~Runtime() = default;

std::size_t Runtime::engines_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Result<std::unique_ptr<internal::Engine>> Runtime::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto engine = std::move(idle_.back());
      idle_.pop_back();
      return engine;
    }
    ++started_;
  }
  return internal::Engine::Start(options_.heap_limit_bytes, options_.array_buffer_limit_bytes);
}

void Runtime::Release(std::unique_ptr<internal::Engine> engine) {
  if (!engine->reusable()) return;  // destroyed here, outside the lock
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(engine));
}

Result<json::Value> Runtime::Evaluate(std::string_view source) {
  auto engine = Acquire();
  if (!engine.ok()) return engine.error();
  internal::EvaluationLimits limits{options_.timeout, options_.heap_limit_bytes, module_dir_};
  auto result = (*engine)->Evaluate(source, limits, *watchdog_);
  Release(std::move(*engine));
  return result;
}

namespace {

struct DefaultRuntime {
  std::mutex mu;
  std::optional<Options> options;    // guarded by mu
  std::unique_ptr<Runtime> runtime;  // guarded by mu; set once, then only read
};

DefaultRuntime& Shared() {
  static DefaultRuntime* shared = new DefaultRuntime();  // never destroyed: job threads may outlive main
  return *shared;
}

}  // namespace

Status Configure(Options options) {
  auto& shared = Shared();
  std::lock_guard lock(shared.mu);
  if (shared.runtime) return Error("the script runtime is already in use", ErrorKind::kInvalid);
  shared.options = std::move(options);
  return OkStatus();
}

Runtime& Default() {
  auto& shared = Shared();
  std::lock_guard lock(shared.mu);
  if (!shared.runtime) shared.runtime = std::make_unique<Runtime>(shared.options.value_or(Options{}));
  return *shared.runtime;
}

}  // namespace sms::flow::js
