// The flow pipeline run by a real job worker against the gateway stand-in,
// with a node handler written for the test: what reaches the engine for each
// kind of job, and the pipeline's log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/flow/pipeline.h"
#include "src/flow/retry.h"
#include "src/flow/template.h"
#include "src/logger/logger.h"
#include "tests/standins/zeebe/gateway_standin.h"

namespace sms::flow {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps every log line written while it is installed.
class CapturingSink : public logger::Sink {
 public:
  // Log lines come from the worker's threads while the test's own thread reads them, so both sides
  // take the lock. The text is copied into the vector because a string_view does not keep its
  // characters alive.
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return OkStatus();
  }
  // Returns a copy made under the lock, so a caller can loop over the lines while more are being
  // written.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the node handler was called with.
struct HandlerCall {
  // The "#project" variable in its text form, as Flow passed it.
  std::string project;
  // The configuration after its placeholders were replaced, not the header's raw text.
  json::Value config;
};

class PipelineTest : public ::testing::Test {
 protected:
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
    client_ = opened.client;
    api_ = api::NewClient(nullptr, {});
    // Saved before the capturing sink goes in, so TearDown can put the logger's global state back.
    // Saving it after SetOutput would record this fixture's own sink as the previous one.
    previous_sink_ = logger::Output();
    previous_level_ = logger::GetLevel();
    logger::SetOutput(sink_);
    // Several tests look for the header data and substituted configuration lines, which Flow
    // writes only while debug logging is enabled.
    logger::SetLevel(5);
  }

  void TearDown() override {
    // The worker goes first because its handler uses `this`, `api_` and `calls_`; then the client
    // it was opened from; the gateway they talk to goes last.
    if (worker_) worker_->Close();
    if (client_) (void)client_->Close();
    worker_.reset();
    client_.reset();
    gateway_.reset();
    // The sink is still null when SetUp returned early on a failed assertion, before it had saved
    // one.
    if (previous_sink_) logger::SetOutput(previous_sink_);
    logger::SetLevel(previous_level_);
  }

  // A fresh gateway, client and record for the next case of a table.
  void Reset() {
    // TearDown comes first: it closes the worker before `calls_` is cleared without the lock, and
    // it restores the logger so that SetUp saves the original sink again. The new sink must exist
    // before SetUp, which installs it.
    TearDown();
    calls_.clear();
    sink_ = std::make_shared<CapturingSink>();
    SetUp();
  }

  // Opens the worker that runs every job through the pipeline with `handler`;
  // `job_timeout` is the job context's budget.
  void StartWorker(Handler handler, milliseconds job_timeout = milliseconds(10000),
                   FailurePolicy policy = {}) {
    zeebe::JobWorkerConfig config;
    config.jobType = "sms";
    // The handler and policy are captured by value because the worker goes on calling this lambda
    // after StartWorker has returned.
    config.handler = [this, handler, job_timeout, policy](zeebe::JobClient& jobs,
                                                          const zeebe::ActivatedJob& job) {
      // Made inside the lambda so that the budget starts when a job is handled, not when the
      // worker opens.
      Context ctx = Context::Background().WithTimeout(job_timeout);
      Flow(ctx, jobs, job, Templating{*api_, Scripts()}, handler, policy);
    };
    auto worker = client_->NewJobWorker(std::move(config));
    ASSERT_TRUE(worker.ok());
    worker_ = *worker;
  }

  // A handler that records its calls and answers with `answer`.
  Handler Recording(Result<HandlerResult> answer = HandlerResult()) {
    // The answer is captured by value, so a table entry or a temporary can be passed in. The lock
    // is needed because the handler runs on the worker's side while the test polls Calls().
    return [this, answer](const std::string& project, const json::Value& config) -> Result<HandlerResult> {
      std::lock_guard lock(mu_);
      calls_.push_back({project, config});
      return answer;
    };
  }

  // Runs one job and returns the engine command that finished it.
  Json RunJob(const Json& job) {
    auto keys = gateway_->Enqueue(job);
    EXPECT_TRUE(keys.ok());
    Json commands;
    // Other commands may be recorded too, so the wait ends only at a completion or a failure, and
    // the loop below picks the first of these.
    bool finished = gateway_->WaitForCommands(
        [](const Json& c) {
          return testsupport::CountOf(c, "CompleteJob") + testsupport::CountOf(c, "FailJob") > 0;
        },
        milliseconds(10000), &commands);
    // EXPECT rather than ASSERT, since a fatal assertion needs a void function. After a time-out
    // the caller gets a null value, whose "rpc" then fails the caller's own comparison.
    EXPECT_TRUE(finished);
    for (const auto& c : commands) {
      if (c["rpc"] == "CompleteJob" || c["rpc"] == "FailJob") return c;
    }
    return Json();
  }

  std::vector<HandlerCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits until a log line containing `text` was written.
  bool Logged(const std::string& text) {
    // Up to 200 rounds of 10 ms, about two seconds. Polling is needed because a line may follow
    // the command a test has already seen: the success line is written only once the completion's
    // answer has arrived.
    for (int i = 0; i < 200; ++i) {
      for (const auto& line : sink_->Lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // The element id "notify" is the name under which a handler's result joins the variables, and
  // "order" is the process id shown in the log lines. With the default of one retry, a failed job
  // is sent back with 0.
  static Json Job(Json headers, Json variables, int retries = 1) {
    return {{"type", "sms"},
            {"bpmnProcessId", "order"},
            {"elementId", "notify"},
            {"retries", retries},
            {"customHeaders", std::move(headers)},
            {"variables", std::move(variables)}};
  }

  std::unique_ptr<testsupport::GatewayStandin> gateway_;
  std::shared_ptr<zeebe::Client> client_;
  std::shared_ptr<zeebe::JobWorker> worker_;
  std::shared_ptr<api::Client> api_;
  static script::Runtime& Scripts() {
    // Created on first use, shared by all the tests and deliberately not deleted, so no destructor
    // runs for it at program exit.
    static script::Runtime* scripts = new script::Runtime();
    return *scripts;
  }
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<logger::Sink> previous_sink_;
  int previous_level_ = 0;
  // Guards `calls_`; the sink has a lock of its own.
  std::mutex mu_;
  std::vector<HandlerCall> calls_;
};

// The failure texts carry the shared JSON reader's own message.
std::string HeaderDecodeError(const std::string& headers) {
  // Decodes into the same map type as the pipeline does, so the same input gives the same message.
  // It is meant for texts that fail: in {"config":1} the number cannot become a string.
  std::map<std::string, std::string> decoded;
  return "获取header错误: " + json::Unmarshal(headers, decoded).message();
}
std::string VariablesDecodeError(const std::string& variables) {
  std::map<std::string, json::Value> decoded;
  return "获取变量错误: " + json::Unmarshal(variables, decoded).message();
}

// The configuration is JSON text inside a header string, so it is parsed a second time. It holds
// no placeholder, so the handler should receive it unchanged.
const Json kConfigHeader = {{"config", R"({"code":"SMS_1","users":[]})"}};
// The smallest variables that get a job past decoding, which fails without "#project".
const Json kVariables = {{"#project", "p1"}};

// The cases follow the pipeline's order: headers, config header, variables, project, config text,
// substitution, handler. Only the last one reaches the handler, and its text with % and {} shows
// that an error message is passed on as data, not used as a format.
TEST_F(PipelineTest, FailuresReachTheEngineWithTheirMessage) {
  struct Case {
    std::string name;
    Json headers;    // object, or a raw text
    Json variables;  // object, or a raw text
    Result<HandlerResult> answer;
    std::string message;  // the exact failure message
    bool handler_called;
  };
  const std::vector<Case> cases = {
      {"headers not strings", R"({"config":1})", kVariables, HandlerResult(),
       HeaderDecodeError(R"({"config":1})"), false},
      {"no config header", {{"other", "x"}}, kVariables, HandlerResult(), "未找到配置字段", false},
      {"variables not an object", kConfigHeader, "[1,2]", HandlerResult(), VariablesDecodeError("[1,2]"),
       false},
      {"no #project", kConfigHeader, {{"a", 1}}, HandlerResult(), "未找到项目ID", false},
      {"config not JSON", {{"config", "{\"code\":"}}, kVariables, HandlerResult(), "", false},
      {"config empty", {{"config", ""}}, kVariables, HandlerResult(), "", false},
      {"placeholder without a value",
       {{"config", R"({"code":"${missing}"})"}},
       kVariables,
       HandlerResult(),
       "变量替换错误: 替换变量数据错误: 变量值不存在",
       false},
      {"handler error with %", kConfigHeader, kVariables, Error("获取系统配置缓存失败: 100% %s %d {}"),
       "处理结果错误: 获取系统配置缓存失败: 100% %s %d {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWorker(Recording(c.answer));
    Json command = RunJob(Job(c.headers, c.variables));
    ASSERT_EQ(command["rpc"], "FailJob");
    std::string message = command["request"]["errorMessage"];
    // An empty expected message marks the cases whose ending is the JSON parser's own wording:
    // only the prefix is compared, and something must follow it.
    if (c.message.empty()) {
      EXPECT_THAT(message, StartsWith("转换配置信息错误: "));
      EXPECT_GT(message.size(), std::string("转换配置信息错误: ").size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(command["request"]["retries"], 0);
    EXPECT_EQ(Calls().size(), c.handler_called ? 1u : 0u);
    EXPECT_TRUE(Logged("流程 [order] " + message));
    EXPECT_EQ(testsupport::CountOf(*gateway_->Commands(), "CompleteJob"), 0);
    // Without a fresh gateway and record, the next case would find this one's command and calls.
    Reset();
  }
}

TEST_F(PipelineTest, RetriesAreReducedByOne) {
  StartWorker(Recording(Error("no")));
  Json command = RunJob(Job(kConfigHeader, kVariables, /*retries=*/3));
  EXPECT_EQ(command["request"]["retries"], 2);
}

TEST_F(PipelineTest, FailurePolicyGivesBackOffHandsBackOrLeavesTheJob) {
  FailurePolicy backing_off;
  // Only outside causes get a back-off. With a base of 1000 ms and 3 retries, the table accepts
  // 800 to 1200 ms; a fault in the job's own data gets 0.
  backing_off.backoff = [](const Error& cause, const zeebe::ActivatedJob& job) {
    return IsOutsideCause(cause) ? RetryBackoff(milliseconds(1000), job.retries) : milliseconds(0);
  };
  // Keeps the back-off function, so the case shows that stopping takes precedence: an I/O error
  // that would otherwise wait about a second is handed back with 0 and all 3 retries.
  FailurePolicy stopping = backing_off;
  stopping.stopping = [] { return true; };
  FailurePolicy lease_over = backing_off;
  // Already reached by the time a job fails, since EndFailed compares with "now or later". The job
  // then gets no command.
  lease_over.lease_end = Context::Clock::now();
  const struct {
    const char* name;
    FailurePolicy policy;
    Error cause;
    bool command;  // a FailJob is sent
    int retries;   // its retries (the job has 3)
    long min_backoff, max_backoff;
  } cases[] = {
      {"the job's own data", backing_off, Error("变量值不存在"), true, 2, 0, 0},
      {"a store unreachable", backing_off, Error("dial tcp: refused", ErrorKind::kIO), true, 2, 800, 1200},
      {"a service answering 5xx", backing_off, Error("busy", ErrorKind::kUnavailable), true, 2, 800, 1200},
      {"a time-out", backing_off, Error("context deadline exceeded", ErrorKind::kTimeout), true, 2, 800,
       1200},
      {"worker stopping", stopping, Error("x", ErrorKind::kIO), true, 3, 0, 0},
      {"lease over", lease_over, Error("x", ErrorKind::kIO), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWorker(Recording(c.cause), milliseconds(10000), c.policy);
    auto keys = gateway_->Enqueue(Job(kConfigHeader, kVariables, /*retries=*/3));
    ASSERT_TRUE(keys.ok());
    // Waits up to five seconds for the handler to run. The lease case expects no command, and that
    // absence proves something only once the job has really been handled.
    for (int i = 0; i < 500 && Calls().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_FALSE(Calls().empty());
    Json commands;
    // An expected command may take ten seconds, but one that should not come is waited for only
    // one second, as that case always uses up its whole wait.
    bool failed =
        gateway_->WaitForCommands([](const Json& all) { return testsupport::CountOf(all, "FailJob") > 0; },
                                  milliseconds(c.command ? 10000 : 1000), &commands);
    ASSERT_EQ(failed, c.command);
    EXPECT_EQ(testsupport::CountOf(commands, "CompleteJob"), 0);
    if (c.command) {
      Json fail = *gateway_->CommandsOf("FailJob");
      const Json& request = fail[0]["request"];
      EXPECT_EQ(request["retries"], c.retries);
      // The gateway's record holds the back-off as a string, so it is converted before the range
      // check.
      const long backoff = std::stol(request["retryBackOff"].get<std::string>());
      EXPECT_GE(backoff, c.min_backoff);
      EXPECT_LE(backoff, c.max_backoff);
      if (c.policy.stopping) {
        EXPECT_EQ(request["errorMessage"], zeebe::kWorkerStoppedMessage);
      }
    }
    Reset();
  }
}

TEST_F(PipelineTest, CompletesWithTheVariablesAsReceived) {
  StartWorker(Recording());
  // 2^53 + 1 travels as a double and comes back rounded.
  std::string variables =
      R"({"#project":"p1","big":9007199254740993,"n":1.5,"o":{"b":[1,"x",null],"a":true}})";
  Json command = RunJob(Job(kConfigHeader, variables));
  ASSERT_EQ(command["rpc"], "CompleteJob");
  // With no handler result, the completion carries the document written while decoding. Members
  // come out in sorted order: "o" arrives as b, a and leaves as a, b.
  EXPECT_EQ(command["request"]["variables"],
            R"({"#project":"p1","big":9007199254740992,"n":1.5,"o":{"a":true,"b":[1,"x",null]}})");
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].project, "p1");
  EXPECT_EQ(Calls()[0].config, Json::parse(R"({"code":"SMS_1","users":[]})"));
  EXPECT_TRUE(Logged("执行任务 [order] 成功"));
  EXPECT_TRUE(Logged("流程 [order] 头数据: map[config:"));
}

// A string that is nothing but a placeholder takes the variable's own type: "${n}" becomes the
// number 3, not "3", also inside a list. "${who.name}" reaches into a nested object.
TEST_F(PipelineTest, HandlerGetsTheSubstitutedConfiguration) {
  StartWorker(Recording());
  Json command =
      RunJob(Job({{"config", R"({"code":"${code}","n":"${n}","signName":"${who.name}","list":["${n}"]})"}},
                 {{"#project", "p1"}, {"code", "SMS_9"}, {"n", 3}, {"who", {{"name", "bob"}}}}));
  EXPECT_EQ(command["rpc"], "CompleteJob");
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].config, Json::parse(R"({"code":"SMS_9","n":3,"signName":"bob","list":[3]})"));
  EXPECT_TRUE(Logged("处理后的数据: "));
}

TEST_F(PipelineTest, ProjectTakesItsTextForm) {
  struct Case {
    Json project;
    std::string text;
  };
  // A null or empty project is still present, so the job runs with an empty text; only a missing
  // "#project" fails it.
  const std::vector<Case> cases = {{"p1", "p1"}, {12, "12"}, {nullptr, ""}, {"", ""}, {2.5, "2.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.dump());
    StartWorker(Recording());
    Json command = RunJob(Job(kConfigHeader, {{"#project", c.project}}));
    EXPECT_EQ(command["rpc"], "CompleteJob");
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].project, c.text);
    Reset();
  }
}

// The pipeline does not require an object here: strings, numbers, lists and null reach the handler
// as parsed, so a handler must check the shape itself.
TEST_F(PipelineTest, ConfigMayBeAnyJsonValue) {
  for (const std::string config : {R"("text")", "12", R"([1,"a"])", "null"}) {
    SCOPED_TRACE(config);
    StartWorker(Recording());
    Json command = RunJob(Job({{"config", config}}, kVariables));
    EXPECT_EQ(command["rpc"], "CompleteJob");
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].config, Json::parse(config));
    Reset();
  }
}

TEST_F(PipelineTest, HandlerResultIsAddedUnderTheElementId) {
  struct Case {
    std::string name;
    HandlerResult result;
    std::string variables;  // sent with the completion
  };
  // An absent result and an empty map both leave the old "notify" value alone. A filled map
  // replaces that value whole instead of merging into it, and 2.0 is written as 2.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, R"({"#project":"p1","notify":"old"})"},
      {"empty", HandlerResult(std::map<std::string, json::Value>{}), R"({"#project":"p1","notify":"old"})"},
      {"replaces the variable", HandlerResult(std::map<std::string, json::Value>{{"sent", 2.0}}),
       R"({"#project":"p1","notify":{"sent":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWorker(Recording(c.result));
    Json command = RunJob(Job(kConfigHeader, {{"#project", "p1"}, {"notify", "old"}}));
    EXPECT_EQ(command["request"]["variables"], c.variables);
    Reset();
  }
}

TEST_F(PipelineTest, UnsendableFailureIsLogged) {
  // Set before the worker opens, so that the fault is in place when the job's command arrives.
  ASSERT_TRUE(gateway_->Fault({{"rpc", "FailJob"}, {"code", 5}, {"message", "job gone"}}).ok());  // NOT_FOUND
  StartWorker(Recording(Error("boom")));
  auto keys = gateway_->Enqueue(Job(kConfigHeader, kVariables));
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(Logged("流程 [order] 处理结果错误: boom"));
  EXPECT_TRUE(Logged(fmt::format(
      "流程 [order] 失败请求错误: fail job {}: rpc error: code = NotFound desc = job gone", (*keys)[0])));
}

// Here the handler succeeds and RunSteps returns OK; the refusal arrives later in the completion's
// answer, and that callback sends the FailJob.
TEST_F(PipelineTest, RefusedCompletionFailsTheJob) {
  ASSERT_TRUE(gateway_->Fault({{"rpc", "CompleteJob"}, {"code", 9}, {"message", "not now"}}).ok());
  StartWorker(Recording());
  ASSERT_TRUE(gateway_->Enqueue(Job(kConfigHeader, kVariables)).ok());
  Json commands;
  ASSERT_TRUE(gateway_->WaitForCommands([](const Json& c) { return testsupport::CountOf(c, "FailJob") == 1; },
                                        milliseconds(10000), &commands));
  for (const auto& c : commands) {
    if (c["rpc"] == "FailJob") {
      EXPECT_EQ(c["request"]["errorMessage"],
                "发请求错误: rpc error: code = FailedPrecondition desc = not now");
    }
  }
}

// A failure inside the engine is not the job's: the completion is sent again
// within its deadline, and the job ends completed, not failed.
TEST_F(PipelineTest, CompletionFailedInsideTheEngineIsSentAgain) {
  // Two faults, then a normal answer: three CompleteJob commands in total, of which two count as
  // faulted and one as completed.
  ASSERT_TRUE(
      gateway_->Fault({{"rpc", "CompleteJob"}, {"code", 13}, {"count", 2}, {"message", "engine hiccup"}})
          .ok());
  StartWorker(Recording());
  ASSERT_TRUE(gateway_->Enqueue(Job(kConfigHeader, kVariables)).ok());
  Json commands;
  ASSERT_TRUE(
      gateway_->WaitForCommands([](const Json& c) { return testsupport::CountOf(c, "CompleteJob") == 3; },
                                milliseconds(10000), &commands));
  auto stats = gateway_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["totals"]["faulted"], 2) << stats->dump();
  EXPECT_EQ((*stats)["totals"]["completed"], 1) << stats->dump();
  EXPECT_EQ((*stats)["totals"]["fails"], 0) << stats->dump();
}

// Once the node has done its work the job is finished once, even when the
// job's own budget ran out on the way: the command has a deadline of its own.
TEST_F(PipelineTest, SlowJobIsStillCompletedOnce) {
  // The handler outlasts the 100 ms budget, so the job's context has expired by the time the
  // completion is sent. It still goes through because CommandContext starts from a background
  // context.
  StartWorker(
      [this](const std::string& project, const json::Value& config) -> Result<HandlerResult> {
        std::this_thread::sleep_for(milliseconds(300));  // longer than the job's budget below
        return Recording()(project, config);
      },
      milliseconds(100));
  Json command = RunJob(Job(kConfigHeader, kVariables));
  EXPECT_EQ(command["rpc"], "CompleteJob");
  EXPECT_EQ(command["code"], 0);
  // Leaves time for a second command to show up before the counts are checked.
  std::this_thread::sleep_for(milliseconds(200));
  auto commands = gateway_->Commands();
  EXPECT_EQ(testsupport::CountOf(*commands, "CompleteJob"), 1);
  EXPECT_EQ(testsupport::CountOf(*commands, "FailJob"), 0);
}

TEST(CommandContextTest, HasItsOwnDeadlineAndKeepsTheLogValues) {
  // A zero time-out means the job's context is already done, so a deadline inherited from it would
  // end the command at once.
  Context job = Context::Background().WithTimeout(milliseconds(0)).WithTag("sms").WithTraceID("t-1");
  Context command = CommandContext(job);
  EXPECT_TRUE(job.Done());
  EXPECT_FALSE(command.Done());
  ASSERT_TRUE(command.Remaining().has_value());
  // The command gets ten seconds; checking for more than nine allows for the time the test itself
  // takes.
  EXPECT_GT(*command.Remaining(), std::chrono::seconds(9));
  EXPECT_EQ(command.Tag(), "sms");
  EXPECT_EQ(command.TraceID(), "t-1");
}

}  // namespace
}  // namespace sms::flow
