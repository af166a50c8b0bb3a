/*
 * Runs JavaScript text through a bounded pool of evaluator processes and returns JSON or an error.
 * Runtime forwards to EvaluatorPool, whose Evaluate first tries to answer from the text alone,
 * then takes an evaluator with Acquire, sends it the script and hands it back through Release,
 * which keeps it idle or destroys it. One mutex guards the idle and live evaluators and their
 * counts, another the remembered error messages. NewRuntime checks an evaluator with a trial
 * script before handing out a runtime. AttachMetrics belongs before evaluations on other threads,
 * because the pool reads its metrics pointer without taking the lock.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "src/config/environment.h"
#include "src/script/internal/evaluator_pool.h"
#include "src/script/internal/evaluator_process.h"
#include "src/script/internal/protocol.h"
#include "src/script/internal/shortcut.h"
#include "src/script/script.h"

namespace sms::script {
namespace {

// The pool calls this once, at construction, so a later change of working directory does not move
// the default. If the current directory cannot be read, current_path returns an empty path and the
// result is the relative "node_modules".
std::filesystem::path ModuleDir(const Options& options) {
  if (!options.module_dir.empty()) return options.module_dir;
  std::error_code ec;
  return std::filesystem::current_path(ec) / "node_modules";
}

std::filesystem::path EvaluatorProgram(const Options& options) {
  if (!options.evaluator.empty()) return options.evaluator;
  std::error_code ec;
  // The link gives the running binary's real location, independent of the working directory: a
  // service at /opt/a/server looks for /opt/a/sms-js-evaluator. The error_code overloads keep a
  // failed lookup from throwing, so it falls through to the built path.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "sms-js-evaluator";
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return SMS_JS_EVALUATOR_BUILT;
}

// How long an evaluator may take to start: the script bound and its grace
// period, the runtime's own bound rather than what a caller has left, and
// never under two seconds, which a loaded machine may need.
std::chrono::milliseconds StartBound(std::chrono::milliseconds timeout) {
  return std::max<std::chrono::milliseconds>(timeout + internal::GracePeriod(timeout),
                                             std::chrono::seconds(2));
}

std::size_t MaxEvaluators(const Options& options) {
  if (options.max_evaluators > 0) return options.max_evaluators;
  // hardware_concurrency may return 0 when the count is unknown; the floor turns 0 or 1 into 2,
  // while 8 stays 8.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

EvaluationPath PathOf(std::optional<std::uint8_t> flags) {
  if (!flags) return EvaluationPath::kUnanswered;
  // The libraries flag is tested first, so a script with both run flags set counts as kLibraries.
  // Flags that are present but hold neither run bit mean an answer without a run, unlike absent
  // flags, which mean no answer.
  if (*flags & internal::kRanWithLibraries) return EvaluationPath::kLibraries;
  if (*flags & internal::kRanBare) return EvaluationPath::kBare;
  return EvaluationPath::kAnswered;
}

// Answers kept for texts up to this size, and this many of them; when full,
// the store starts again empty.
constexpr std::size_t kMaxLearnedText = 1024;
// Together the two limits cap the remembered source text at 4096 * 1024 bytes, 4 MiB, with the
// error messages on top.
constexpr std::size_t kMaxLearned = 4096;

// The evaluator said that the script's text alone decided its error (a stop
// or an engine limit does not).
bool DecidedByText(std::optional<std::uint8_t> flags) { return flags && (*flags & internal::kDecidedByText); }

}  // namespace

// The enum value is the array index, and the optionals are dereferenced unchecked, so each slot
// must have been filled by registration before this is called.
void RuntimeMetrics::CountEvaluation(EvaluationPath path, double seconds) const {
  const auto index = static_cast<std::size_t>(path);
  evaluations[index]->Inc();
  durations[index]->Observe(seconds);
}

namespace internal {

// The later initializers read options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before the members derived from it.
EvaluatorPool::EvaluatorPool(Options options)
    : options_(std::move(options)),
      module_dir_(ModuleDir(options_)),
      program_(EvaluatorProgram(options_)),
      max_evaluators_(MaxEvaluators(options_)) {}

std::size_t EvaluatorPool::evaluators_started() const {
  MutexLock lock(mu_);
  return started_;
}

// Covers busy and idle evaluators alike. One still being spawned is missing, since Acquire adds it
// here only after Spawn succeeds.
std::vector<int> EvaluatorPool::live_evaluators() const {
  MutexLock lock(mu_);
  std::vector<int> pids;
  for (const auto& [evaluator, pid] : live_) pids.push_back(pid);
  return pids;
}

std::vector<int> EvaluatorPool::idle_evaluators() const {
  MutexLock lock(mu_);
  std::vector<int> pids;
  for (const auto& e : idle_) pids.push_back(e->pid());
  return pids;
}

Result<std::unique_ptr<EvaluatorProcess>> EvaluatorPool::Acquire(std::chrono::milliseconds start_bound,
                                                                 std::chrono::milliseconds wait_bound) {
  // The deadline is fixed before the loop, so a wakeup that finds the freed evaluator already
  // taken by another thread does not extend the total wait.
  const auto wait_until = std::chrono::steady_clock::now() + wait_bound;
  {
    MutexLock lock(mu_);
    while (idle_.empty() && alive_ >= max_evaluators_) {
      // The condition is tested again after a timeout, so an evaluator or a slot freed right at
      // the deadline is still used instead of being reported as unavailable.
      if (freed_.wait_until(lock.native(), wait_until) == std::cv_status::timeout && idle_.empty() &&
          alive_ >= max_evaluators_) {
        return Error(fmt::format("no script evaluator became free within {} ms", wait_bound.count()),
                     ErrorKind::kUnavailable);
      }
    }
    if (!idle_.empty()) {
      // Takes the most recently returned evaluator.
      auto evaluator = std::move(idle_.back());
      idle_.pop_back();
      return evaluator;
    }
    // The slot is claimed under the lock, before the process exists. Otherwise two callers seeing
    // alive_ one below the limit could both start an evaluator and exceed it.
    ++started_;
    ++alive_;
  }
  // Spawning happens without the lock, so a slow start does not keep other threads from taking or
  // returning evaluators.
  auto spawned = internal::EvaluatorProcess::Spawn(
      {program_, options_.heap_limit_bytes, options_.array_buffer_limit_bytes, module_dir_,
       !options_.literals_share_a_context},
      start_bound);
  // A failed start has to give its slot back, or the pool would shrink by one with each failure
  // until callers could only wait. The kIO kind tells callers that the script is not to blame.
  if (!spawned.ok()) {
    Ended();
    return Error(spawned.error().message(), ErrorKind::kIO);
  }
  if (metrics_) metrics_->started->Inc();
  MutexLock lock(mu_);
  // The key is the raw object address, which stays the same while the unique_ptr moves between the
  // caller and the idle list; Release erases by it.
  live_.emplace(spawned->get(), (*spawned)->pid());
  // The first non-empty set of names is published and then kept. Check and store both happen under
  // the lock, so two evaluators starting together cannot both publish.
  if (!globals_.load() && !(*spawned)->global_names().empty()) {
    globals_.store(std::make_shared<const std::unordered_set<std::string>>((*spawned)->global_names()));
  }
  return spawned;
}

// Frees one slot, after a failed spawn or once an evaluator is destroyed, and wakes one waiter,
// which may then start a new evaluator.
void EvaluatorPool::Ended() {
  {
    MutexLock lock(mu_);
    --alive_;
  }
  freed_.notify_one();
}

void EvaluatorPool::Release(std::unique_ptr<EvaluatorProcess> evaluator) {
  {
    MutexLock lock(mu_);
    if (evaluator->reusable()) {
      idle_.push_back(std::move(evaluator));
    } else {
      // Erased before the process is reaped, so live_evaluators does not report a process id that
      // the system may already have given to something else.
      live_.erase(evaluator.get());
    }
  }
  // A null pointer here means the evaluator was moved to the idle list, so one waiter is woken to
  // take it. A non-null one is not reusable and is disposed of below.
  if (!evaluator) return freed_.notify_one();
  if (metrics_) metrics_->replaced->Inc();
  evaluator.reset();  // killed and reaped here, outside the lock
  // The slot is freed after the old process is gone, so a replacement does not push the number of
  // processes over the limit.
  Ended();
}

Result<json::Value> EvaluatorPool::Evaluate(std::string_view source, std::chrono::milliseconds bound) {
  // The shorter bound wins, but never below 1 ms: with a configured 1000 ms, a bound of 250 ms
  // gives 250 ms, and a spent budget of 0 or less gives 1 ms.
  const auto timeout = std::max(std::chrono::milliseconds(1), std::min(bound, options_.timeout));
  const auto start = std::chrono::steady_clock::now();
  // Time runs from the start of the call, so the recorded duration includes waiting for an
  // evaluator, starting one and a second attempt.
  auto counted = [this, start](EvaluationPath path, Result<json::Value> result) {
    if (metrics_)
      metrics_->CountEvaluation(
          path, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return result;
  };
  if (options_.answer_in_service) {
    if (auto known = AnswerHere(source)) return counted(EvaluationPath::kAnswered, std::move(*known));
  }
  // An idle evaluator may have died in the meantime; the script then never
  // reached it and runs once more on a fresh one.
  for (int attempt = 0;; ++attempt) {
    // Starting is bounded by the configured timeout rather than the caller's remainder, so a
    // nearly spent budget does not abandon an evaluator that is merely slow to start. Waiting for
    // a free one does follow the caller's bound.
    auto evaluator = Acquire(StartBound(options_.timeout), std::max(std::chrono::milliseconds(1), bound));
    if (!evaluator.ok()) return counted(EvaluationPath::kUnanswered, evaluator.error());
    auto result = (*evaluator)->Evaluate(source, timeout);
    // Both facts must be read before Release, after which the evaluator may be destroyed or in use
    // by another thread.
    const bool lost = (*evaluator)->request_lost();
    const auto flags = (*evaluator)->last_path();
    const EvaluationPath path = PathOf(flags);
    Release(std::move(*evaluator));
    // A request that reached the evaluator is final, even when its result is an error. Only a lost
    // one goes round again, and a second loss ends the loop with kIO.
    if (!lost) {
      if (DecidedByText(flags)) Learn(source, result, path);
      return counted(path, std::move(result));
    }
    // A fresh evaluator that is gone before the script reached it cannot
    // run scripts at all: not the script's fault.
    if (attempt > 0) return counted(path, Error(result.error().message(), ErrorKind::kIO));
  }
}

std::shared_ptr<const std::unordered_set<std::string>> EvaluatorPool::global_names() const {
  return globals_.load();
}

// Returns nullopt when the script has to run. The shortcut needs the global names, so it is
// skipped until an evaluator has reported them; it is tried at any text length, whereas the size
// limit applies to the learned answers.
std::optional<Result<json::Value>> EvaluatorPool::AnswerHere(std::string_view source) const {
  if (auto globals = global_names()) {
    if (auto error = internal::AnswerWithoutRunning(source, *globals)) return Result<json::Value>(*error);
  }
  if (source.size() > kMaxLearnedText) return std::nullopt;
  MutexLock lock(learned_mu_);
  auto found = learned_.find(std::string(source));
  if (found == learned_.end()) return std::nullopt;
  return Result<json::Value>(Error(found->second));
}

// Keeps errors only, from scripts that were answered without running; values are never stored.
// Just the message is kept, so a replayed answer is a new Error built from that text.
void EvaluatorPool::Learn(std::string_view source, const Result<json::Value>& result, EvaluationPath path) {
  if (!options_.answer_in_service || path != EvaluationPath::kAnswered || result.ok() ||
      source.size() > kMaxLearnedText) {
    return;
  }
  MutexLock lock(learned_mu_);
  // Clearing everything avoids tracking age or use: with 4096 entries present, the next one
  // learned becomes the sole entry. A text learned twice, by two threads at once, keeps its first
  // message, as emplace does not overwrite.
  if (learned_.size() >= kMaxLearned) learned_.clear();
  learned_.emplace(source, result.error().message());
}

}  // namespace internal

// Constructing a runtime starts no process; evaluators are started by the first calls that need
// them.
Runtime::Runtime(Options options) : pool_(std::make_unique<internal::EvaluatorPool>(std::move(options))) {}

// Defined here because the header only forward-declares EvaluatorPool, and unique_ptr needs the
// complete type to delete it.
Runtime::~Runtime() = default;

Result<json::Value> Runtime::Evaluate(std::string_view source) {
  return pool_->Evaluate(source, pool_->options().timeout);
}

Result<json::Value> Runtime::Evaluate(std::string_view source, std::chrono::milliseconds bound) {
  return pool_->Evaluate(source, bound);
}

const Options& Runtime::options() const { return pool_->options(); }
std::size_t Runtime::max_evaluators() const { return pool_->max_evaluators(); }
std::size_t Runtime::evaluators_started() const { return pool_->evaluators_started(); }
std::vector<int> Runtime::idle_evaluators() const { return pool_->idle_evaluators(); }
std::vector<int> Runtime::live_evaluators() const { return pool_->live_evaluators(); }

std::shared_ptr<const std::unordered_set<std::string>> Runtime::global_names() const {
  return pool_->global_names();
}

void Runtime::SetMetrics(std::shared_ptr<const RuntimeMetrics> metrics) {
  pool_->SetMetrics(std::move(metrics));
}

// Returns at the first unusable variable. Options not read here, such as the heap limits and
// answer_in_service, keep their defaults.
Result<Options> OptionsFromEnvironment() {
  const config::Environment& env = config::Env();
  Options options;
  auto timeout = env.Duration("SMS_SCRIPT_TIMEOUT");
  if (!timeout) return timeout.error();
  options.timeout = *timeout;
  auto module_dir = env.Text("SMS_SCRIPT_MODULE_DIR");
  if (!module_dir) return module_dir.error();
  options.module_dir = *module_dir;
  auto evaluator = env.Text("SMS_SCRIPT_EVALUATOR");
  if (!evaluator) return evaluator.error();
  options.evaluator = *evaluator;
  auto evaluators = env.Count("SMS_SCRIPT_EVALUATORS");  // 0 when unset: the machine's cores
  if (!evaluators) return evaluators.error();
  options.max_evaluators = static_cast<std::size_t>(*evaluators);
  return options;
}

namespace {

// The order must match EvaluationPath, because registration and CountEvaluation share the index;
// swapping two labels would file figures under the wrong path.
constexpr std::array<const char*, kEvaluationPaths> kPathLabels = {"answered", "bare", "libraries",
                                                                   "unanswered"};

Result<std::shared_ptr<const RuntimeMetrics>> RegisterRuntimeMetrics(
    std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<RuntimeMetrics>();
  metrics::Registry& r = *registry;
  auto evaluations = r.AddCounter("sms_script_evaluations_total",
                                  "Script evaluations by path: answered without running, run without the "
                                  "libraries (bare), with them, or unanswered.",
                                  {"path"});
  auto durations = r.AddHistogram("sms_script_evaluation_duration_seconds", "Time of one script evaluation.",
                                  metrics::ExponentialBounds(0.0001, 2, 16), {"path"});
  // Creates the children for all four paths up front, which is what lets CountEvaluation
  // dereference them unchecked.
  for (std::size_t i = 0; i < kEvaluationPaths; ++i) {
    if (Status st = metrics::Child(evaluations, {kPathLabels[i]}, m->evaluations[i]); !st.ok())
      return st.error();
    if (Status st = metrics::Child(durations, {kPathLabels[i]}, m->durations[i]); !st.ok()) return st.error();
  }
  Status st = metrics::Child(
      r.AddCounter("sms_script_evaluators_started_total", "Script evaluator processes started."), {},
      m->started);
  if (st.ok())
    st = metrics::Child(
        r.AddCounter("sms_script_evaluators_replaced_total",
                     "Script evaluators given up (stopped, crashed or at their heap limit) and so "
                     "replaced by the next one started."),
        {}, m->replaced);
  if (!st.ok()) return st.error();
  // Holding the registry here keeps it alive for as long as anyone holds these metrics.
  m->registry = std::move(registry);
  return std::shared_ptr<const RuntimeMetrics>(std::move(m));
}

}  // namespace

Status AttachMetrics(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<metrics::Registry> registry) {
  // The reference is taken before the pointer is moved away. It stays valid after a successful
  // registration because the returned metrics own the registry.
  metrics::Registry& r = *registry;
  auto registered = RegisterRuntimeMetrics(std::move(registry));
  if (!registered.ok()) return registered.error();
  Status memory = metrics::AddResidentMemoryOf(r, "sms_script_evaluators_resident_memory_bytes",
                                               "Resident memory of the script evaluators, summed.",
                                               [weak = std::weak_ptr<Runtime>(runtime)] {
                                                 // The callback holds the runtime weakly, as the
                                                 // runtime holds the metrics and they hold the
                                                 // registry; a strong pointer would close a cycle.
                                                 // Once the runtime is gone the list is empty.
                                                 std::vector<pid_t> pids;
                                                 if (auto alive = weak.lock())
                                                   for (int pid : alive->live_evaluators())
                                                     pids.push_back(pid);
                                                 return pids;
                                               });
  if (!memory.ok()) return memory;
  // The evaluators started before (the trial evaluation's) count too.
  (*registered)->started->Inc(static_cast<double>(runtime->evaluators_started()));
  // Installed last, so a failed registration leaves the runtime without these metrics.
  runtime->SetMetrics(*registered);
  return OkStatus();
}

Result<std::shared_ptr<Runtime>> NewRuntime(Options options) {
  // Resolving the program here lets the access check, the pool and the error messages all use the
  // same path; the pool's own lookup then returns it unchanged.
  options.evaluator = EvaluatorProgram(options);
  if (::access(options.evaluator.c_str(), X_OK) != 0) {
    return Error(fmt::format("the script evaluator {} cannot be run: {}", options.evaluator.string(),
                             std::strerror(errno)),
                 ErrorKind::kInvalid);
  }
  // The trial cannot be answered in the service: a new pool has no global names and no learned
  // texts yet, so it has to go through a real evaluator.
  auto runtime = std::make_shared<Runtime>(std::move(options));
  // The execute bit says little (/bin/false has it): one real evaluation
  // shows that evaluators start and answer.
  auto trial = runtime->Evaluate("6 * 7");
  // A wrong value is refused just like an error, which catches a program that starts and replies
  // but does not evaluate correctly.
  if (!trial.ok() || *trial != json::Value(42)) {
    const std::string why =
        trial.ok() ? "the trial evaluation gave " + trial->dump() : trial.error().message();
    return Error(
        fmt::format("the script evaluator {} cannot be run: {}", runtime->options().evaluator.string(), why),
        ErrorKind::kInvalid);
  }
  return runtime;
}

}  // namespace sms::script
