// The job shell proved with a second kind of node, written for this test
// only: it completes jobs of its own type through the same worker, fails
// the ones it cannot decode as their own data, and spaces the retries of
// failures its peers caused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/flow/worker.h"
#include "tests/standins/zeebe/gateway_standin.h"
#include "tests/support/metrics_sample.h"

namespace sms::flow {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// Decode fills this and Run receives it, so Run can rely on greeting being text.
struct GreetingConfig {
  std::string greeting;
};

// Greets the project; a greeting of "busy" is a peer that cannot serve now.
class GreetingNode : public NodeOf<GreetingConfig> {
 public:
  const std::string& JobType() const override { return type_; }

 protected:
  Result<GreetingConfig> Decode(const json::Value& config) const override {
    // The end test has to come first, because the iterator may only be dereferenced when the key
    // exists. A missing key and a value of another type, such as the number 1, end in the same
    // error.
    auto greeting = config.find("greeting");
    if (greeting == config.end() || !greeting->is_string()) return Error("greeting: not a text");
    return GreetingConfig{greeting->get<std::string>()};
  }
  Result<HandlerResult> Run(const NodeJob& job, const GreetingConfig& config) const override {
    // The kind and the origin set here are what the failure test observes: a spaced retry and a
    // count under the reason "store". This is decided before the lease is looked at.
    if (config.greeting == "busy")
      return Error("the greeter is busy", ErrorKind::kUnavailable).From(Origin::kStore);
    // A job completes only if the shell passed a lease whose end is still ahead, so the completing
    // test covers the lease as well.
    if (job.lease == nullptr || job.lease->end <= Context::Clock::now()) return Error("no lease");
    return HandlerResult(std::map<std::string, json::Value>{{"said", config.greeting + " " + job.project}});
  }

 private:
  const std::string type_ = "greet";
};

using testsupport::Sample;

class WorkerTest : public ::testing::Test {
 protected:
  // The order matters: the gateway must be up before the client is built with its address, and the
  // client before the worker that subscribes through it. A failed ASSERT leaves early with the
  // later members still null.
  void SetUp() override {
    for (const char* name : {"ZEEBE_ADDRESS", "ZEEBE_HOST", "ZEEBE_PORT", "ZEEBE_INSECURE_CONNECTION",
                             "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET", "ZEEBE_KEEP_ALIVE"}) {
      ::unsetenv(name);
    }
    auto standin = testsupport::GatewayStandin::Start();
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    gateway_ = std::move(*standin);
    zeebe::Opened opened = zeebe::NewZeebe({gateway_->address(), true});
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    engine_ = opened.client;
    auto metrics = JobMetrics::Register(registry_);
    ASSERT_TRUE(metrics.ok());
    WorkerSettings settings;
    // A base of 1000 ms replaces the default of 5 s; the back-off range of the "busy" case is set
    // around it.
    settings.retry_backoff = milliseconds(1000);
    worker_ = std::make_unique<Worker>(std::make_shared<GreetingNode>(),
                                       WorkerClients{engine_, api::NewClient(nullptr, {}), Scripts()},
                                       settings, *metrics);
    auto stop = worker_->Open();
    ASSERT_TRUE(stop.ok()) << stop.error().message();
    stop_ = *stop;
  }

  // Runs even when SetUp stopped half way, hence the null checks. The stop function uses the
  // worker, so it must finish before the reset, and the engine closes last because stopping still
  // goes through it.
  void TearDown() override {
    if (stop_) stop_();
    worker_.reset();
    if (engine_) (void)engine_->Close();
  }

  static std::shared_ptr<script::Runtime> Scripts() {
    static auto scripts = std::make_shared<script::Runtime>();
    return scripts;
  }

  // Runs one job of type "greet" and returns the command that finished it.
  Json RunJob(const std::string& config, int retries = 3) {
    // "name" fills the ${name} placeholder and "#project" reaches the node as job.project, so the
    // greeting "hello ${name}" ends as "hello Ada p7".
    const Json job = {{"type", "greet"},
                      {"bpmnProcessId", "welcome"},
                      {"elementId", "greet"},
                      {"retries", retries},
                      {"customHeaders", {{"config", config}}},
                      {"variables", {{"#project", "p7"}, {"name", "Ada"}}}};
    auto keys = gateway_->Enqueue(job);
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) return Json();
    // The recorded commands carry the job key as text, so the number is converted before
    // comparing.
    const std::string key = std::to_string((*keys)[0]);
    auto finishing = [&key](const Json& c) {
      // The rpc is tested first: on a const Json, operator[] needs the key to exist, and jobKey is
      // read only from the two commands that finish a job.
      return (c["rpc"] == "CompleteJob" || c["rpc"] == "FailJob") && c["request"]["jobKey"] == key;
    };
    Json commands;
    const bool finished = gateway_->WaitForCommands(
        [&finishing](const Json& all) {
          for (const auto& c : all) {
            if (finishing(c)) return true;
          }
          return false;
        },
        milliseconds(10000), &commands);
    EXPECT_TRUE(finished);
    for (const auto& c : commands) {
      if (finishing(c)) return c;
    }
    return Json();
  }

  // Members are destroyed in reverse order, so the gateway declared first outlives the client and
  // the worker that talk to it.
  std::unique_ptr<testsupport::GatewayStandin> gateway_;
  std::shared_ptr<zeebe::Client> engine_;
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::unique_ptr<Worker> worker_;
  std::function<void()> stop_;
};

TEST_F(WorkerTest, ASecondNodeCompletesJobsOfItsTypeThroughTheShell) {
  // Placeholders are filled before the node sees its configuration.
  const Json command = RunJob(R"({"greeting":"hello ${name}"})");
  ASSERT_EQ(command["rpc"], "CompleteJob") << command.dump();
  // The variables travel as JSON text inside the request and need a parse of their own.
  const Json variables = Json::parse(command["request"]["variables"].get<std::string>());
  EXPECT_EQ(variables["greet"]["said"], "hello Ada p7") << variables.dump();
  // Each test gets a new fixture and with it a new registry, so exact counts hold whatever ran
  // before.
  EXPECT_EQ(Sample(*registry_, "sms_jobs_activated_total"), 1);
  EXPECT_EQ(Sample(*registry_, "sms_jobs_completed_total"), 1);
}

TEST_F(WorkerTest, FailuresAreSpacedAndCountedByTheirOrigin) {
  const struct {
    const char* name;
    const char* config;
    const char* message;
    const char* origin;
    int retries;  // a job failed without back-off is offered again at once: its last try
    // In milliseconds. A decoding failure is the job's own and gets no spacing, so both bounds are
    // 0; the busy peer is spaced from the 1000 ms base, with 200 ms of room on either side.
    long min_backoff, max_backoff;
  } cases[] = {
      {"a configuration the node cannot decode", R"({"greeting":1})", "处理结果错误: greeting: not a text",
       "job_data", 1, 0, 0},
      {"a peer that cannot serve now", R"({"greeting":"busy"})", "处理结果错误: the greeter is busy", "store",
       3, 800, 1200},
  };
  // The cases share one registry and one worker. The count of 1 below holds because their origins
  // differ; a second case with the origin "store" would read 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json command = RunJob(c.config, c.retries);
    ASSERT_EQ(command["rpc"], "FailJob") << command.dump();
    EXPECT_EQ(command["request"]["errorMessage"], c.message);
    // A failure uses up one try: 1 becomes 0 and 3 becomes 2.
    EXPECT_EQ(command["request"]["retries"], c.retries - 1);
    const long backoff = std::stol(command["request"]["retryBackOff"].get<std::string>());
    EXPECT_GE(backoff, c.min_backoff);
    EXPECT_LE(backoff, c.max_backoff);
    EXPECT_EQ(Sample(*registry_, std::string("sms_jobs_failed_total{reason=\"") + c.origin + "\"}"), 1);
  }
}

}  // namespace
}  // namespace sms::flow
