#include "src/flow/worker.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "src/flow/internal/lease_watch.h"
#include "src/flow/retry.h"
#include "src/logger/logger.h"

namespace sms::flow {
namespace {

using std::chrono::milliseconds;

// No irreversible step starts in the last stretch of a lease: the lease less
// this margin (at most a fifth of the lease) is the job's lease end.
constexpr milliseconds kLeaseMargin{2000};

std::int64_t EpochMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Worker::Worker(std::shared_ptr<const Node> node, WorkerClients clients, WorkerSettings settings,
               std::shared_ptr<const JobMetrics> metrics)
    : node_(std::move(node)),
      clients_(std::move(clients)),
      settings_(settings),
      metrics_(std::move(metrics)),
      lease_watch_(std::make_unique<internal::LeaseWatch>()) {}

Worker::~Worker() = default;

Result<std::function<void()>> Worker::Open() {
  zeebe::JobWorkerConfig worker;
  worker.jobType = node_->JobType();
  worker.timeout = settings_.job_lease;
  worker.concurrency = settings_.concurrency;
  worker.maxJobsActive = settings_.max_jobs;
  worker.handler = [this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    HandleJob(client, job);
  };
  auto opened = clients_.engine->NewJobWorker(std::move(worker));
  if (!opened.ok()) return opened.error();
  std::shared_ptr<zeebe::JobWorker> handle = *opened;
  return std::function<void()>([this, handle] {
    // Close stops activating and hands buffered jobs back at once; the jobs
    // in flight get the grace, after which their contexts are cancelled.
    std::promise<void> closed;
    std::thread grace([this, done = closed.get_future()] {
      if (done.wait_for(settings_.shutdown_grace) == std::future_status::ready) return;
      logger::Warnf("jobs still running after the shutdown grace of {} ms: no more sends start",
                    settings_.shutdown_grace.count());
      stopped_.Cancel();
    });
    handle->Close();
    closed.set_value();
    grace.join();
  });
}

JobLease Worker::LeaseOf(const zeebe::ActivatedJob& job) const {
  const milliseconds margin = std::min(kLeaseMargin, settings_.job_lease / 5);
  // A job without a deadline has the lease the worker asked for.
  const milliseconds left = job.deadline > 0 ? milliseconds(job.deadline - EpochMs()) : settings_.job_lease;
  const std::int64_t deadline_ms = job.deadline > 0 ? job.deadline : EpochMs() + left.count();
  return JobLease{job.key, deadline_ms, Context::Clock::now() + left - margin};
}

FailurePolicy Worker::PolicyFor(const std::shared_ptr<const JobLease>& lease) const {
  FailurePolicy policy;
  // A failure caused outside the job is offered again after a back-off, and
  // a job whose work another attempt held not before that hold has ended.
  policy.backoff = [base = settings_.retry_backoff, lease](const Error& cause,
                                                           const zeebe::ActivatedJob& job) {
    const milliseconds spaced = IsOutsideCause(cause) ? RetryBackoff(base, job.retries) : milliseconds(0);
    return std::max(spaced, milliseconds(lease->held_until_ms - EpochMs()));
  };
  policy.stopping = [this] { return stopped_.Done(); };
  policy.lease_end = lease->end;
  if (metrics_) policy.failed = [metrics = metrics_](Origin origin) { metrics->CountFailure(origin); };
  return policy;
}

void Worker::HandleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  if (!metrics_) return HandleJobWith(client, job, nullptr);
  const auto start = std::chrono::steady_clock::now();
  metrics_->activated->Inc();
  metrics_->in_flight->Add(1);
  CountingJobClient counting(client, *metrics_);
  // The job's time ends when its command's answer was taken, which may be
  // after this returns.
  HandleJobWith(counting, job, [metrics = metrics_, start](std::chrono::steady_clock::time_point ended) {
    metrics->in_flight->Add(-1);
    metrics->duration->Observe(std::chrono::duration<double>(ended - start).count());
  });
}

void Worker::HandleJobWith(zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                           std::function<void(std::chrono::steady_clock::time_point)> ended) {
  // Shared with the failure path, which may run after this returns.
  const auto lease = std::make_shared<const JobLease>(LeaseOf(job));
  Context ctx = stopped_.WithTimeout(kJobTimeout).WithCancel();
  // The platform calls end at the lease end at the latest.
  internal::LeaseWatch::Scope watched(*lease_watch_, lease->end, ctx);
  FailurePolicy policy = PolicyFor(lease);
  policy.ended = std::move(ended);
  Flow(
      ctx, client, job, Templating{*clients_.api, *clients_.scripts},
      [this, &ctx, &lease](const std::string& project, const json::Value& config) {
        return node_->Handle(NodeJob{ctx, stopped_, lease.get(), project}, config);
      },
      std::move(policy));
  ctx.Cancel();
}

}  // namespace sms::flow
