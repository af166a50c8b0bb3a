/*
 * Registers the metrics of job handling and engine commands, and counts the commands sent through
 * a wrapped job client. Register has to succeed before anything is counted, because it fills in
 * the handles that the counting methods use without checking. CountingJobClient forwards a command
 * to the inner client, measures the time to its answer and hands both to JobMetrics, which picks
 * the series by method and status name.
 */
#include "src/flow/job_metrics.h"

#include <array>
#include <chrono>

namespace sms::flow {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The names must be spelled as in an error's peer code, since they are matched as text; a name not
// listed here is counted as "Unknown".
constexpr std::array<const char*, 17> kGrpcCodes = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

Status RegisterJobs(metrics::Registry& r, JobMetrics& m) {
  const auto seconds = metrics::ExponentialBounds(0.001, 2, 16);  // 1 ms to about 33 s
  Status st = metrics::Child(r.AddCounter("sms_jobs_activated_total", "Jobs handed to the SMS handler."), {},
                             m.activated);
  if (st.ok())
    st = metrics::Child(r.AddCounter("sms_jobs_completed_total", "Jobs completed."), {}, m.completed);
  if (!st.ok()) return st;
  auto failed =
      r.AddCounter("sms_jobs_failed_total", "Jobs failed back to the engine, by reason.", {"reason"});
  if (!failed.ok()) return failed.error();
  // The enumerator's number is the index into `failed`, as in CountFailure, so each must be below
  // kOrigins.size(), which is 5.
  for (Origin origin : kOrigins) {
    if (st.ok())
      st = metrics::Child(*failed, {std::string(OriginLabel(origin))},
                          m.failed[static_cast<std::size_t>(origin)]);
  }
  if (st.ok())
    st = metrics::Child(
        r.AddCounter("sms_jobs_handed_back_total", "Jobs handed back unfinished by a stopping worker."), {},
        m.handed_back);
  if (st.ok())
    st = metrics::Child(
        r.AddHistogram("sms_job_duration_seconds", "Time from activation to the job's command.", seconds), {},
        m.duration);
  if (st.ok()) st = metrics::Child(r.AddGauge("sms_jobs_in_flight", "Jobs being handled."), {}, m.in_flight);
  if (!st.ok()) return st;
  auto requests = r.AddCounter("sms_engine_requests_total", "Engine commands by method and gRPC status.",
                               {"method", "code"});
  if (!requests.ok()) return requests.error();
  auto duration =
      r.AddHistogram("sms_engine_request_duration_seconds", "Engine command time.", seconds, {"method"});
  if (!duration.ok()) return duration.error();
  // These must be the very names given to CountCommand, whose at() throws for a method without an
  // entry. Two methods with 17 codes each make 34 counters.
  for (const char* method : {"CompleteJob", "FailJob"}) {
    for (const char* code : kGrpcCodes) {
      auto counter = requests->WithLabels({method, code});
      if (!counter.ok()) return counter.error();
      m.engine_requests[method].emplace(code, *counter);
    }
    auto histogram = duration->WithLabels({method});
    if (!histogram.ok()) return histogram.error();
    m.engine_duration.emplace(method, *histogram);
  }
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<const JobMetrics>> JobMetrics::Register(std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<JobMetrics>();
  if (Status st = RegisterJobs(*registry, *m); !st.ok()) return st.error();
  // Moved only now, since RegisterJobs needed the registry above.
  m->registry = std::move(registry);
  return std::shared_ptr<const JobMetrics>(std::move(m));
}

void JobMetrics::CountCommand(const char* method, const Status& result, double seconds) const {
  const std::string& peer_code = result.ok() ? std::string() : result.error().peer_code();
  const std::string code = result.ok() ? "OK" : peer_code.empty() ? "Unknown" : peer_code;
  // The maps no longer change after registration, so threads can search them at once without a
  // lock. An unlisted code falls back to the "Unknown" counter, which keeps the set of series
  // fixed.
  const auto& by_code = engine_requests.at(method);
  auto counter = by_code.find(code);
  (counter != by_code.end() ? counter : by_code.find("Unknown"))->second.Inc();
  engine_duration.at(method).Observe(seconds);
}

void JobMetrics::CountCompletion(const Status& result, double seconds) const {
  CountCommand("CompleteJob", result, seconds);
  // A refused completion still counts as a command, under its code, but not as a completed job.
  if (result.ok()) completed->Inc();
}

Status CountingJobClient::CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) {
  const auto start = Clock::now();
  Status sent = inner_.CompleteJob(ctx, jobKey, variables);
  metrics_.CountCompletion(sent, SecondsSince(start));
  return sent;
}

void CountingJobClient::CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                                        zeebe::AnswerHandler then) {
  // The callback captures the metrics and not `this`, because it may run after this client is
  // gone; the JobMetrics object must therefore outlive every pending answer. The start time is
  // taken here, before the command is sent.
  inner_.CompleteJobThen(ctx, jobKey, variables,
                         [&metrics = metrics_, start = Clock::now(),
                          then = std::move(then)](const zeebe::CommandAnswer& answer) {
                           // Measured up to the answer's own time stamp, so a delay before this
                           // callback runs is not charged to the engine.
                           metrics.CountCompletion(answer.status,
                                                   std::chrono::duration<double>(answer.at - start).count());
                           // Wraps the client that came with the answer, so that the handler's
                           // further commands are counted as well. The wrapper lives only until
                           // `then` returns.
                           CountingJobClient counting(answer.client, metrics);
                           then(zeebe::CommandAnswer{answer.status, answer.at, counting});
                         });
}

Status CountingJobClient::FailJob(const Context& ctx, const zeebe::FailJobCommand& command) {
  const auto start = Clock::now();
  Status sent = inner_.FailJob(ctx, command);
  metrics_.CountCommand("FailJob", sent, SecondsSince(start));
  // A hand-back is told from a failure by its message text alone, so a stopping worker must send
  // exactly this constant. It counts only once the engine has accepted it.
  if (sent.ok() && command.errorMessage == zeebe::kWorkerStoppedMessage) metrics_.handed_back->Inc();
  return sent;
}

}  // namespace sms::flow
