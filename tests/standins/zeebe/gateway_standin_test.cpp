// The gateway stand-in checked with the engine's real command-line client,
// so that what the service is tested against behaves like a gateway.
#include "tests/standins/zeebe/gateway_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace sms::testsupport {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Falls back to the current directory when SMS_SOURCE_DIR is unset, so the tests can also be run
// by hand from the source root.
std::string Zbctl() {
  const char* source = std::getenv("SMS_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/standins/node_modules/zbctl/bin/zbctl-cli.linux";
}

class GatewayStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Zbctl())) GTEST_SKIP() << "zbctl is not installed (scripts/setup.sh)";
    auto standin = GatewayStandin::Start();
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    gateway_ = std::move(*standin);
  }

  // Runs zbctl against the stand-in; returns its output after checking its exit code.
  std::string Run(std::vector<std::string> args, int expected_exit = 0) {
    // The connection flags go after the caller's arguments, so tests name only the subcommand and
    // its options.
    args.insert(args.end(), {"--insecure", "--address", gateway_->address()});
    auto result = RunCommand(Zbctl(), args, std::chrono::milliseconds(20000),
                             {{"ZEEBE_CLIENT_CONFIG_PATH", dir_.path() / "credentials"}});
    // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
    // returns a string.
    EXPECT_TRUE(result.ok());
    if (!result.ok()) return "";
    EXPECT_EQ(result->exit_code, expected_exit) << result->output;
    return result->output;
  }

  TempDir dir_{"zbctl"};
  std::unique_ptr<GatewayStandin> gateway_;
};

TEST_F(GatewayStandinTest, Status) {
  std::string out = Run({"status"});
  EXPECT_THAT(out, HasSubstr("Cluster size: 1"));
  EXPECT_THAT(out, HasSubstr("Gateway version: 8.4.0"));
  EXPECT_THAT(out, HasSubstr("Broker 0 - 127.0.0.1:" + std::to_string(gateway_->grpcPort())));
  EXPECT_THAT(out, HasSubstr("Partition 1 : Leader, Healthy"));
}

TEST_F(GatewayStandinTest, ActivateCompleteAndFail) {
  auto keys = gateway_->Enqueue(json::array({{{"type", "sms"}, {"variables", {{"a", 1}}}, {"retries", 2}},
                                             {{"type", "sms"}, {"retries", 1}},
                                             {{"type", "other"}}}));
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  // The limit of 5 exceeds the two queued sms jobs, so the third job is kept out by its type and
  // not by the limit.
  std::string activated = Run({"activate", "jobs", "sms", "--maxJobsToActivate", "5", "--worker", "zbctl"});
  EXPECT_THAT(activated, HasSubstr(std::to_string((*keys)[0])));
  EXPECT_THAT(activated, HasSubstr(std::to_string((*keys)[1])));
  EXPECT_THAT(activated, ::testing::Not(HasSubstr(std::to_string((*keys)[2]))));

  Run({"complete", "job", std::to_string((*keys)[0]), "--variables", "{\"b\":2}"});
  // Failing with no retries left is what puts this job among the incidents checked below. The
  // percent sign shows that the message arrives unchanged.
  Run({"fail", "job", std::to_string((*keys)[1]), "--retries", "0", "--errorMessage", "100% wrong"});
  // A job that is no longer activated is refused with NOT_FOUND.
  std::string again = Run({"complete", "job", std::to_string((*keys)[0])}, 1);
  EXPECT_THAT(again, HasSubstr("NotFound"));

  auto commands = gateway_->Commands();
  ASSERT_TRUE(commands.ok());
  // Two, because the refused second completion is recorded as well as the first one.
  ASSERT_EQ(CountOf(*commands, "CompleteJob"), 2);
  ASSERT_EQ(CountOf(*commands, "FailJob"), 1);
  for (const auto& c : *commands) {
    if (c["rpc"] == "FailJob") {
      EXPECT_EQ(c["request"]["errorMessage"], "100% wrong");
      EXPECT_EQ(c["request"]["retries"], 0);
    }
  }
  auto state = gateway_->State();
  EXPECT_EQ((*state)["completed"], json::array({std::to_string((*keys)[0])}));
  EXPECT_EQ((*state)["incidents"], json::array({std::to_string((*keys)[1])}));
  // Of the three jobs one is completed and one is an incident, which leaves only the job of type
  // other in the queue.
  EXPECT_EQ((*state)["queued"], 1);
}

TEST_F(GatewayStandinTest, LongPollIsServedWhenAJobArrives) {
  // zbctl waits up to 5 s; the job is enqueued while its poll is open.
  std::thread producer([this] {
    for (int i = 0; i < 200; ++i) {
      auto state = gateway_->State();
      if (state.ok() && (*state)["openActivations"] == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gateway_->Enqueue({{"type", "sms"}, {"key", "4242"}}).ok());
  });
  std::string out = Run({"activate", "jobs", "sms", "--requestTimeout", "5s"});
  // Joined before the checks, because a std::thread destroyed while still joinable ends the
  // program.
  producer.join();
  EXPECT_THAT(out, HasSubstr("4242"));
  auto activations = gateway_->CommandsOf("ActivateJobs");
  // A single command shows that the waiting call itself was answered with the job, not a later
  // poll. Code 0 is the gRPC status OK.
  ASSERT_EQ(activations->size(), 1u);
  EXPECT_EQ((*activations)[0]["code"], 0);
  EXPECT_EQ((*activations)[0]["jobs"], json::array({"4242"}));
}

TEST_F(GatewayStandinTest, InjectedFault) {
  // Code 14 is the gRPC status UNAVAILABLE. The fault is set on Topology, the call behind zbctl
  // status, so the first run must exit with 1 and show the injected message.
  ASSERT_TRUE(gateway_->Fault({{"rpc", "Topology"}, {"code", 14}, {"message", "down for a moment"}}).ok());
  std::string out = Run({"status"}, 1);
  EXPECT_THAT(out, HasSubstr("down for a moment"));
  Run({"status"});  // the fault was for one call
}

}  // namespace
}  // namespace sms::testsupport
