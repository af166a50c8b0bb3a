// The job shell: everything around a node's handling of a job. A Worker
// subscribes to its node's job type, takes each activated job through the
// pipeline (decoding, substitution, the node, the completion) within the
// job's budget and lease, spaces the retries of failures caused outside the
// job, hands jobs back when the service stops, and counts what happens.
//
// Thread safety: a Worker is built once by the object graph; its handler
// runs on the job worker's threads at once and only reads the worker's
// settings and shared clients (safe for concurrent use). The stop context is
// thread-safe, and the lease watch guards its own state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/flow/job_metrics.h"
#include "src/flow/node.h"
#include "src/script/script.h"
#include "src/zeebe/zeebe.h"

namespace sms::flow {

namespace internal {
class LeaseWatch;
}

// How a worker takes, spaces and gives back jobs.
struct WorkerSettings {
  // The base of the retry back-off for failures caused outside the job.
  std::chrono::milliseconds retry_backoff{std::chrono::seconds(5)};
  // How long a stop waits for jobs in flight.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(30)};
  // The lease the worker asks for its jobs.
  std::chrono::milliseconds job_lease{std::chrono::minutes(5)};
  int concurrency = 4;  // jobs handled at once, one thread each
  int max_jobs = 32;    // jobs held activated at most
};

// The clients a worker's jobs reach beyond the node: the engine, and what
// substitution resolves references and evaluates scripts with.
struct WorkerClients {
  std::shared_ptr<zeebe::Client> engine;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<script::Runtime> scripts;
};

class Worker {
 public:
  // `metrics` may be null: nothing is counted.
  Worker(std::shared_ptr<const Node> node, WorkerClients clients, WorkerSettings settings,
         std::shared_ptr<const JobMetrics> metrics = nullptr);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Opens the job worker for the node's job type and returns its stop
  // function, which stops activating, hands buffered jobs back, lets running
  // handlers finish within the shutdown grace (after it, the jobs' contexts
  // are cancelled and what fails is handed back) and returns. Keep this
  // object alive until the stop function has run.
  Result<std::function<void()>> Open();

  // One job through the shell: the pipeline within the job's budget and
  // lease, the failure policy, the counting.
  void HandleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);

  // The lease of an activated job under this worker's settings.
  JobLease LeaseOf(const zeebe::ActivatedJob& job) const;

 private:
  // HandleJob without the counting. `ended` (may be empty) is called when
  // the engine has answered the job's command.
  void HandleJobWith(zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                     std::function<void(std::chrono::steady_clock::time_point)> ended);
  FailurePolicy PolicyFor(const std::shared_ptr<const JobLease>& lease) const;

  const std::shared_ptr<const Node> node_;
  const WorkerClients clients_;
  const WorkerSettings settings_;
  const std::shared_ptr<const JobMetrics> metrics_;
  // Cancelled when the shutdown grace is over: every job context derives from it.
  const Context stopped_ = Context::Background().WithCancel();
  const std::unique_ptr<internal::LeaseWatch> lease_watch_;
};

}  // namespace sms::flow
