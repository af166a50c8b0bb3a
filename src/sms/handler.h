// The SMS node: the job worker registration and the node handler that turns
// one job's configuration into one template message to all its recipients
// (in requests of at most kMaxNumbersPerSend numbers).
//
// Thread safety: an Sms is built once by the object graph and shared by the
// worker's handler threads; it is only read after construction, except for
// its stop context (cancelled by the stop function; contexts are thread-safe)
// and its lease watch (which guards its own state). Its clients are safe for
// concurrent use, and everything a job builds belongs to that job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/cache/cache.h"
#include "src/flow/pipeline.h"
#include "src/provider/dispatch.h"
#include "src/redisdb/redisdb.h"
#include "src/script/script.h"
#include "src/sms/delivery.h"
#include "src/sms/job_metrics.h"
#include "src/sms/lease_watch.h"
#include "src/zeebe/zeebe.h"

namespace sms::bll {

// What one send needs besides its parameters; tests replace the sender.
using SendFunction =
    std::function<Status(const Context& ctx, const std::string& project, const std::string& phones,
                         const std::string& code, const std::string& content, const std::string& sign_name)>;

// The job a send belongs to, for its send marker and its lease.
struct JobLease {
  std::int64_t key = 0;
  std::int64_t deadline_ms = 0;    // the activation's deadline, epoch ms
  Context::Clock::time_point end;  // that deadline less a margin: no send starts after it
  // Set when another attempt's claim kept this one from sending: when that
  // claim ends (epoch ms). The job's retry back-off lasts at least until then.
  mutable std::int64_t held_until_ms = 0;
};
// The most numbers the provider takes in one request.
inline constexpr std::size_t kMaxNumbersPerSend = 1000;

// Splits a list of numbers joined by "," into lists of at most `per_batch`
// numbers each, in order (one list, unchanged, when it is short enough).
std::vector<std::string> SplitNumbers(const std::string& phones, std::size_t per_batch);

class Sms {
 public:
  // The job budget and the deadline of the dispatch's own settings read.
  static constexpr std::chrono::seconds kJobTimeout{10};

  Sms(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<zeebe::Client> zbc_client,
      std::shared_ptr<api::Client> api_client, std::shared_ptr<script::Runtime> scripts,
      cache::DocumentSource documents, DeliverySettings delivery = {});

  // Opens the job worker for `job_type` and returns its stop function, which
  // stops activating, hands buffered jobs back, lets running handlers finish
  // within the shutdown grace (after it, no send starts and what fails is
  // handed back) and returns. The handlers use this object: keep it alive
  // until the stop function has run.
  Result<std::function<void()>> JobHandler(const std::string& job_type);

  // The worker's handler: one job through the flow pipeline within its budget.
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);

  // The node handler for one job, given the job's context. With a lease, the
  // send is guarded by the job's send marker (when on) and starts only
  // within the lease. A failure notes its reason on `note` (when given).
  Result<flow::HandlerResult> HandleNode(const Context& ctx, const std::string& project,
                                         const json::Value& config,
                                         const std::optional<JobLease>& lease = std::nullopt,
                                         flow::FailureNote* note = nullptr) const;

  // The lease of an activated job under this object's settings.
  JobLease LeaseOf(const zeebe::ActivatedJob& job) const;

  // Replaces the dispatch (tests only).
  void SetSender(SendFunction send) { send_ = std::move(send); }
  // Counts jobs, engine commands and sends into `metrics` (set before the
  // worker opens; none by default).
  void SetMetrics(std::shared_ptr<const JobMetrics> metrics) { metrics_ = std::move(metrics); }

 private:
  // handleJob without the counting.
  // `ended` (may be empty) is called when the engine has answered the job's command.
  void HandleJobWith(zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                     std::function<void(std::chrono::steady_clock::time_point)> ended);
  // The settings' hash read with a send's claim; the send's first attempt
  // uses it instead of reading the settings again, later attempts read.
  using SettingsRead = std::optional<Result<redisdb::FieldValues>>;
  Status Send(const Context& ctx, const std::string& project, const std::string& phones,
              const std::string& code, const std::string& content, const std::string& sign_name,
              SettingsRead settings) const;
  // Send, tried again with back-off while the error shows that the request
  // surely did not reach the provider and the job's time allows.
  Status SendWithRetries(const Context& ctx, const std::optional<JobLease>& lease, const std::string& project,
                         const std::string& phones, const std::string& code, const std::string& content,
                         const std::string& sign_name, SettingsRead settings = std::nullopt) const;
  // Request `index` of a job, sent at most once under its send marker. An
  // error fails the job (no claim, claim held elsewhere, lease over); a failed
  // send is logged and is not an error. `accepted` tells whether the provider
  // accepted the request in this attempt.
  Status SendOnce(const Context& ctx, const std::optional<JobLease>& lease, int index,
                  const std::string& project, const std::string& phones, const std::string& code,
                  const std::string& content, const std::string& sign_name, bool* accepted) const;
  Status SendClaimed(const Context& ctx, const JobLease& lease, const std::string& marker_key,
                     const std::string& project, const std::string& phones, const std::string& code,
                     const std::string& content, const std::string& sign_name, SettingsRead settings,
                     bool* accepted) const;
  Status WaitForOtherAttempt(const Context& ctx, const JobLease& lease, const std::string& marker_key) const;
  Status SendAllowed(const std::optional<JobLease>& lease) const;
  flow::FailurePolicy FailurePolicyFor() const;

  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<zeebe::Client> zbc_client_;
  std::shared_ptr<api::Client> api_client_;
  std::shared_ptr<script::Runtime> scripts_;
  cache::DocumentSource documents_;
  SendFunction send_;  // empty: the real dispatch
  const DeliverySettings delivery_;
  // Cancelled when the shutdown grace is over: every job context derives from it.
  const Context stopped_ = Context::Background().WithCancel();
  std::shared_ptr<const JobMetrics> metrics_;
  std::unique_ptr<LeaseWatch> lease_watch_ = std::make_unique<LeaseWatch>();
  // As many kept connections to the provider as the worker has handler
  // threads, and so sends at once.
  const utils::Dispatch dispatch_;
};

}  // namespace sms::bll
