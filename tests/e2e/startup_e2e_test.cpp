// The built service's start-up and shutdown of its object graph against real
// peers: what a start that cannot reach a peer logs, closes (and in which
// order) and exits with, and the clean-up order on a stop signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/environment.h"

namespace sms::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The lines of `log` whose message starts with one of `messages`, as those
// messages, in the order written.
std::vector<std::string> MessagesInOrder(const std::string& log, const std::vector<std::string>& messages) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& m : messages) {
      if (line.find("msg=\"" + m) != std::string::npos) found.push_back(m);
    }
  }
  return found;
}

class StartupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = Environment::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(env_, nullptr); }

  struct Peers {
    std::string mongo = env_->mongo().uri();
    std::string redis = env_->redis().address();
    std::string gateway = env_->gateway().address();
  };

  // Runs the service with `peers` until it ends on its own; its exit status
  // (waitpid form, -1 if it was still running after 30 s) and its output.
  static std::pair<int, std::string> RunToTheEnd(const Peers& peers,
                                                 std::map<std::string, std::string> env = {}) {
    static int n = 0;
    const auto dir = env_->dir() / ("startup-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "sms.yaml") << "RunMode: startup\nFlowTypeName: " << kJobType << "\n"
                                    << "Log:\n  Level: 5\n  Format: text\n  Output: stderr\n"
                                    << "Mongo:\n  Addr: " << peers.mongo << "\n  PoolSize: 2\n"
                                    << "Redis:\n  Type: single\n  Addrs:\n    - " << peers.redis << "\n"
                                    << "Zeebe:\n  GatewayAddress: " << peers.gateway
                                    << "\n  UsePlaintextConnection: true\n";
    testsupport::ProcessOptions options;
    options.program = (BinaryDir() / "sms").string();
    options.args = {"--conf", (dir / "sms.yaml").string()};
    options.env = std::move(env);
    options.output = dir / "sms.log";
    auto child = testsupport::ChildProcess::Start(options);
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (!child.ok()) return {-1, ""};
    int status = (*child)->Wait(30s);
    std::ifstream in(options.output);
    std::stringstream text;
    text << in.rdbuf();
    return {status, text.str()};
  }

  static std::string DeadAddress() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

  static Environment* env_;
};

Environment* StartupTest::env_ = nullptr;

const std::vector<std::string> kGraphLines = {
    "服务启动",          "流程任务处理已停止",  "流程引擎客户端已关闭", "Redis客户端已关闭",
    "Mongo客户端已关闭", "Mongo客户端Ping错误", "Redis客户端Ping错误",  "创建流程引擎客户端错误",
    "服务退出"};

// Each peer that cannot be opened ends the start: what was opened before it
// is closed, latest first, then the cause is logged at error level, and the
// process ends with status 0 without waiting for a signal.
TEST_F(StartupTest, APeerThatCannotBeOpenedClosesWhatWasOpenedAndEnds) {
  struct Case {
    std::string name;
    Peers peers;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // kGraphLines met, in order
    std::string error;               // the error line's message starts so
  };
  Peers mongo_down;
  mongo_down.mongo = "mongodb://svc:mongo-pass@" + DeadAddress() + "/?serverSelectionTimeoutMS=300";
  Peers redis_down;
  redis_down.redis = DeadAddress();
  const Case cases[] = {
      {"MongoDB unreachable",
       mongo_down,
       {},
       {"服务启动", "Mongo客户端已关闭", "Mongo客户端Ping错误"},
       "Mongo客户端Ping错误: No suitable servers found"},
      {"Redis unreachable",
       redis_down,
       {},
       {"服务启动", "Redis客户端已关闭", "Mongo客户端已关闭", "Redis客户端Ping错误"},
       "Redis客户端Ping错误: dial tcp " + redis_down.redis},
      // (A setting the client cannot use ends the start before anything is
      // opened; a CA file that cannot be read is found only by the client.)
      {"engine client not created",
       Peers(),
       {{"ZEEBE_INSECURE_CONNECTION", "false"}, {"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       {"服务启动", "Redis客户端已关闭", "Mongo客户端已关闭", "创建流程引擎客户端错误"},
       "创建流程引擎客户端错误: open /nonexistent/ca.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto [status, log] = RunToTheEnd(c.peers, c.env);
    ASSERT_NE(status, -1) << "still running after 30 s; log:\n" << log;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(MessagesInOrder(log, kGraphLines), c.lines) << log;
    EXPECT_THAT(log, HasSubstr("level=error msg=\"" + c.error)) << log;
    EXPECT_THAT(log, Not(HasSubstr("mongo-pass")));
  }
  // Nothing asked the gateway for jobs.
  auto commands = env_->gateway().Commands();
  ASSERT_TRUE(commands.ok());
  EXPECT_EQ(testsupport::CountOf(*commands, "ActivateJobs"), 0);
}

// A stop signal stops the worker first, then closes the engine client, Redis
// and MongoDB, and ends with status 0.
TEST_F(StartupTest, AStopSignalClosesTheGraphInOrder) {
  ASSERT_TRUE(env_->StartService().ok()) << env_->ServiceLog();
  int status = env_->StopService(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = env_->ServiceLog();
  const std::vector<std::string> want = {"服务启动",          "流程任务处理已停止", "流程引擎客户端已关闭",
                                         "Redis客户端已关闭", "Mongo客户端已关闭",  "服务退出"};
  EXPECT_EQ(MessagesInOrder(log, kGraphLines), want) << log;
  EXPECT_THAT(log, HasSubstr("msg=\"接收到信号[terminated]\""));
}

}  // namespace
}  // namespace sms::e2e
