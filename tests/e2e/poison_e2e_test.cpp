// Jobs built to take the service down (nesting deep enough to exhaust a
// stack, text that doubles at every substitution, values that grow while they
// are exported, scripts that loop, an evaluator program that is gone, a reply
// larger than the client reads): each is failed or finished with a clear
// message while the service keeps serving, its memory stays bounded and the
// next ordinary job completes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/environment.h"

namespace sms::e2e {
namespace {

// How far the service's resident memory may grow over the poison jobs. The
// sanitizer build keeps freed memory in its quarantine (256 MB by default)
// before reuse, so there the bound allows for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssGrowthBoundKb = (100 + 256) * 1024;
#else
constexpr long kRssGrowthBoundKb = 100 * 1024;
#endif

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

const std::string kTooDeep = "json: the value nests deeper than 10000 levels";

json RecordConfig(json extra = json::object()) {
  json config = {{"selectType", "记录选择"},
                 {"users", json::array({{{"id", "u1"}}})},
                 {"code", "SMS_154950909"},
                 {"signName", "平台通知"},
                 {"content", R"({"code":"1234"})"}};
  config.update(extra);
  return config;
}

// `levels` lists around 1, as text.
std::string Nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + "1" +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A line of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// HSET through the server's own protocol: redis-cli takes no argument of
// the sizes used here (the kernel caps one argument at 128 KiB).
Status HashSet(int port, const std::string& key, const std::string& field, const std::string& value) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string command = "HSET";
  std::string request = "*4\r\n";
  for (const std::string* part : {&command, &key, &field, &value}) {
    request += "$" + std::to_string(part->size()) + "\r\n" + *part + "\r\n";
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    sent += ok ? static_cast<std::size_t>(n) : 0;
  }
  char reply[64] = {};
  ok = ok && ::recv(fd, reply, sizeof reply - 1, 0) > 0 && reply[0] == ':';
  ::close(fd);
  return ok ? OkStatus() : Status(Error(std::string("HSET failed: ") + reply));
}

// The service's evaluator processes (its children).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// Enqueues one job and waits for its first completion or failure.
json RunJob(Environment& env, const json& job, std::chrono::milliseconds timeout = 40s) {
  auto outcome = env.RunJob(job, timeout);
  EXPECT_TRUE(outcome.ok()) << outcome.error().message();
  return outcome.ok() ? *outcome : json();
}

struct Poison {
  std::string name;
  json job;
  std::string rpc;      // the engine command the job ends with
  std::string message;  // its error message (FailJob), whole or as a prefix ending in "…"
  std::function<void()> before = [] {};
  std::function<void()> after = [] {};
  std::size_t sends = 0;  // messages sent to the provider: only by jobs whose handler ran
};

bool MessageMatches(const std::string& message, const std::string& want) {
  if (want.ends_with("…"))
    return message.rfind(want.substr(0, want.size() - std::string("…").size()), 0) == 0;
  return message == want;
}

class PoisonJobs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = Environment::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = std::move(*env).release();
    // The service runs a copy of the evaluator program, so that one case can
    // take it away after the start.
    evaluator_ = env_->dir() / "sms-js-evaluator";
    std::filesystem::copy_file(BinaryDir() / "sms-js-evaluator", evaluator_);
    ASSERT_TRUE(env_->StartService(5, {{"SMS_SCRIPT_EVALUATOR", evaluator_.string()}}).ok())
        << env_->ServiceLog();
    env_->SetUsers({{"u1", "13800000001"}});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  static Environment* env_;
  static std::filesystem::path evaluator_;
};

Environment* PoisonJobs::env_ = nullptr;
std::filesystem::path PoisonJobs::evaluator_;

TEST_F(PoisonJobs, EachIsFailedOrFinishedAndTheServiceKeepsServing) {
  const pid_t pid = env_->service()->pid();
  ASSERT_TRUE(env_->redis().Cli({"HSET", "p3/setting", "s1", "x"}).ok());
  std::vector<Poison> poisons;
  for (int levels : {100'000, 1'000'000}) {
    const std::string deep = Nested(levels), n = std::to_string(levels);
    json deep_variables = Environment::SmsJob(RecordConfig());
    deep_variables["variables"] = R"({"#project":"p1","deep":)" + deep + "}";
    json deep_headers = Environment::SmsJob(RecordConfig());
    deep_headers["customHeaders"] = R"({"config":"{}","deep":)" + deep + "}";
    json deep_config = Environment::SmsJob(deep);
    json deep_record = Environment::SmsJob(RecordConfig(), {{"#project", "p3"}});
    json deep_reply = Environment::SmsJob(RecordConfig());
    poisons.push_back({"variables " + n, deep_variables, "FailJob", "获取变量错误: " + kTooDeep});
    poisons.push_back({"headers " + n, deep_headers, "FailJob", "获取header错误: " + kTooDeep});
    poisons.push_back({"config header " + n, deep_config, "FailJob", "转换配置信息错误: " + kTooDeep});
    poisons.push_back(
        {"cached record " + n, deep_record, "FailJob", "处理结果错误: 获取系统配置缓存失败: …",
         [deep] { ASSERT_TRUE(HashSet(env_->redis().port(), "p3/setting", "s1", deep).ok()); }});
    poisons.push_back({"platform reply " + n, deep_reply, "FailJob", "处理结果错误: …",
                       [deep] { env_->SetUsersReply(deep); },
                       [] {
                         env_->SetUsers({{"u1", "13800000001"}});
                       }});
  }
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "${x}";
  poisons.push_back({"doubling placeholders",
                     Environment::SmsJob(RecordConfig({{"content", twenty}}), {{"x", "${x}${x}"}}), "FailJob",
                     "变量替换错误: 替换变量数据错误: the rendered text would be longer than 1048576 bytes"});
  poisons.push_back(
      {"shared reference exported many times",
       Environment::SmsJob(RecordConfig({{"v", "var a = [1]; for (var i = 0; i < 22; i++) a = [a, a]; a"}})),
       "CompleteJob", ""});
  poisons.back().sends = 1;  // the script's text stays as the value
  json looping = RecordConfig();
  for (int i = 0; i < 12; ++i) looping["loop" + std::to_string(i)] = "while (true) {}";
  poisons.push_back({"twelve looping strings", Environment::SmsJob(looping), "FailJob",
                     "变量替换错误: context deadline exceeded"});
  // Read whole (the client's bound is 64 MiB); the gateway then refuses the
  // completion that carries the variables back, above its own 4 MB limit.
  poisons.push_back(
      {"large variables under the receive bound",
       Environment::SmsJob(RecordConfig(), {{"pad", std::string(5'000'000, 'x')}}), "FailJob",
       "发请求错误: rpc error: code = ResourceExhausted desc = grpc: received message larger than max …"});
  poisons.back().sends = 1;
  const std::filesystem::path moved = evaluator_.string() + ".away";
  // The content is a script that must run: strings that need no run are
  // answered without an evaluator.
  poisons.push_back({"evaluator program removed after the start",
                     Environment::SmsJob(RecordConfig({{"content", R"(JSON.stringify({code: "1234"}))"}})),
                     "FailJob",
                     "变量替换错误: 替换变量数据错误: the script evaluator " + evaluator_.string() +
                         " cannot be started: No such file or directory",
                     [&] {
                       std::filesystem::rename(evaluator_, moved);
                       for (pid_t child : Children(pid)) ::kill(child, SIGKILL);
                     },
                     [&] { std::filesystem::rename(moved, evaluator_); }});

  const long baseline_kb = StatusKb(pid, "VmRSS:");
  ASSERT_GT(baseline_kb, 0);
  for (const auto& poison : poisons) {
    SCOPED_TRACE(poison.name);
    const std::size_t sent = env_->SentMessages()->size();
    poison.before();
    json job = poison.job;
    job["retries"] = 1;
    const json outcome = RunJob(*env_, job);
    poison.after();
    ASSERT_EQ(outcome["rpc"], poison.rpc) << outcome.dump().substr(0, 500);
    if (poison.rpc == "FailJob") {
      const std::string message = outcome["request"]["errorMessage"];
      EXPECT_TRUE(MessageMatches(message, poison.message)) << message.substr(0, 500);
      EXPECT_EQ(outcome["request"]["retries"], 0);
    }
    EXPECT_EQ(env_->SentMessages()->size(), sent + poison.sends);
    ASSERT_TRUE(env_->service()->Running()) << env_->ServiceLog().substr(0, 2000);
    const long rss_kb = StatusKb(pid, "VmRSS:");
    EXPECT_LT(rss_kb - baseline_kb, kRssGrowthBoundKb) << rss_kb << " kB resident";
    const json ordinary = RunJob(*env_, Environment::SmsJob(RecordConfig()));
    EXPECT_EQ(ordinary["rpc"], "CompleteJob") << ordinary.dump().substr(0, 500);
  }
  std::cout << "service resident memory: at the start " << baseline_kb << " kB, peak over the table "
            << StatusKb(pid, "VmHWM:") << " kB\n";
}

// One reply above the client's receive bound is refused whole; the worker
// says so and goes on, and later jobs are handled.
TEST(PoisonReply, AReplyAboveTheReceiveBoundLeavesTheServiceServing) {
  auto started = Environment::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto env = std::move(*started);
  ASSERT_TRUE(env->StartService(5, {{"SMS_ZEEBE_MAX_RECEIVE_BYTES", "4194304"}}).ok()) << env->ServiceLog();
  env->SetUsers({{"u1", "13800000001"}});
  json large = Environment::SmsJob(RecordConfig(), {{"pad", std::string(5'000'000, 'x')}});
  ASSERT_TRUE(env->gateway().Enqueue(large).ok());
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    std::this_thread::sleep_for(100ms);
    logged = env->ServiceLog().find("the reply was too large") != std::string::npos;
  }
  EXPECT_TRUE(logged) << env->ServiceLog().substr(0, 2000);
  EXPECT_THAT(env->ServiceLog(), HasSubstr("vs. 4194304"));
  const json ordinary = RunJob(*env, Environment::SmsJob(RecordConfig()));
  EXPECT_EQ(ordinary["rpc"], "CompleteJob") << ordinary.dump().substr(0, 500);
  EXPECT_TRUE(env->service()->Running());
}

}  // namespace
}  // namespace sms::e2e
