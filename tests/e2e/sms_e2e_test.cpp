// The built service as a process against a whole local deployment: the job
// path from activation to the SMS request and the engine command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/e2e/environment.h"

namespace sms::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// The default content holds no placeholder, so it should reach the provider as TemplateParam
// exactly as written here; the batch test compares against this same text.
json RecordConfig(const json& users, const std::string& content = R"({"code":"1234"})") {
  return {{"selectType", "记录选择"},
          {"users", users},
          {"code", "SMS_154950909"},
          {"signName", "平台通知"},
          {"content", content}};
}

// A deployment of its own with the service running.
Result<std::unique_ptr<Environment>> StartWithService() {
  auto env = Environment::Start();
  if (!env.ok()) return env.error();
  // On this early return the unique_ptr goes out of scope, so a deployment whose service did not
  // start is torn down before the caller sees the error.
  if (Status st = (*env)->StartService(); !st.ok()) return st.error();
  return env;
}

class SmsEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = StartWithService();
    ASSERT_TRUE(env.ok()) << env.error().message();
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it. If the start
    // failed, the assertion above returns first and env_ stays null, which delete accepts.
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test dereferences a null
    // env_ after a failed suite set-up.
    ASSERT_NE(env_, nullptr);
    // Tests change the users, the core delay and the SMS mode of the shared deployment; setting
    // all three again here keeps one test's choices from leaking into the next.
    env_->SetUsers({{"u1", "13800000001"}, {"u2", "13800000002"}});
    env_->SetCoreDelay(0ms);
    ASSERT_TRUE(env_->SetSmsMode({{"mode", "ok"}}).ok());
  }

  // Enqueues one job and waits for its first completion or failure.
  static json RunJob(const json& job, std::chrono::milliseconds timeout = 20s) {
    auto outcome = env_->RunJob(job, timeout);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    // On a timeout the null json lets callers go on safely: outcome["rpc"] on it gives null, so
    // their ASSERT_EQ on the rpc name ends the test there.
    return outcome.ok() ? *outcome : json();
  }

  // Job keys are text in the recorded commands, so a numeric key from Enqueue must go through
  // std::to_string before it is looked up here. A failed read of the commands gives an empty list.
  static std::vector<json> CommandsFor(const std::string& rpc, const std::string& key) {
    std::vector<json> found;
    auto commands = env_->gateway().Commands();
    if (!commands.ok()) return found;
    for (const auto& c : *commands) {
      if (c["rpc"] == rpc && c["request"]["jobKey"] == key) found.push_back(c);
    }
    return found;
  }

  static std::size_t SentCount() {
    auto sent = env_->SentMessages();
    return sent.ok() ? sent->size() : 0;
  }

  static Environment* env_;
};

Environment* SmsEndToEnd::env_ = nullptr;

TEST_F(SmsEndToEnd, SendsOneSignedMessageAndCompletesWithTheVariablesUnchanged) {
  std::size_t before = SentCount();
  // Text, a number and a nested array of mixed types, so that the comparison below would notice a
  // value that changed its type on the way through the service.
  json variables = {
      {"#project", kProject}, {"code", "4321"}, {"count", 3}, {"nested", {{"a", json::array({1, "x"})}}}};
  // The raw string keeps ${code} as plain text for the service to replace from the job variables:
  // with code "4321" the TemplateParam becomes {"code":"4321"}.
  json config = RecordConfig(json::array({{{"id", "u1"}}, {{"id", "u2"}}}), R"({"code":"${code}"})");
  json outcome = RunJob(Environment::SmsJob(config, variables));
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump() << env_->ServiceLog();
  // The command carries the variables as JSON text; parsing it first makes key order and spacing
  // irrelevant to the comparison.
  EXPECT_EQ(json::parse(outcome["request"]["variables"].get<std::string>()), variables);

  auto sent = env_->SentMessages();
  ASSERT_TRUE(sent.ok());
  // Two users, yet one request: their numbers travel together, joined by a comma in the order of
  // the users.
  ASSERT_EQ(sent->size(), before + 1);
  const json& request = sent->back();
  EXPECT_TRUE(request["problems"].empty()) << request.dump();  // the stand-in checked the signature itself
  EXPECT_EQ(request["answer"], 200);
  EXPECT_EQ(request["params"]["PhoneNumbers"], "13800000001,13800000002");
  EXPECT_EQ(request["params"]["TemplateCode"], "SMS_154950909");
  EXPECT_EQ(request["params"]["SignName"], "平台通知");
  EXPECT_EQ(request["params"]["TemplateParam"], R"({"code":"4321"})");
  EXPECT_EQ(request["params"]["AccessKeyId"], kAccessKeyId);

  auto core = env_->CoreRequests();
  // The check must be fatal, since back() on an empty container is undefined.
  ASSERT_FALSE(core.empty());
  // The project in this header is the one the job gave in its "#project" variable.
  EXPECT_EQ(core.back().Header("x-request-project"), kProject);
  EXPECT_EQ(core.back().path, "/core/user");
}

TEST_F(SmsEndToEnd, RecordSelectionWithoutUsersCompletesAndSendsNothing) {
  std::size_t sent = SentCount();
  std::size_t queries = env_->UserQueries();
  json outcome = RunJob(Environment::SmsJob(RecordConfig(json::array())));
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump();
  EXPECT_EQ(SentCount(), sent);
  // An unchanged count shows that an empty user list is settled without asking the core service at
  // all.
  EXPECT_EQ(env_->UserQueries(), queries);
}

TEST_F(SmsEndToEnd, RangeSelectionRewritesOperatorsAndTimeKeywords) {
  json config = {
      {"selectType", "范围筛选"},
      {"query", {{"filter", {{"department", {{"@#$in", json::array({"d1"})}}}, {"createTime", "今天"}}}}},
      {"code", "SMS_1"},
      {"signName", "S"},
      {"content", "{}"}};
  json outcome = RunJob(Environment::SmsJob(config));
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump() << env_->ServiceLog();
  auto core = env_->CoreRequests();
  ASSERT_FALSE(core.empty());
  // The recorded query is still percent-encoded, so the checks look for %24 where "$" is meant and
  // for %40%23 where "@#" is meant.
  std::string query = core.back().query;
  EXPECT_THAT(query, HasSubstr("%24in")) << query;  // "@#$in" became "$in"
  EXPECT_THAT(query, testing::Not(HasSubstr("%40%23"))) << query;
  EXPECT_THAT(query, HasSubstr("%24gte")) << query;  // "今天" became a range
  // Only the presence of both bounds is checked, not their values, so the result does not depend
  // on the day the test runs.
  EXPECT_THAT(query, HasSubstr("%24lt")) << query;
}

// Only the start of the message is compared, which leaves the detail after it, such as a parser's
// own wording, free to vary.
struct FailureCase {
  const char* name;
  json job;
  const char* message_prefix;
};

TEST_F(SmsEndToEnd, JobsThatCannotBeResolvedFailWithTheirMessage) {
  // Settings that cannot be read: the cached record of project p2 is not JSON.
  ASSERT_TRUE(env_->redis().Cli({"HSET", "p2/setting", "s1", "not json"}).ok());
  json no_config = Environment::SmsJob(RecordConfig(json::array()));
  no_config["customHeaders"] = json::object();
  json no_project = Environment::SmsJob(RecordConfig(json::array()));
  // The whole variables object is replaced, which removes "#project" along with everything else.
  no_project["variables"] = {{"other", 1}};
  json bad_config = Environment::SmsJob(RecordConfig(json::array()));
  // The config header is itself JSON text inside the job, so broken text here leaves the job as a
  // whole well formed.
  bad_config["customHeaders"] = {{"config", "{not json"}};
  json bad_placeholder = Environment::SmsJob(
      {{"users", json::array({{{"id", "u1"}}})}, {"code", "${missing.value}"}, {"signName", "S"}});
  json no_settings = Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}})), {{"#project", "p2"}});
  json users_as_text = Environment::SmsJob({{"users", "u1"}, {"code", "C"}, {"signName", "S"}});
  json null_config = Environment::SmsJob(RecordConfig(json::array()));
  // The text null is valid JSON, so it passes the parse that stops the case above and fails at a
  // later step, with a different message.
  null_config["customHeaders"] = {{"config", "null"}};

  const FailureCase cases[] = {
      {"no config header", no_config, "未找到配置字段"},
      {"no project", no_project, "未找到项目ID"},
      {"invalid config", bad_config, "转换配置信息错误: "},
      {"missing variable", bad_placeholder, "变量替换错误: 替换变量数据错误: 变量值不存在"},
      {"settings unreadable", no_settings, "处理结果错误: 获取系统配置缓存失败: "},
      {"users given as a text", users_as_text,
       "处理结果错误: 转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string"},
      {"null configuration", null_config, "处理结果错误: 转换格式错误: src cannot be nil"},
  };
  for (const auto& c : cases) {
    json job = c.job;
    // With one retry the first failure brings the count to 0, so the job is not offered again and
    // cannot add commands during the next case.
    job["retries"] = 1;
    std::size_t sent = SentCount();
    json outcome = RunJob(job);
    ASSERT_EQ(outcome["rpc"], "FailJob") << c.name << ": " << outcome.dump();
    std::string message = outcome["request"]["errorMessage"];
    // rfind with position 0 can match only at the very start, so it returns 0 exactly when the
    // message begins with the prefix.
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(outcome["request"]["retries"], 0) << c.name;
    EXPECT_EQ(SentCount(), sent) << c.name;
  }
}

TEST_F(SmsEndToEnd, EachFailureLowersTheRetriesByOne) {
  json job = Environment::SmsJob(RecordConfig(json::array()));
  // Without its config header the job fails on every attempt, which makes the number of failures
  // depend on the retries alone.
  job["customHeaders"] = json::object();
  job["retries"] = 3;
  json first = RunJob(job);
  ASSERT_EQ(first["rpc"], "FailJob");
  // The job keeps its key when it is offered again, so the key of the first failure finds the
  // later ones too.
  std::string key = first["request"]["jobKey"];
  // The stand-in offers a job with retries left again, as the engine does.
  env_->gateway().WaitForCommands([&](const json&) { return CommandsFor("FailJob", key).size() >= 3; }, 20s);
  auto fails = CommandsFor("FailJob", key);
  // Starting from 3 retries the failures report 2, 1 and 0. A fourth would mean a job was offered
  // with none left; fewer than three would make the indexing below invalid.
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_EQ(fails[0]["request"]["retries"], 2);
  EXPECT_EQ(fails[1]["request"]["retries"], 1);
  EXPECT_EQ(fails[2]["request"]["retries"], 0);
}

TEST_F(SmsEndToEnd, ProviderRefusalIsLoggedAndTheJobStillCompletes) {
  ASSERT_TRUE(
      env_->SetSmsMode({{"mode", "refuse"}, {"code", "isv.BUSINESS_LIMIT_CONTROL"}, {"message", "limit"}})
          .ok());
  json outcome = RunJob(Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}}))));
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump();
  // The completion can be seen before the log line has reached the file, so the log is read after
  // a short pause.
  std::this_thread::sleep_for(200ms);
  std::string log = env_->ServiceLog();
  EXPECT_THAT(log, HasSubstr("发送短信模板消息失败:"));
  EXPECT_THAT(log, HasSubstr("isv.BUSINESS_LIMIT_CONTROL"));
  // The secret must stay out of the log even when a failed send is written there.
  EXPECT_THAT(log, testing::Not(HasSubstr("demo-secret")));
}

// The provider takes at most 1,000 numbers a request: 2,500 go out as 1,000,
// 1,000 and 500, in order, alike but for the numbers; the first request is
// lost and logged, the others still go, and the job's success lines appear once.
TEST_F(SmsEndToEnd, MoreThanAThousandNumbersGoInBatchesThatFailAlone) {
  std::vector<User> users;
  std::vector<std::string> phones;
  for (int i = 0; i < 2500; ++i) {
    // The literal does not fit 32 bits, so the sum is done in a wider type: i = 2499 gives
    // 13900002499. phones keeps the order for the checks on each request.
    phones.push_back(std::to_string(13900000000 + i));
    users.push_back({"u" + std::to_string(i), phones.back()});
  }
  env_->SetUsers(users);
  ASSERT_TRUE(env_->SetSmsMode({{"mode", "ok"}, {"drop", 1}}).ok());
  // Reads the whole log on each call. The log is shared by the suite, so only the difference
  // between two counts says anything about this job.
  auto count_in_log = [](const std::string& text) {
    std::string log = env_->ServiceLog();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::size_t failed_before = count_in_log("发送短信模板消息失败:");
  const std::size_t done_before = count_in_log("发送短信处理成功:");
  const std::size_t sent_before = SentCount();

  json outcome = RunJob(Environment::SmsJob(RecordConfig(json::array({{{"id", "u0"}}}))));
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump() << env_->ServiceLog();
  auto sent = env_->SentMessages();
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), sent_before + 3);
  const std::size_t sizes[] = {1000, 1000, 500};
  // Runs on across the requests and is not reset: request 0 takes phones 0 to 999, request 1 takes
  // 1000 to 1999 and request 2 takes 2000 to 2499. A lost, repeated or reordered number breaks the
  // match.
  std::size_t next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& request = (*sent)[sent_before + i];
    EXPECT_TRUE(request["problems"].empty()) << request.dump();
    EXPECT_EQ(request.contains("dropped"), i == 0);
    EXPECT_EQ(request["params"]["TemplateCode"], "SMS_154950909");
    EXPECT_EQ(request["params"]["SignName"], "平台通知");
    EXPECT_EQ(request["params"]["TemplateParam"], R"({"code":"1234"})");
    std::string want;
    for (std::size_t k = 0; k < sizes[i]; ++k) want += (k ? "," : "") + phones[next++];
    EXPECT_EQ(request["params"]["PhoneNumbers"], want) << "request " << i;
  }
  std::this_thread::sleep_for(200ms);
  // One dropped request must give one failure line, and three requests for one job still give a
  // single success line.
  EXPECT_EQ(count_in_log("发送短信模板消息失败:"), failed_before + 1);
  EXPECT_EQ(count_in_log("发送短信处理成功:"), done_before + 1);
}

TEST_F(SmsEndToEnd, SlowCoreServiceStillSendsOnceAndCompletesOnce) {
  env_->SetCoreDelay(11s);
  std::size_t sent = SentCount();
  // The core service alone takes 11 s here, so the wait is raised above the default 20 s.
  json outcome = RunJob(Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}}))), 30s);
  ASSERT_EQ(outcome["rpc"], "CompleteJob") << outcome.dump() << env_->ServiceLog();
  std::string key = outcome["request"]["jobKey"];
  EXPECT_EQ(SentCount(), sent + 1);
  // The delay must not lead to a second attempt: one completion and no failure for the same key.
  EXPECT_EQ(CommandsFor("CompleteJob", key).size(), 1u);
  EXPECT_TRUE(CommandsFor("FailJob", key).empty());
}

TEST_F(SmsEndToEnd, ManyConcurrentJobsAreEachHandledOnceAtMostFourAtATime) {
  env_->SetCoreDelay(100ms);  // long enough for jobs to overlap
  // Waits up to 300 × 50 ms = 15 s for requests left from an earlier test, such as one with the 11
  // s delay, since they would count towards the overlap measured here.
  for (int i = 0; i < 300 && env_->InFlightUserQueries() > 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(env_->InFlightUserQueries(), 0) << "an earlier test's request is still being answered";
  env_->ResetConcurrency();
  std::size_t sent = SentCount();
  json jobs = json::array();
  for (int i = 0; i < 50; ++i)
    jobs.push_back(Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}}))));
  auto keys = env_->gateway().Enqueue(jobs);
  ASSERT_TRUE(keys.ok());
  std::set<std::string> wanted;
  // Enqueue returns numbers while the commands hold text, so the keys are converted once here.
  for (auto k : *keys) wanted.insert(std::to_string(k));
  env_->gateway().WaitForCommands(
      [&](const json& commands) {
        // This counts completions, not distinct jobs; the check for each key after the wait is
        // what shows that every job completed exactly once.
        std::size_t done = 0;
        for (const auto& c : commands) {
          if (c["rpc"] == "CompleteJob" && wanted.count(c["request"]["jobKey"].get<std::string>())) ++done;
        }
        return done >= wanted.size();
      },
      60s);
  for (const auto& key : wanted) EXPECT_EQ(CommandsFor("CompleteJob", key).size(), 1u) << key;
  EXPECT_EQ(SentCount(), sent + 50);

  // Each job asks the core service once, on a handler thread: the overlap of
  // those requests is the number of jobs handled at once.
  EXPECT_LE(env_->MaxConcurrentUserQueries(), 4);
  // The lower bound shows that jobs really did overlap; handling them one after another would also
  // satisfy the upper bound.
  EXPECT_GE(env_->MaxConcurrentUserQueries(), 2);
}

// Uses a deployment of its own, because stopping the service would break the other tests of the
// shared one.
TEST(SmsLifecycle, SigtermWithJobsInFlightLetsThemFinishAndExitsZero) {
  auto started = StartWithService();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto env = std::move(*started);
  env->SetUsers({{"u1", "13800000001"}});
  // Long enough for all three jobs to be still waiting for their answer when the signal arrives.
  env->SetCoreDelay(1500ms);
  json jobs = json::array();
  for (int i = 0; i < 3; ++i)
    jobs.push_back(Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}}))));
  ASSERT_TRUE(env->gateway().Enqueue(jobs).ok());
  // Wait until the handlers have asked the core service, then stop.
  for (int i = 0; i < 100 && env->UserQueries() < 3; ++i) std::this_thread::sleep_for(50ms);
  // Three jobs fit within the four handled at once, so all of them can be in flight together;
  // without this check the signal might come before a job had started.
  ASSERT_EQ(env->UserQueries(), 3u);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(env->service()->pid(), SIGTERM), 0);
  int status = env->service()->Wait(15s);
  auto took = std::chrono::steady_clock::now() - begin;
  // -1 stands for no exit within the wait and is no real status, so it is ruled out before the
  // macros below read it.
  ASSERT_NE(status, -1) << "the service did not exit";
  // WEXITSTATUS means something only if WIFEXITED holds; a process ended by the signal itself
  // fails the first part.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 10s);
  auto commands = env->gateway().CommandsOf("CompleteJob");
  ASSERT_TRUE(commands.ok());
  // The deployment is new, so the total is exact: the three jobs in flight at the signal and
  // nothing else.
  EXPECT_EQ(commands->size(), 3u) << env->ServiceLog();
  EXPECT_THAT(env->ServiceLog(), HasSubstr("服务退出"));
}

TEST(SmsFaults, GatewayAndRedisRestartsAreSurvived) {
  auto started = StartWithService();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto env = std::move(*started);
  env->SetUsers({{"u1", "13800000001"}});
  json job = Environment::SmsJob(RecordConfig(json::array({{{"id", "u1"}}})));

  env->gateway().Kill();
  // Leaves the service running for a while with no gateway to talk to, so that it has to reconnect
  // by itself after the restart.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(env->gateway().Restart().ok());
  ASSERT_TRUE(env->gateway().Enqueue(job).ok());
  EXPECT_TRUE(env->gateway().WaitForCommands(
      [](const json& c) { return testsupport::CountOf(c, "CompleteJob") == 1; }, 30s))
      << env->ServiceLog();

  env->redis().Stop();
  ASSERT_TRUE(env->redis().Restart().ok());
  // The restarted server lost the token and the cache; seed the token again.
  ASSERT_TRUE(env->redis()
                  .Cli({"HSET", "authToken", kProject,
                        json({{"tokenType", "Bearer"},
                              {"expiresAt", std::time(nullptr) + 86400},
                              {"accessToken", "e2e-token"}})
                            .dump()})
                  .ok());
  ASSERT_TRUE(env->gateway().Enqueue(job).ok());
  // The count is cumulative: the completion from before the Redis restart is the first, so this
  // job makes it 2.
  EXPECT_TRUE(env->gateway().WaitForCommands(
      [](const json& c) { return testsupport::CountOf(c, "CompleteJob") == 2; }, 30s))
      << env->ServiceLog();
  // Shows that the same process lived through both outages.
  EXPECT_TRUE(env->service()->Running());
}

}  // namespace
}  // namespace sms::e2e
