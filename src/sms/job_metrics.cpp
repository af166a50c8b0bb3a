/*
 * Registers the SMS worker's metrics and records engine commands and provider refusals in them.
 * Registration creates each labelled child up front and then hands the set out as const, so
 * counting afterwards only looks up children in maps that no longer change. Status codes are cut
 * out of error message text, and a code that has no child falls back to a catch-all one, which
 * keeps the label sets fixed. The counting job client wraps another client, forwards each command
 * to it and records the answer, also when that answer arrives later through a callback.
 */
#include "src/sms/job_metrics.h"

#include <array>
#include <cctype>
#include <chrono>

namespace sms::bll {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time cannot distort a measured duration.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CountCommand falls back to the "Unknown" entry without checking that it exists, so it must stay
// in this list.
constexpr std::array<const char*, 17> kGrpcCodes = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// Registers everything but the send figures.
Status RegisterJobs(metrics::Registry& r, JobMetrics& m) {
  const auto seconds = metrics::ExponentialBounds(0.001, 2, 16);  // 1 ms to about 33 s
  // From here `st` keeps the first error: each later step runs only while it is ok, so a failure
  // skips the rest and is what the caller gets.
  Status st = metrics::Child(r.AddCounter("sms_jobs_activated_total", "Jobs handed to the SMS handler."), {},
                             m.activated);
  if (st.ok())
    st = metrics::Child(r.AddCounter("sms_jobs_completed_total", "Jobs completed."), {}, m.completed);
  if (!st.ok()) return st;
  auto failed =
      r.AddCounter("sms_jobs_failed_total", "Jobs failed back to the engine, by reason.", {"reason"});
  if (!failed.ok()) return failed.error();
  // The enum's value is the index into `m.failed`, so a new reason needs both a place in
  // kFailureReasons and room in that array.
  for (flow::FailureReason reason : flow::kFailureReasons) {
    if (st.ok())
      st = metrics::Child(*failed, {std::string(flow::ReasonLabel(reason))},
                          m.failed[static_cast<std::size_t>(reason)]);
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
  // These two names are the only methods CountCommand accepts. Each gets a counter per gRPC code,
  // 2 * 17 = 34 in all, and one histogram without a code label.
  for (const char* method : {"CompleteJob", "FailJob"}) {
    for (const char* code : kGrpcCodes) {
      auto counter = requests->WithLabels({method, code});
      if (!counter.ok()) return counter.error();
      // The first code of a method creates its inner map here; the const counting methods can only
      // look entries up.
      m.engine_requests[method].emplace(code, *counter);
    }
    auto histogram = duration->WithLabels({method});
    if (!histogram.ok()) return histogram.error();
    m.engine_duration.emplace(method, *histogram);
  }
  return OkStatus();
}

// The Codes the provider documents for a refused SendSms request.
constexpr const char* kProviderCodes[] = {"isp.RAM_PERMISSION_DENY",
                                          "isp.SYSTEM_ERROR",
                                          "isv.ACCOUNT_ABNORMAL",
                                          "isv.ACCOUNT_NOT_EXISTS",
                                          "isv.AMOUNT_NOT_ENOUGH",
                                          "isv.BLACK_KEY_CONTROL_LIMIT",
                                          "isv.BUSINESS_LIMIT_CONTROL",
                                          "isv.DAY_LIMIT_CONTROL",
                                          "isv.DENY_IP_RANGE",
                                          "isv.DOMESTIC_NUMBER_NOT_SUPPORTED",
                                          "isv.EXTEND_CODE_ERROR",
                                          "isv.INVALID_JSON_PARAM",
                                          "isv.INVALID_PARAMETERS",
                                          "isv.MOBILE_COUNT_OVER_LIMIT",
                                          "isv.MOBILE_NUMBER_ILLEGAL",
                                          "isv.OUT_OF_SERVICE",
                                          "isv.PARAM_LENGTH_LIMIT",
                                          "isv.PARAM_NOT_SUPPORT_URL",
                                          "isv.PRODUCT_UN_SUBSCRIPT",
                                          "isv.PRODUCT_UNSUBSCRIBE",
                                          "isv.SMS_CONTENT_ILLEGAL",
                                          "isv.SMS_SIGN_ILLEGAL",
                                          "isv.SMS_SIGNATURE_ILLEGAL",
                                          "isv.SMS_SIGNATURE_SCENE_ILLEGAL",
                                          "isv.SMS_TEMPLATE_ILLEGAL",
                                          "isv.TEMPLATE_MISSING_PARAMETERS",
                                          "isv.TEMPLATE_PARAMS_ILLEGAL",
                                          "InvalidAccessKeyId.NotFound",
                                          "InvalidAccessKeyId.Inactive",
                                          "InvalidTimeStamp.Expired",
                                          "SignatureDoesNotMatch",
                                          "SignatureNonceUsed",
                                          "Throttling",
                                          "Throttling.User",
                                          "other"};

Status RegisterSends(metrics::Registry& r, JobMetrics& m) {
  auto refusals =
      r.AddCounter("sms_send_refusals_total", "SMS requests the provider refused, by its Code.", {"code"});
  if (!refusals.ok()) return refusals.error();
  // The list ends with "other", which gets a child like the real codes; CountRefusal relies on it
  // being there.
  for (const char* code : kProviderCodes) {
    auto counter = refusals->WithLabels({code});
    if (!counter.ok()) return counter.error();
    m.refusals.emplace(code, *counter);
  }
  auto sends = r.AddCounter("sms_sends_total", "SMS requests by outcome.", {"outcome"});
  if (!sends.ok()) return sends.error();
  // Sms::Send records one of the first three outcomes per attempt, so a request accepted on its
  // third attempt adds three counts. "skipped_sent" is counted by SendOnce, where no attempt is
  // made.
  Status st = metrics::Child(*sends, {"accepted"}, m.sends_accepted);
  if (st.ok()) st = metrics::Child(*sends, {"refused"}, m.sends_refused);
  if (st.ok()) st = metrics::Child(*sends, {"transport_error"}, m.sends_transport_error);
  if (st.ok()) st = metrics::Child(*sends, {"skipped_sent"}, m.sends_skipped_sent);
  // Twelve bounds doubling from 5 ms: the last is 0.005 * 2^11 = 10.24 s.
  if (st.ok())
    st = metrics::Child(r.AddHistogram("sms_send_duration_seconds", "Time of one SMS request.",
                                       metrics::ExponentialBounds(0.005, 2, 12)),
                        {}, m.send_duration);
  return st;
}

}  // namespace

Result<std::shared_ptr<const JobMetrics>> JobMetrics::Register(std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<JobMetrics>();
  if (Status st = RegisterJobs(*registry, *m); !st.ok()) return st.error();
  if (Status st = RegisterSends(*registry, *m); !st.ok()) return st.error();
  // Moved only now, because both registrations above still dereference `registry`.
  m->registry = std::move(registry);
  return std::shared_ptr<const JobMetrics>(std::move(m));
}

// Returns the text between the first "Code: " and the next comma, or "" without that marker. For
// "Code: Throttling, x" the code starts at 6 and the comma is at 16, which gives the 10 characters
// "Throttling".
std::string ProviderCodeOf(const std::string& message) {
  const std::string marker = "Code: ";
  const std::size_t at = message.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  const std::size_t end = message.find(',', start);
  // Without a comma the code runs to the end of the message.
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The code must match a listed one exactly; an unlisted or empty code counts as "other".
void JobMetrics::CountRefusal(const std::string& message) const {
  auto counter = refusals.find(ProviderCodeOf(message));
  (counter != refusals.end() ? counter : refusals.find("other"))->second.Inc();
}

// Reads the letters that follow "code = ": "code = Unavailable desc" gives "Unavailable", from 7
// up to the space at 18.
std::string GrpcCodeOf(const std::string& message) {
  const std::string marker = "code = ";
  const std::size_t at = message.find(marker);
  if (at == std::string::npos) return "Unknown";
  const std::size_t start = at + marker.size();
  // The cast in the loop is needed because isalpha is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  std::size_t end = start;
  while (end < message.size() && std::isalpha(static_cast<unsigned char>(message[end]))) ++end;
  // A marker with no letter after it counts as "Unknown" too.
  return end > start ? message.substr(start, end - start) : "Unknown";
}

// `method` must be one of the two registered names, as at() throws for another. The duration is
// observed for failed commands as well.
void JobMetrics::CountCommand(const char* method, const Status& result, double seconds) const {
  const std::string code = result.ok() ? "OK" : GrpcCodeOf(result.message());
  const auto& by_code = engine_requests.at(method);
  auto counter = by_code.find(code);
  (counter != by_code.end() ? counter : by_code.find("Unknown"))->second.Inc();
  engine_duration.at(method).Observe(seconds);
}

// A failed command shows only in the engine request figures; `completed` counts jobs whose
// completion the engine accepted.
void JobMetrics::CountCompletion(const Status& result, double seconds) const {
  CountCommand("CompleteJob", result, seconds);
  if (result.ok()) completed->Inc();
}

Status CountingJobClient::CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) {
  const auto start = Clock::now();
  Status sent = inner_.CompleteJob(ctx, jobKey, variables);
  metrics_.CountCompletion(sent, SecondsSince(start));
  return sent;
}

// The callback holds the metrics and not `this`: handleJob keeps this wrapper on its stack and may
// return before the answer comes. The metrics must therefore outlive each pending answer. `start`
// is taken while the callback is built, before the command goes out.
void CountingJobClient::CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                                        zeebe::AnswerHandler then) {
  inner_.CompleteJobThen(ctx, jobKey, variables,
                         [&metrics = metrics_, start = Clock::now(),
                          then = std::move(then)](const zeebe::CommandAnswer& answer) {
                           // Measured to the answer's own time, so a delay before this callback
                           // runs is not counted.
                           metrics.CountCompletion(answer.status,
                                                   std::chrono::duration<double>(answer.at - start).count());
                           // The answer's client is wrapped again so that commands `then` issues
                           // through it are counted too. This wrapper lives only until `then`
                           // returns.
                           CountingJobClient counting(answer.client, metrics);
                           then(zeebe::CommandAnswer{answer.status, answer.at, counting});
                         });
}

Status CountingJobClient::FailJob(const Context& ctx, const zeebe::FailJobCommand& command) {
  const auto start = Clock::now();
  Status sent = inner_.FailJob(ctx, command);
  metrics_.CountCommand("FailJob", sent, SecondsSince(start));
  // A hand-back is an ordinary FailJob recognised by its message, so it also counts as a FailJob
  // request. It counts as handed back only once the engine has accepted it.
  if (sent.ok() && command.errorMessage == zeebe::kWorkerStoppedMessage) metrics_.handed_back->Inc();
  return sent;
}

}  // namespace sms::bll
