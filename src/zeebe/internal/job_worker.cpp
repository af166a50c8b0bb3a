#include "src/zeebe/internal/job_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "src/logger/logger.h"

namespace sms::zeebe::internal {
namespace {

constexpr std::chrono::milliseconds kMinBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr double kBackoffFactor = 1.6;
constexpr double kJitter = 0.1;
constexpr auto kCallDeadlineMargin = std::chrono::seconds(10);
constexpr auto kHandBackTimeout = std::chrono::seconds(2);

ActivatedJob FromProto(const gateway_protocol::ActivatedJob& p) {
  ActivatedJob job;
  job.key = p.key();
  job.type = p.type();
  job.processInstanceKey = p.processinstancekey();
  job.bpmnProcessId = p.bpmnprocessid();
  job.processDefinitionVersion = p.processdefinitionversion();
  job.processDefinitionKey = p.processdefinitionkey();
  job.elementId = p.elementid();
  job.elementInstanceKey = p.elementinstancekey();
  job.customHeaders = p.customheaders();
  job.worker = p.worker();
  job.retries = p.retries();
  job.deadline = p.deadline();
  job.variables = p.variables();
  job.tenantId = p.tenantid();
  return job;
}

// A reply larger than the client's receive bound: the client refuses it
// whole ("Received message larger than max (5000000 vs. 4194304)").
bool IsReplyTooLarge(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().find("larger than max") != std::string::npos;
}

}  // namespace

JobWorkerImpl::JobWorkerImpl(std::shared_ptr<Connection> connection, std::shared_ptr<JobClient> client,
                             JobWorkerConfig config)
    : connection_(std::move(connection)),
      client_(std::move(client)),
      config_(std::move(config)),
      poll_threshold_(static_cast<int>(std::lround(config_.maxJobsActive * config_.pollThreshold))),
      poll_interval_(config_.pollInterval),
      activation_cap_(config_.maxJobsActive),
      jitter_rng_(std::random_device{}()) {}

JobWorkerImpl::~JobWorkerImpl() { Close(); }

void JobWorkerImpl::Start() {
  for (int i = 0; i < std::max(1, config_.concurrency); ++i)
    handlers_.emplace_back([this] { HandlerLoop(); });
  poller_ = std::thread([this] { PollLoop(); });
}

void JobWorkerImpl::Close() {
  MutexLock close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  std::deque<ActivatedJob> unstarted;
  {
    MutexLock lock(mu_);
    closing_ = true;
    held_ -= static_cast<int>(buffer_.size());
    unstarted.swap(buffer_);
    if (open_call_ != nullptr) open_call_->TryCancel();
  }
  poller_cv_.notify_all();
  handler_cv_.notify_all();
  for (const auto& job : unstarted) HandBack(job);
  if (poller_.joinable()) poller_.join();
  for (auto& handler : handlers_) {
    if (handler.joinable()) handler.join();
  }
}

bool JobWorkerImpl::ShouldPoll() const { return held_ <= poll_threshold_; }

// A call that brought jobs is followed at once by the next when the worker
// still has room, so that a long poll stays open while the jobs are handled
// and a job arriving meanwhile is not held back until one of them finishes.
// After a call that ended empty or failed the next waits as before.
void JobWorkerImpl::PollLoop() {
  MutexLock lock(mu_);
  bool poll_now = true;
  while (!closing_) {
    if (!poll_now) {
      // Woken early when a handler finishes a job; polls at least every interval.
      poller_cv_.wait_for(lock.native(), poll_interval_);
      if (closing_) break;
    }
    poll_now = false;
    if (!ShouldPoll()) continue;
    int max_jobs = std::min(config_.maxJobsActive - held_, activation_cap_);
    lock.Unlock();
    const bool brought_jobs = ActivateJobs(max_jobs);
    lock.Lock();
    poll_now = brought_jobs;
  }
}

bool JobWorkerImpl::ActivateJobs(int max_jobs) {
  gateway_protocol::ActivateJobsRequest request;
  request.set_type(config_.jobType);
  request.set_worker(config_.name);
  request.set_timeout(config_.timeout.count());
  request.set_maxjobstoactivate(max_jobs);
  request.set_requesttimeout(config_.requestTimeout.count());
  for (const auto& name : config_.fetchVariables) request.add_fetchvariable(name);

  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + config_.requestTimeout + kCallDeadlineMargin);
  Result<std::string> token = connection_->Authorize(call);
  if (!token) {
    logger::Errorf("Failed to activate jobs for worker '{}': {}", config_.name, token.error().message());
    MutexLock lock(mu_);
    poll_interval_ = NextBackoff(poll_interval_);
    return false;
  }
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    open_call_ = &call;
  }
  auto reader = connection_->stub().ActivateJobs(&call, request);
  gateway_protocol::ActivateJobsResponse response;
  int received = 0;
  while (reader->Read(&response)) {
    MutexLock lock(mu_);
    if (closing_) {  // drained until the cancellation ends the stream; what came is handed back
      lock.Unlock();
      for (const auto& job : response.jobs()) HandBack(FromProto(job));
      continue;
    }
    for (const auto& job : response.jobs()) buffer_.push_back(FromProto(job));
    held_ += response.jobs_size();
    received += response.jobs_size();
    lock.Unlock();
    // One handler for each job: waking every idle handler for a lone job
    // costs each of the others a wake-up for nothing. Woken after the lock
    // is let go, a handler does not wake only to wait for it.
    for (int i = 0; i < response.jobs_size(); ++i) handler_cv_.notify_one();
  }
  grpc::Status status = reader->Finish();
  {
    MutexLock lock(mu_);
    open_call_ = nullptr;
    if (closing_) return false;
    if (status.ok()) activation_cap_ = config_.maxJobsActive;
  }
  if (!status.ok()) {
    HandleActivationError(status, *token, max_jobs);
    return false;
  }
  return received > 0;
}

void JobWorkerImpl::HandBack(const ActivatedJob& job) {
  FailJobCommand command{job.key, job.retries, kWorkerStoppedMessage, std::chrono::milliseconds(0)};
  Status sent = client_->FailJob(Context::Background().WithTimeout(kHandBackTimeout), command);
  if (!sent.ok()) {
    logger::Warnf("job worker '{}': job {} could not be handed back: {}", config_.name, job.key,
                  sent.message());
  }
}

bool JobWorkerImpl::HandleActivationError(const grpc::Status& status, const std::string& token,
                                          int max_jobs) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) connection_->Refused(token);
  if (IsReplyTooLarge(status)) {
    // The jobs of that reply stay activated until their lease ends; fewer
    // per reply lets the ones beside a large job through at the next offer.
    MutexLock lock(mu_);
    activation_cap_ = std::max(1, max_jobs / 2);
    logger::Errorf(
        "Failed to activate jobs for worker '{}': the reply was too large ({}); asking for {} jobs",
        config_.name, status.error_message(), activation_cap_);
    return true;
  }
  logger::Errorf("Failed to activate jobs for worker '{}': {}", config_.name,
                 FromGrpcStatus(status).message());
  if (!IsTransient(status.error_code())) return false;
  MutexLock lock(mu_);
  poll_interval_ = NextBackoff(poll_interval_);
  return true;
}

// interval × 1.6 with ±10 % jitter, clamped to [50 ms, 5 s].
std::chrono::milliseconds JobWorkerImpl::NextBackoff(std::chrono::milliseconds current) {
  double next = static_cast<double>(current.count()) * kBackoffFactor;
  std::uniform_real_distribution<double> jitter(-kJitter, kJitter);
  next += next * jitter(jitter_rng_);
  next = std::clamp(next, static_cast<double>(kMinBackoff.count()), static_cast<double>(kMaxBackoff.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(next));
}

// A handler that completes its job through CompleteJobThen leaves the
// answer on this thread's queue: it is collected after the next job when
// more jobs wait, at once when none does, and before the thread ends. The
// job's place is given back when its command has been sent.
void JobWorkerImpl::HandlerLoop() {
  grpc::CompletionQueue answers;
  std::unique_ptr<PendingCompletion> pending;
  MutexLock lock(mu_);
  for (;;) {
    if (pending && buffer_.empty()) {
      lock.Unlock();
      Settle(pending);
      lock.Lock();
      continue;
    }
    handler_cv_.wait(lock.native(), [this]() SMS_REQUIRES(mu_) { return closing_ || !buffer_.empty(); });
    if (closing_) break;
    ActivatedJob job = std::move(buffer_.front());
    buffer_.pop_front();
    lock.Unlock();
    DeferringClient client(*connection_, *client_, answers);
    RunHandler(client, job);
    Settle(pending);
    pending = client.TakePending();
    lock.Lock();
    JobFinished();
  }
  lock.Unlock();
  Settle(pending);
  answers.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (answers.Next(&tag, &ok)) {
  }
}

void JobWorkerImpl::RunHandler(JobClient& client, const ActivatedJob& job) {
  Guarded(job.key, [&] { config_.handler(client, job); });
}

void JobWorkerImpl::Settle(std::unique_ptr<PendingCompletion>& pending) {
  if (!pending) return;
  Guarded(pending->job_key(), [&] { pending->Settle(*connection_, *client_); });
  pending.reset();
}

void JobWorkerImpl::Guarded(std::int64_t job_key, const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    logger::Errorf("job worker '{}': handler of job {} threw: {}", config_.name, job_key, e.what());
  } catch (...) {
    logger::Errorf("job worker '{}': handler of job {} threw", config_.name, job_key);
  }
}

void JobWorkerImpl::JobFinished() {
  --held_;
  poll_interval_ = config_.pollInterval;
  // The poller waits for room: a finished job that leaves the worker
  // above the poll threshold would wake it for nothing.
  if (ShouldPoll()) poller_cv_.notify_one();
}

}  // namespace sms::zeebe::internal
