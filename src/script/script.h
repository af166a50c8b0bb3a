// Script evaluation for configuration strings.
//
// Every evaluation sees a fresh global scope in which moment.js defines
// `moment` and lodash defines `_`, plus a `require` that loads modules from
// one directory; nothing an evaluation defines, changes or deletes is seen by
// any other. An evaluation is bounded in time and in heap size: a script that
// runs too long or allocates too much is stopped and reported as an error, and
// the process and the calling thread carry on.
//
// Scripts run in evaluator processes (the program sms-js-evaluator), each
// with one engine started from a snapshot that already holds both libraries,
// kept in a pool and reused; each evaluation gets a new context. A script
// that an engine cannot stop, or that makes the engine give up, ends only its
// evaluator, never the service.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/metrics/metrics.h"

namespace sms::script {

// The library texts, embedded at build time in the evaluator (the engine library):
// moment.js 2.29.1 (complete, English only) and lodash 4.17.15 (minified).
extern const std::string_view Moment;
extern const std::string_view Lodash;

struct Options {
  // Run time of one evaluation, from the start of the script to its exported value.
  std::chrono::milliseconds timeout{1000};
  // Heap size of one engine, and the separate budget for ArrayBuffer memory.
  std::size_t heap_limit_bytes = 64u << 20;
  std::size_t array_buffer_limit_bytes = 64u << 20;
  // The only directory `require` loads modules from; empty: "<cwd>/node_modules".
  std::filesystem::path module_dir;
  // The evaluator program; empty: "sms-js-evaluator" next to the running
  // program, or else the one this build made.
  std::filesystem::path evaluator;
  // The most evaluators alive at once, whatever the number of threads that
  // evaluate; 0: the machine's cores, at least 2.
  std::size_t max_evaluators = 0;
  // Whether scripts whose outcome needs no run (a lone unknown name, a text
  // that does not compile) are answered in the service, with the text an
  // evaluator gives, instead of by a round trip to one.
  bool answer_in_service = true;
  // Whether texts of literals and operators only (`'SMS_' + 123`, `12 * 1.5`)
  // run in one context each evaluator keeps for them instead of a fresh one
  // each: they name nothing, so they can leave nothing in it.
  bool literals_share_a_context = true;
};

namespace internal {
class EvaluatorPool;
}  // namespace internal

// How an evaluation came to its answer: without running the script (a
// syntax error, a lone unknown name), run without the libraries, run with
// them, or no answer at all (the evaluator was stopped or could not start).
enum class EvaluationPath { kAnswered, kBare, kLibraries, kUnanswered };
inline constexpr std::size_t kEvaluationPaths = 4;

// The runtime's figures: evaluations by path with their time, evaluators
// started and replaced. Handles into a registry, which they keep alive;
// every update is a lock-free increment.
struct RuntimeMetrics {
  std::array<std::optional<metrics::Counter>, kEvaluationPaths> evaluations;
  std::array<std::optional<metrics::Histogram>, kEvaluationPaths> durations;
  std::optional<metrics::Counter> started;
  std::optional<metrics::Counter> replaced;
  std::shared_ptr<const metrics::Registry> registry;

  void CountEvaluation(EvaluationPath path, double seconds) const;
};

// A pool of at most max_evaluators() evaluator processes sharing one set of
// options.
//
// Thread safety: Evaluate may be called from any number of threads at once.
// Each call takes an evaluator out of the pool (or starts one while fewer
// than the most are alive, or else waits for one to come back) and puts it
// back afterwards, so an evaluator is used by one thread at a time; the pool
// (internal/evaluator_pool.h) guards itself with its own lock.
class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `source` as a script in a new global scope holding `moment`, `_` and
  // `require`, and returns its completion value exported as JSON: undefined
  // and null become null, integral numbers up to 2^53 integers, other numbers
  // doubles, arrays lists and other objects maps of their own enumerable
  // properties. A syntax error, an uncaught exception, an exported value that
  // refers to itself, or a stop at the time or heap bound is an error whose
  // message is the interpreter's text ("ReferenceError: x is not defined").
  // An evaluator that does not answer within the time bound and a grace
  // period is killed; one that ends on a script is reported as
  // "Error: script stopped: the script evaluator ended (signal N)".
  //
  // An evaluator that cannot be started, or a fresh one that ends before
  // the script reaches it, is no fault of the script: that error has
  // ErrorKind::kIO, and callers should
  // not take the script's text for its value. Starting an evaluator is
  // bounded by the time bound and its grace period (at least 2 s). When
  // every evaluator stays busy for the whole bound the error has
  // ErrorKind::kUnavailable, again no fault of the script.
  Result<json::Value> Evaluate(std::string_view source);
  // The same, with the time bound cut to `bound` when that is shorter (what
  // is left of the caller's own budget); waiting for a free evaluator is
  // bounded by `bound` too.
  Result<json::Value> Evaluate(std::string_view source, std::chrono::milliseconds bound);

  const Options& options() const;
  std::size_t max_evaluators() const;

  // Evaluators started so far (for tests and benchmarks).
  std::size_t evaluators_started() const;
  // Process ids of the idle evaluators (for tests and benchmarks).
  std::vector<int> idle_evaluators() const;
  // Process ids of every evaluator alive, idle or busy.
  std::vector<int> live_evaluators() const;
  // The names a fresh global scope binds, as the first evaluator reported
  // them; null before one started.
  std::shared_ptr<const std::unordered_set<std::string>> global_names() const;

  // Counts into `metrics` from now on. Set before evaluations run on other
  // threads (the object graph does so at start); none by default.
  void SetMetrics(std::shared_ptr<const RuntimeMetrics> metrics);

 private:
  std::unique_ptr<internal::EvaluatorPool> pool_;
};

// Registers the runtime's figures in `registry` (sms_script_evaluations_total
// {path}, sms_script_evaluation_duration_seconds{path},
// sms_script_evaluators_started_total, sms_script_evaluators_replaced_total,
// sms_script_evaluators_resident_memory_bytes) and has `runtime` count into
// them. The memory figure reads the runtime's evaluators while it lives.
Status AttachMetrics(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<metrics::Registry> registry);

// Options from the loaded environment record (config::Env()) over the defaults:
//   SMS_SCRIPT_TIMEOUT     the time bound, as "1500ms" or "2s" (1 ms to 10 minutes)
//   SMS_SCRIPT_MODULE_DIR  the directory `require` loads modules from
//   SMS_SCRIPT_EVALUATOR   the evaluator program
//   SMS_SCRIPT_EVALUATORS  the most evaluators alive at once (1 to 256)
// An unusable value is an error naming the variable.
Result<Options> OptionsFromEnvironment();

// A runtime for `options`, refused when its evaluator program cannot be run
// (found now rather than at the first script): the program must be
// executable and answer one trial evaluation through a real evaluator, which
// then stays in the pool. The error names the program ("the script evaluator
// /usr/bin/x cannot be run: ..."). The object graph makes one at start and
// hands it to whatever evaluates scripts.
Result<std::shared_ptr<Runtime>> NewRuntime(Options options);

}  // namespace sms::script
