/*
 * Runs the job metrics against a real registry and reads the resulting series back by name. One
 * test sends commands through a counting client to a scripted engine; the other calls CountFailure
 * directly. Each test makes its own registry, so its counts start from zero.
 */
#include "src/flow/job_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/metrics_sample.h"

namespace sms::flow {
namespace {

// The engine's side of one job's commands: answers with `answer`.
class ScriptedJobClient : public zeebe::JobClient {
 public:
  Status CompleteJob(const Context&, std::int64_t, const std::string&) override { return answer; }
  Status FailJob(const Context&, const zeebe::FailJobCommand&) override { return answer; }
  // Read afresh by each command, so a test can change the engine's reply between two calls.
  Status answer = OkStatus();
};

using testsupport::Sample;

TEST(CountingJobClient, CountsJobsByOutcomeAndCommandsByCode) {
  auto shared = std::make_shared<metrics::Registry>();
  const metrics::Registry& registry = *shared;
  auto registered = JobMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  ScriptedJobClient engine;
  // The client keeps references to both the engine and the metrics, so `engine` and `registered`
  // have to outlive it.
  CountingJobClient client(engine, **registered);
  const Context ctx = Context::Background();

  ASSERT_TRUE(client.CompleteJob(ctx, 1, "{}").ok());
  // An ordinary failure message: this adds to the FailJob commands but not to the jobs handed
  // back.
  ASSERT_TRUE(client.FailJob(ctx, {2, 2, "未找到配置字段", std::chrono::milliseconds(0)}).ok());
  ASSERT_TRUE(client.FailJob(ctx, {3, 3, zeebe::kWorkerStoppedMessage, std::chrono::milliseconds(0)}).ok());
  // The engine client's error for a gRPC status carries the code's name.
  engine.answer = Error("rpc error: code = NotFound desc = gone").Reached(Reach::kAnswered, 5, "NotFound");
  EXPECT_FALSE(client.CompleteJob(ctx, 4, "{}").ok());
  // Carries the stop message but is refused, so it must leave the handed-back count alone.
  EXPECT_FALSE(client.FailJob(ctx, {5, 3, zeebe::kWorkerStoppedMessage, std::chrono::milliseconds(0)}).ok());

  // Of the two completions only job 1 was accepted, and of the two hand-backs only job 3, so both
  // counts are 1.
  EXPECT_EQ(Sample(registry, "sms_jobs_completed_total"), 1);
  EXPECT_EQ(Sample(registry, "sms_jobs_handed_back_total"), 1);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="CompleteJob",code="OK"})"), 1);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="CompleteJob",code="NotFound"})"), 1);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="FailJob",code="OK"})"), 2);
  EXPECT_EQ(Sample(registry, R"(sms_engine_requests_total{method="FailJob",code="NotFound"})"), 1);
  // The histogram takes refused commands too: job 1 with OK and job 4 with NotFound make 2.
  EXPECT_EQ(Sample(registry, R"(sms_engine_request_duration_seconds_count{method="CompleteJob"})"), 2);
}

// Every reason class is written out at zero from the start and counts on
// its own series only.
TEST(JobMetrics, CountsFailuresByReason) {
  auto shared = std::make_shared<metrics::Registry>();
  auto registered = JobMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  // Each origin has a different count, so two swapped series would show; kScript stays at 0 to
  // check a series that was never incremented.
  const std::map<Origin, int> failures = {
      {Origin::kJobData, 1}, {Origin::kStore, 2},  {Origin::kPlatform, 3},
      {Origin::kScript, 0},  {Origin::kEngine, 4},
  };
  for (const auto& [reason, times] : failures)
    for (int i = 0; i < times; ++i) (*registered)->CountFailure(reason);
  for (const auto& [reason, times] : failures) {
    // For kStore this builds sms_jobs_failed_total{reason="store"}, which must read 2.
    const std::string series = "sms_jobs_failed_total{reason=\"" + std::string(OriginLabel(reason)) + "\"}";
    EXPECT_EQ(Sample(*shared, series), times) << series;
  }
}

}  // namespace
}  // namespace sms::flow
