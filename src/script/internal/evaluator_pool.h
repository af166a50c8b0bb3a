// The evaluator processes behind a Runtime: at most max_evaluators() alive,
// the idle ones kept for reuse, and the answers learned from texts that need
// no run.
//
// Thread safety: every member function may be called from any thread. The
// pool's lists and counts are guarded by `mu_` (`freed_` wakes the callers
// that wait for an evaluator), the learned answers by `learned_mu_`; the
// global names are set once through an atomic pointer; the metrics are set
// before evaluations run on other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/mutex.h"
#include "src/script/internal/evaluator_process.h"
#include "src/script/script.h"

namespace sms::script::internal {

class EvaluatorPool {
 public:
  explicit EvaluatorPool(Options options);

  Result<json::Value> Evaluate(std::string_view source, std::chrono::milliseconds bound);

  const Options& options() const { return options_; }
  std::size_t max_evaluators() const { return max_evaluators_; }
  std::size_t evaluators_started() const;
  std::vector<int> idle_evaluators() const;
  std::vector<int> live_evaluators() const;
  std::shared_ptr<const std::unordered_set<std::string>> global_names() const;
  void SetMetrics(std::shared_ptr<const RuntimeMetrics> metrics) { metrics_ = std::move(metrics); }

 private:
  Result<std::unique_ptr<EvaluatorProcess>> Acquire(std::chrono::milliseconds start_bound,
                                                    std::chrono::milliseconds wait_bound);
  void Release(std::unique_ptr<EvaluatorProcess> evaluator);
  // One evaluator fewer is alive (it ended or never started).
  void Ended();
  // The outcome of `source` when it needs no evaluator: decided from the
  // global names, or an evaluator's earlier answer to the same text.
  std::optional<Result<json::Value>> AnswerHere(std::string_view source) const;
  // Keeps an evaluator's answer that it gave without running the script.
  void Learn(std::string_view source, const Result<json::Value>& result, EvaluationPath path);

  const Options options_;
  const std::filesystem::path module_dir_;
  const std::filesystem::path program_;
  const std::size_t max_evaluators_;
  mutable Mutex mu_;
  std::condition_variable freed_;  // an evaluator came back or ended
  std::vector<std::unique_ptr<EvaluatorProcess>> idle_ SMS_GUARDED_BY(mu_);
  std::size_t alive_ SMS_GUARDED_BY(mu_) = 0;  // idle or in use
  std::size_t started_ SMS_GUARDED_BY(mu_) = 0;
  // Every evaluator alive and its process id, kept apart from the process
  // (which forgets its id once it has reaped the child).
  std::map<const EvaluatorProcess*, int> live_ SMS_GUARDED_BY(mu_);
  std::shared_ptr<const RuntimeMetrics> metrics_;
  // Set once, by the first evaluator that reports them; read on every
  // evaluation without taking the pool's lock.
  std::atomic<std::shared_ptr<const std::unordered_set<std::string>>> globals_;
  // Texts an evaluator answered without running them (they did not compile,
  // or named no global) and its answer: the same text gets the same answer.
  mutable Mutex learned_mu_;
  std::unordered_map<std::string, std::string> learned_ SMS_GUARDED_BY(learned_mu_);
};

}  // namespace sms::script::internal
