#include "src/app/internal/status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace sms::app::internal {
namespace {

using std::chrono::milliseconds;

TEST(ListenAddress, ParsesWhatAnOperatorWrites) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:9464", true, "::1", 9464},
      {"9464", false, "", 0},
      {":9464", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:94x4", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[]:9464", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    } else {
      EXPECT_EQ(parsed.error().message(), std::string("SMS_HTTP_ADDR \"") + c.text +
                                              "\" is not a listen address such as 127.0.0.1:9464");
    }
  }
}

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto family = registry_->AddCounter("sms_jobs_completed_total", "Jobs completed.");
    ASSERT_TRUE(family.ok());
    auto counter = family->WithLabels({});
    ASSERT_TRUE(counter.ok());
    counter->Inc(3);
    std::vector<ReadinessCheck> checks = {{"gateway", [this] { return gateway_up_.load(); }},
                                          {"redis", [this] { return redis_up_.load(); }}};
    auto server = StatusServer::Start({"127.0.0.1", 0}, registry_, std::move(checks), milliseconds(20),
                                      [this](bool ready) { last_round_ready_ = ready; });
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // The readiness answer once the checker has seen a change: polls until the
  // body is `expected` (or 5 s pass, and the last answer is returned).
  httplib::Result ReadyOnceItIs(const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto res = client_->Get("/readyz");
      if ((res && res->body == expected) || std::chrono::steady_clock::now() > until) return res;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::atomic<bool> last_round_ready_{false};
  std::atomic<bool> gateway_up_{true};
  std::atomic<bool> redis_up_{true};
  std::unique_ptr<StatusServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StatusServerTest, ServesMetricsAndLiveness) {
  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("sms_jobs_completed_total 3\n"), std::string::npos) << metrics->body;
  auto health = client_->Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto unknown = client_->Get("/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(StatusServerTest, ReadinessNamesWhatIsDownAndRecovers) {
  auto ready = ReadyOnceItIs(R"({"ready":true})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true})");

  gateway_up_ = false;
  redis_up_ = false;
  auto down = ReadyOnceItIs(R"({"down":["gateway","redis"],"ready":false})");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, R"({"down":["gateway","redis"],"ready":false})");
  EXPECT_FALSE(last_round_ready_);

  gateway_up_ = true;
  std::this_thread::sleep_for(milliseconds(100));  // a few check rounds
  auto partly = client_->Get("/readyz");
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->status, 503);
  EXPECT_EQ(partly->body, R"({"down":["redis"],"ready":false})");

  redis_up_ = true;
  auto back = ReadyOnceItIs(R"({"ready":true})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_TRUE(last_round_ready_);
}

TEST(StatusServer, AnAddressInUseIsAClearError) {
  auto registry = std::make_shared<metrics::Registry>();
  auto first = StatusServer::Start({"127.0.0.1", 0}, registry, {}, milliseconds(1000));
  ASSERT_TRUE(first.ok());
  const int port = (*first)->port();
  auto second = StatusServer::Start({"127.0.0.1", port}, registry, {}, milliseconds(1000));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "SMS_HTTP_ADDR 127.0.0.1:" + std::to_string(port) + " cannot be bound");
}

}  // namespace
}  // namespace sms::app::internal
