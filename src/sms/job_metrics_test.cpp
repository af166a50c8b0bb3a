/*
 * Checks how error texts become metric labels and how job outcomes are counted. Two table tests
 * feed messages to the parsers GrpcCodeOf and ProviderCodeOf. The other tests register JobMetrics
 * in a fresh registry, drive its counters directly or through CountingJobClient, and read the
 * results back from the rendered text with Sample. They therefore also pin the series names and
 * label order of that text.
 */
#include "src/sms/job_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sms::bll {
namespace {

TEST(GrpcCodeOf, ReadsTheCodeOfAnEngineError) {
  // The code is the word after "code = ", wherever the rpc text starts, so the prefixed message
  // still gives Unavailable. A text without that marker, or with nothing after it, gives Unknown
  // rather than an empty label.
  const std::map<std::string, std::string> cases = {
      {"rpc error: code = NotFound desc = Expected to find job", "NotFound"},
      {"rpc error: code = DeadlineExceeded desc = ", "DeadlineExceeded"},
      {"发请求错误: rpc error: code = Unavailable desc = failed to connect", "Unavailable"},
      {"connection refused", "Unknown"},
      {"code = ", "Unknown"},
  };
  for (const auto& [message, code] : cases) EXPECT_EQ(GrpcCodeOf(message), code) << message;
}

// The engine's side of one job's commands: answers with `answer`.
class ScriptedJobClient : public zeebe::JobClient {
 public:
  Status CompleteJob(const Context&, std::int64_t, const std::string&) override { return answer; }
  Status FailJob(const Context&, const zeebe::FailJobCommand&) override { return answer; }
  // The client under test calls into this object, so assigning a new answer changes the reply to
  // the next command.
  Status answer = OkStatus();
};

// Reads one value from the rendered text. The newline in front and the space behind make the match
// cover a whole series name, so a name that is a prefix of another is not mistaken for it; labels
// must be spelled as rendered. The 2 added to the offset skips those two characters. A missing
// series gives -1, which a counter at zero cannot be confused with.
double Sample(const metrics::Registry& registry, const std::string& series) {
  const std::string text = registry.Render();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(CountingJobClient, CountsJobsByOutcomeAndCommandsByCode) {
  auto shared = std::make_shared<metrics::Registry>();
  const metrics::Registry& registry = *shared;
  auto registered = JobMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  ScriptedJobClient engine;
  CountingJobClient client(engine, **registered);
  const Context ctx = Context::Background();

  ASSERT_TRUE(client.CompleteJob(ctx, 1, "{}").ok());
  ASSERT_TRUE(client.FailJob(ctx, {2, 2, "未找到配置字段", std::chrono::milliseconds(0)}).ok());
  ASSERT_TRUE(client.FailJob(ctx, {3, 3, zeebe::kWorkerStoppedMessage, std::chrono::milliseconds(0)}).ok());
  // From here the engine refuses each command, so the next two calls count under NotFound and
  // leave the job outcomes above unchanged.
  engine.answer = Error("rpc error: code = NotFound desc = gone");
  EXPECT_FALSE(client.CompleteJob(ctx, 4, "{}").ok());
  EXPECT_FALSE(client.FailJob(ctx, {5, 3, zeebe::kWorkerStoppedMessage, std::chrono::milliseconds(0)}).ok());

  EXPECT_EQ(Sample(registry, "sms_jobs_completed_total"), 1);
  // Two commands carry kWorkerStoppedMessage, but the engine accepted just the first: 1, not 2.
  EXPECT_EQ(Sample(registry, "sms_jobs_handed_back_total"), 1);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="CompleteJob",code="OK"})"), 1);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="CompleteJob",code="NotFound"})"), 1);
  // Commands count by reply code whatever their message says: the ordinary failure and the
  // accepted hand-back make 2.
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="FailJob",code="OK"})"), 2);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="FailJob",code="NotFound"})"), 1);
  // The duration is observed for refused commands too: one OK and one NotFound make 2.
  EXPECT_EQ(Sample(registry, R"(sms_engine_request_duration_seconds_count{method="CompleteJob"})"), 2);
}

TEST(ProviderCodeOf, ReadsTheCodeOfARefusal) {
  // The code runs from "Code: " to the next comma or the end of the text, dots included. Without
  // "Code: " the result is empty.
  const std::map<std::string, std::string> cases = {
      {"SendSms refused: Code: isv.BUSINESS_LIMIT_CONTROL, Message: limit, RequestId: r1",
       "isv.BUSINESS_LIMIT_CONTROL"},
      {"SendSms failed: HTTP status 400, Code: InvalidAccessKeyId.NotFound, Message: x, RequestId: r2",
       "InvalidAccessKeyId.NotFound"},
      {"SendSms refused: Code: Throttling", "Throttling"},
      {"connection refused", ""},
  };
  for (const auto& [message, code] : cases) EXPECT_EQ(ProviderCodeOf(message), code) << message;
}

// Refusals count under a documented Code, or under "other": never under a
// label value the provider made up.
TEST(JobMetrics, CountsRefusalsByDocumentedCodeOnly) {
  auto shared = std::make_shared<metrics::Registry>();
  auto registered = JobMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  (*registered)->CountRefusal("SendSms refused: Code: isv.MOBILE_NUMBER_ILLEGAL, Message: m, RequestId: r");
  (*registered)->CountRefusal("SendSms refused: Code: isv.MOBILE_NUMBER_ILLEGAL, Message: m, RequestId: r");
  (*registered)->CountRefusal("SendSms refused: Code: 13800000001, Message: m, RequestId: r");
  (*registered)->CountRefusal("SendSms failed: HTTP status 502, Message: bad gateway");
  EXPECT_EQ(Sample(*shared, R"(sms_send_refusals_total{code="isv.MOBILE_NUMBER_ILLEGAL"})"), 2);
  // The made-up code and the HTTP 502 text without a code share this series: 1 + 1.
  EXPECT_EQ(Sample(*shared, R"(sms_send_refusals_total{code="other"})"), 2);
  EXPECT_EQ(shared->Render().find("13800000001"), std::string::npos);
}

// Every reason class is written out at zero from the start and counts on
// its own series only.
TEST(JobMetrics, CountsFailuresByReason) {
  auto shared = std::make_shared<metrics::Registry>();
  auto registered = JobMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  // The counts all differ, so a reason counted on another's series shows up. The 0 for kScript
  // needs its series to exist, since Sample gives -1 for a missing one.
  const std::map<flow::FailureReason, int> failures = {
      {flow::FailureReason::kJobData, 1},  {flow::FailureReason::kStore, 2},
      {flow::FailureReason::kPlatform, 3}, {flow::FailureReason::kScript, 0},
      {flow::FailureReason::kEngine, 4},
  };
  for (const auto& [reason, times] : failures)
    for (int i = 0; i < times; ++i) (*registered)->CountFailure(reason);
  for (const auto& [reason, times] : failures) {
    const std::string series =
        "sms_jobs_failed_total{reason=\"" + std::string(flow::ReasonLabel(reason)) + "\"}";
    EXPECT_EQ(Sample(*shared, series), times) << series;
  }
}

}  // namespace
}  // namespace sms::bll
