// The built service's operations listener against a whole local deployment:
// the counters after a run of job kinds equal what the run made, the scrape
// passes promtool's checks, a real Prometheus server scrapes it, and /readyz
// follows the gateway and Redis going away and coming back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/environment.h"

namespace sms::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Samples = std::map<std::string, double>;

// Holds four strings besides the user ids: selectType, code, signName and content. The evaluation
// counts expected below follow from this: 4 + 1 = 5 for one user and 4 + 2 = 6 for two.
json RecordConfig(const json& users) {
  return {{"selectType", "记录选择"},
          {"users", users},
          {"code", "SMS_154950909"},
          {"signName", "平台通知"},
          {"content", R"({"code":"1234"})"}};
}

// Every sample of an exposition text: "name{labels}" to its value.
Samples Parse(const std::string& text) {
  // Keys keep the label text exactly as exported, so a lookup must spell the labels in the same
  // order. `sms_sends_total{outcome="accepted"} 3` becomes the key
  // `sms_sends_total{outcome="accepted"}` with the value 3.
  Samples samples;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space because label values may contain spaces. This relies on the value
    // ending the line, with no timestamp after it.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// `command -v` is built into the shell, hence `sh -c`. The name becomes part of the command text,
// so it has to be a plain word.
bool HaveTool(const std::string& tool) {
  auto found = testsupport::RunCommand("sh", {"-c", "command -v " + tool}, 5s);
  return found.ok() && found->exit_code == 0;
}

// A deployment with the service serving its listener on a port of its own.
class MetricsEndToEnd : public testing::Test {
 protected:
  // One deployment serves the whole suite, so the counters keep growing from test to test. A
  // failed ASSERT returns early with `env_` still null, and SetUp then fails each test instead of
  // using a missing deployment.
  static void SetUpTestSuite() {
    auto env = Environment::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    port_ = testsupport::FreePort();
    Status started = (*env)->StartService(5, {{"SMS_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)}});
    ASSERT_TRUE(started.ok()) << started.message();
    // StartService waits for the worker to poll the gateway, which says nothing about the
    // listener, so its port is awaited separately.
    ASSERT_TRUE(testsupport::WaitForPort(port_, 10s));
    // Ownership passes to the raw static pointer as the last step; TearDownTestSuite deletes it.
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    env_->SetUsers({{"u1", "13800000001"}, {"u2", "13800000002"}});
    env_->SetCoreStatus(200);
    ASSERT_TRUE(env_->SetSmsMode({{"mode", "ok"}}).ok());
  }

  static httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5, 0);
    return client.Get(path);
  }
  static std::string Scrape() {
    auto reply = Get("/metrics");
    // The ASSERT macros cannot be used in a function that returns a value. A failed scrape is
    // recorded here, and the empty text then parses to no samples.
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : "";
  }
  // Polls /readyz until it answers `status`; the last answer's body.
  static std::string WaitForReadiness(int status, std::chrono::seconds timeout) {
    std::string body;
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      auto reply = Get("/readyz");
      // A refused connection leaves the previous body in place, so the failure message shows the
      // last real answer.
      if (reply) body = reply->body;
      if (reply && reply->status == status) return body;
      std::this_thread::sleep_for(250ms);
    }
    // Records a failure without ending the test, so the caller carries on with the last body.
    ADD_FAILURE() << "/readyz did not answer " << status << " within " << timeout.count() << " s: " << body;
    return body;
  }

  static Environment* env_;
  static int port_;
};

Environment* MetricsEndToEnd::env_ = nullptr;
int MetricsEndToEnd::port_ = 0;

// The series each case checks; a case's changes not listed are expected 0.
const char* const kWatched[] = {
    "sms_jobs_activated_total",
    "sms_jobs_completed_total",
    R"(sms_jobs_failed_total{reason="job_data"})",
    R"(sms_jobs_failed_total{reason="store"})",
    R"(sms_jobs_failed_total{reason="platform"})",
    R"(sms_jobs_failed_total{reason="script"})",
    R"(sms_jobs_failed_total{reason="engine"})",
    R"(sms_sends_total{outcome="accepted"})",
    R"(sms_sends_total{outcome="refused"})",
    R"(sms_sends_total{outcome="transport_error"})",
    R"(sms_script_evaluations_total{path="answered"})",
    R"(sms_script_evaluations_total{path="bare"})",
    R"(sms_script_evaluations_total{path="libraries"})",
    R"(sms_script_evaluations_total{path="unanswered"})",
    R"(sms_cache_requests_total{result="hit"})",
    R"(sms_cache_requests_total{result="miss"})",
    R"(sms_cache_loads_total{outcome="ok"})",
    R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})",
    R"(sms_api_requests_total{operation="FindUserQuery",status="5xx"})",
    R"(sms_engine_requests_total{method="CompleteJob",code="FailedPrecondition"})",
};

struct JobKind {
  const char* name;
  std::function<void()> arrange;  // before the job
  json job;
  Samples changes;  // of the watched series
};

// A series missing from a scrape counts as 0, since a labelled counter may not appear before its
// first increment: absent before and 1 after is a change of 1.
Samples Changes(const Samples& before, const Samples& after) {
  Samples changes;
  for (const char* series : kWatched) {
    auto was = before.find(series);
    auto is = after.find(series);
    changes[series] = (is == after.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
  }
  return changes;
}

// Starts with 0 for each watched series, so an unexpected increase fails the test just as a
// missing one does. The check in the loop catches a misspelled series name, which could otherwise
// never match.
Samples Expected(const Samples& listed) {
  Samples all;
  for (const char* series : kWatched) all[series] = 0;
  for (const auto& [series, change] : listed) {
    EXPECT_TRUE(all.contains(series)) << series << " is not watched";
    all[series] = change;
  }
  return all;
}

// The order of the kinds matters. The first one expects a settings cache miss and a load, so no
// job may run on this deployment before it; the later kinds expect hits. A job that gets through
// its user query makes two cache requests: one miss and one hit for the first, two hits
// afterwards. With the 503 it stops after one.
TEST_F(MetricsEndToEnd, CountersEqualWhatEachKindOfJobDid) {
  // Adds two strings to the five of a one-user job: five are answered without running, one runs
  // bare and one with the libraries.
  json scripted = RecordConfig(json::array({{{"id", "u1"}}}));
  scripted["note"] = "1 + 2";                // runs without the libraries
  scripted["year"] = "moment().year() > 0";  // runs with them
  json no_config = Environment::SmsJob(RecordConfig(json::array()));
  // Replaces the headers that SmsJob filled in, so the job arrives without a `config` header.
  no_config["customHeaders"] = json::object();
  const json one_user = Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}})));
  // Each configuration string is evaluated: these are identifiers, literals
  // that do not parse, so they are answered without running.
  const JobKind kinds[] = {
      {"first send loads the settings",
       [] {},
       Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}, {{"id", "u2"}}}))),
       {{"sms_jobs_activated_total", 1},
        {"sms_jobs_completed_total", 1},
        {R"(sms_sends_total{outcome="accepted"})", 1},
        {R"(sms_script_evaluations_total{path="answered"})", 6},
        {R"(sms_cache_requests_total{result="miss"})", 1},
        {R"(sms_cache_loads_total{outcome="ok"})", 1},
        {R"(sms_cache_requests_total{result="hit"})", 1},
        {R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})", 1}}},
      {"scripts with and without the libraries",
       [] {},
       Environment::SmsJob(scripted),
       {{"sms_jobs_activated_total", 1},
        {"sms_jobs_completed_total", 1},
        {R"(sms_sends_total{outcome="accepted"})", 1},
        {R"(sms_script_evaluations_total{path="answered"})", 5},
        {R"(sms_script_evaluations_total{path="bare"})", 1},
        {R"(sms_script_evaluations_total{path="libraries"})", 1},
        {R"(sms_cache_requests_total{result="hit"})", 2},
        {R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})", 1}}},
      {"provider refuses",
       [] {
         // This ASSERT returns from the lambda alone. A refused message still counts as a
         // completed job in the expected changes.
         ASSERT_TRUE(env_->SetSmsMode({{"mode", "refuse"}, {"code", "isv.DENIED"}, {"message", "no"}}).ok());
       },
       one_user,
       {{"sms_jobs_activated_total", 1},
        {"sms_jobs_completed_total", 1},
        {R"(sms_sends_total{outcome="refused"})", 1},
        {R"(sms_script_evaluations_total{path="answered"})", 5},
        {R"(sms_cache_requests_total{result="hit"})", 2},
        {R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})", 1}}},
      {"job without its configuration",
       [] {},
       no_config,
       {{"sms_jobs_activated_total", 1}, {R"(sms_jobs_failed_total{reason="job_data"})", 1}}},
      {"platform service answers 503",
       [] { env_->SetCoreStatus(503); },
       one_user,
       {{"sms_jobs_activated_total", 1},
        {R"(sms_jobs_failed_total{reason="platform"})", 1},
        {R"(sms_script_evaluations_total{path="answered"})", 5},
        {R"(sms_cache_requests_total{result="hit"})", 1},
        {R"(sms_api_requests_total{operation="FindUserQuery",status="5xx"})", 1}}},
      {"engine refuses the completion",
       [] {
         // Code 9 is gRPC's FAILED_PRECONDITION, applied to one CompleteJob call. The message has
         // already gone out by then, so the job counts as an accepted send and as an engine
         // failure, but not as completed.
         ASSERT_TRUE(env_->gateway().Fault({{"rpc", "CompleteJob"}, {"code", 9}, {"count", 1}}).ok());
       },
       one_user,
       {{"sms_jobs_activated_total", 1},
        {R"(sms_jobs_failed_total{reason="engine"})", 1},
        {R"(sms_engine_requests_total{method="CompleteJob",code="FailedPrecondition"})", 1},
        {R"(sms_sends_total{outcome="accepted"})", 1},
        {R"(sms_script_evaluations_total{path="answered"})", 5},
        {R"(sms_cache_requests_total{result="hit"})", 2},
        {R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})", 1}}},
  };
  for (const JobKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // googletest calls SetUp once per test, so it is called again here to clear the previous
    // kind's refusal or 503.
    SetUp();
    kind.arrange();
    // Taken after `arrange` and before the job, so the difference covers the job alone.
    const Samples before = Parse(Scrape());
    json job = kind.job;
    job["retries"] = 1;  // failed once, never offered again
    auto outcome = env_->RunJob(job, 30s);
    // A null outcome means that no CompleteJob or FailJob came within the 30 s.
    ASSERT_TRUE(outcome.ok() && !outcome->is_null()) << env_->ServiceLog();
    // The counters move when the engine's answer is back: poll briefly.
    const Samples expected = Expected(kind.changes);
    Samples changes;
    // Waits up to about 4 s (40 times 100 ms) for an exact match. A counter that has gone too far
    // never matches again, so the loop runs out and the comparison below reports it.
    for (int i = 0; i < 40; ++i) {
      changes = Changes(before, Parse(Scrape()));
      if (changes == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    // Compared one by one, so a failure names the series that differ.
    for (const auto& [series, change] : expected) EXPECT_EQ(changes[series], change) << series;
  }

  const std::string text = Scrape();
  const Samples final_samples = Parse(text);
  EXPECT_GT(final_samples.at("sms_script_evaluators_started_total"), 0);
  EXPECT_GT(final_samples.at("sms_script_evaluators_resident_memory_bytes"), 0);
  // Each answered evaluation should be timed exactly once, so the histogram's count has to equal
  // the counter.
  EXPECT_EQ(final_samples.at(R"(sms_script_evaluation_duration_seconds_count{path="answered"})"),
            final_samples.at(R"(sms_script_evaluations_total{path="answered"})"));
  // Six jobs ran, and the one without a configuration makes no query: 6 - 1 = 5, with the 503
  // included. This is a total since the service started, so it too needs this test to run first.
  EXPECT_EQ(final_samples.at(R"(sms_api_request_duration_seconds_count{operation="FindUserQuery"})"), 5);

  // Skips just the format check; the counters have been compared by this point.
  if (!HaveTool("promtool")) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  const auto file = env_->dir() / "scrape.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << text;
  // promtool reads the metrics from standard input, so a shell does the redirection.
  auto checked = testsupport::RunCommand("sh", {"-c", "promtool check metrics < " + file.string()}, 30s);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked->exit_code, 0) << checked->output;
}

TEST_F(MetricsEndToEnd, PrometheusScrapesTheJobsCompleted) {
  if (!HaveTool("prometheus")) GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package)";
  auto outcome = env_->RunJob(Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}}))), 30s);
  ASSERT_TRUE(outcome.ok() && (*outcome)["rpc"] == "CompleteJob") << env_->ServiceLog();
  const double completed = Parse(Scrape()).at("sms_jobs_completed_total");

  testsupport::TempDir dir("sms-prometheus");
  const int web_port = testsupport::FreePort();
  // The job name becomes the label `job="sms"` that the query below selects. The one-second
  // interval keeps the wait for a first scrape short.
  std::ofstream(dir.path() / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                               << "scrape_configs:\n  - job_name: sms\n    static_configs:\n"
                                               << "      - targets: ['127.0.0.1:" << port_ << "']\n";
  testsupport::ProcessOptions options;
  options.program = "prometheus";
  options.args = {"--config.file=" + (dir.path() / "prometheus.yml").string(),
                  "--storage.tsdb.path=" + (dir.path() / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(web_port)};
  options.output = dir.path() / "prometheus.log";
  auto server = testsupport::ChildProcess::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_TRUE(testsupport::WaitForPort(web_port, 30s));

  httplib::Client client("127.0.0.1", web_port);
  json answer;
  // The port opens before the first scrape, so early answers may hold an empty result. Polls for
  // about 30 s, 60 times 500 ms.
  for (int i = 0; i < 60; ++i) {
    // The percent-encoded part reads `{job="sms"}`.
    auto reply = client.Get("/api/v1/query?query=sms_jobs_completed_total%7Bjob%3D%22sms%22%7D");
    if (reply && reply->status == 200) {
      answer = json::parse(reply->body);
      const json& result = answer["data"]["result"];
      // Prometheus returns a sample as a pair of a timestamp and the value as a string, hence
      // index 1 and std::stod.
      if (!result.empty() && std::stod(result[0]["value"][1].get<std::string>()) == completed) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  // Must be fatal, because the next check indexes the first result.
  ASSERT_EQ(answer["data"]["result"].size(), 1u) << answer.dump();
  EXPECT_EQ(std::stod(answer["data"]["result"][0]["value"][1].get<std::string>()), completed)
      << answer.dump();
}

// Takes one peer down at a time and waits for readiness in between, so that each 503 body can be
// compared in full. Both peers are running again at the end, as later tests on this deployment
// need them.
TEST_F(MetricsEndToEnd, ReadinessNamesWhatIsDownUntilItReturns) {
  WaitForReadiness(200, 15s);

  env_->gateway().Kill();
  std::string body = WaitForReadiness(503, 15s);
  // The inner braces make a JSON array, so this expects `"down": ["gateway"]` and no other name.
  EXPECT_EQ(json::parse(body), json({{"ready", false}, {"down", {"gateway"}}})) << body;
  ASSERT_TRUE(env_->gateway().Restart().ok());
  WaitForReadiness(200, 20s);

  // operator[] gives 0 if no store failure has been exported yet.
  const double store_failures = Parse(Scrape())[R"(sms_jobs_failed_total{reason="store"})"];
  const Samples errors_before = Parse(Scrape());
  env_->redis().Stop();
  body = WaitForReadiness(503, 15s);
  EXPECT_EQ(json::parse(body), json({{"ready", false}, {"down", {"redis"}}})) << body;
  // A job meanwhile fails on its settings: the store's failure, and Redis's errors.
  json job = Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}})));
  // With a single try the job cannot be offered again, so the failure counter should rise by
  // exactly one.
  job["retries"] = 1;
  // The gateway is up again, so the FailJob still reaches it while Redis is down.
  auto outcome = env_->RunJob(job, 30s);
  ASSERT_TRUE(outcome.ok() && (*outcome)["rpc"] == "FailJob") << env_->ServiceLog();
  Samples after;
  // As above, the counter may lag behind the command, so it is polled for up to about 4 s.
  for (int i = 0; i < 40; ++i) {
    after = Parse(Scrape());
    if (after[R"(sms_jobs_failed_total{reason="store"})"] > store_failures) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after[R"(sms_jobs_failed_total{reason="store"})"], store_failures + 1);
  // Adds up the increases over all label sets, so the check does not depend on which Redis
  // operation failed. A series that is new since the first scrape counts from 0.
  double redis_errors = 0;
  for (const auto& [series, value] : after)
    if (series.starts_with("sms_redis_errors_total"))
      redis_errors += value - (errors_before.contains(series) ? errors_before.at(series) : 0);
  EXPECT_GT(redis_errors, 0);

  ASSERT_TRUE(env_->redis().Restart().ok());
  // The restarted Redis is empty, so the token is written again to put the deployment back as
  // Start left it.
  ASSERT_TRUE(env_->SeedToken().ok());
  WaitForReadiness(200, 20s);
}

}  // namespace
}  // namespace sms::e2e
