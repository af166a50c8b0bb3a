// The job worker: one poller thread keeps one ActivateJobs call open at a time
// and buffers what it activates; `concurrency` handler threads take jobs from
// the buffer and run the handler.
//
// A job is held from its activation until its handler has sent its
// command; a completion sent through CompleteJobThen is collected by the
// same handler thread later (see deferred_completion.h), so a worker holds
// at most `concurrency` unanswered completions beyond maxJobsActive.
//
// Thread safety: all shared state (buffer, held-job count, open call, poll
// interval, closing flag) is guarded by `mu_`; the poller and the handlers
// wait on their own condition variables. Close may be called from any thread
// but a handler's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/zeebe/internal/connection.h"
#include "src/zeebe/internal/deferred_completion.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe::internal {

class JobWorkerImpl : public JobWorker {
 public:
  JobWorkerImpl(std::shared_ptr<Connection> connection, std::shared_ptr<JobClient> client,
                JobWorkerConfig config);
  ~JobWorkerImpl() override;

  void Start();
  void Close() override;

 private:
  using Clock = std::chrono::steady_clock;

  void PollLoop();
  // One ActivateJobs call; true when it brought jobs and ended well.
  bool ActivateJobs(int max_jobs);
  bool HandleActivationError(const grpc::Status& status, const std::string& token, int max_jobs);
  void HandlerLoop();
  void RunHandler(JobClient& client, const ActivatedJob& job);
  // Collects the completion a handler left behind, if any, and runs what
  // follows it; `pending` is empty afterwards.
  void Settle(std::unique_ptr<PendingCompletion>& pending);
  // Runs the handler's code for a job; what it throws is logged.
  void Guarded(std::int64_t job_key, const std::function<void()>& run);
  // Gives a job's place back and wakes the poller when there is room.
  void JobFinished() SMS_REQUIRES(mu_);
  // Fails a job that was activated but not started with its retries unchanged
  // and no back-off, so that another worker takes it at once.
  void HandBack(const ActivatedJob& job);
  bool ShouldPoll() const SMS_REQUIRES(mu_);
  std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current);

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<JobClient> client_;
  const JobWorkerConfig config_;
  const int poll_threshold_;  // round(maxJobsActive * pollThreshold)

  Mutex mu_;
  std::condition_variable poller_cv_;   // a job finished, or closing
  std::condition_variable handler_cv_;  // a job was buffered, or closing
  std::deque<ActivatedJob> buffer_ SMS_GUARDED_BY(mu_);
  int held_ SMS_GUARDED_BY(mu_) = 0;  // buffered plus running jobs
  bool closing_ SMS_GUARDED_BY(mu_) = false;
  grpc::ClientContext* open_call_ SMS_GUARDED_BY(mu_) = nullptr;  // the ActivateJobs call in flight
  std::chrono::milliseconds poll_interval_ SMS_GUARDED_BY(mu_);   // grows while the gateway refuses
  int activation_cap_ SMS_GUARDED_BY(mu_);                        // halved after a reply too large to read
  std::mt19937 jitter_rng_;                                       // poller thread only

  Mutex close_mu_;  // serialises Close; held while joining
  bool closed_ SMS_GUARDED_BY(close_mu_) = false;
  std::thread poller_;
  std::vector<std::thread> handlers_;
};

}  // namespace sms::zeebe::internal
