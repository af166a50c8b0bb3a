// The delivery settings from SMS_* environment variables: defaults, accepted
// forms and the error line of a value that cannot be used.
#include "src/sms_node/delivery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sms::sms_node {
namespace {

using namespace std::chrono_literals;

const char* const kVariables[] = {"SMS_SEND_MARKER",    "SMS_SEND_MARKER_TTL", "SMS_RETRY_BACKOFF",
                                  "SMS_SHUTDOWN_GRACE", "SMS_JOB_LEASE",       "SMS_WORKER_CONCURRENCY",
                                  "SMS_WORKER_MAX_JOBS"};

class DeliverySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST_F(DeliverySettingsTest, DefaultsWhenNothingIsSet) {
  auto s = DeliverySettingsFromEnvironment();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->send_marker);
  EXPECT_EQ(s->sent_ttl, 24h);
  EXPECT_EQ(s->retry_backoff, 5s);
  EXPECT_EQ(s->shutdown_grace, 30s);
  EXPECT_EQ(s->job_lease, 5min);
  EXPECT_EQ(s->worker_concurrency, 4);
  EXPECT_EQ(s->worker_max_jobs, 32);
}

TEST_F(DeliverySettingsTest, SetValuesAreTaken) {
  setenv("SMS_SEND_MARKER", "off", 1);
  setenv("SMS_SEND_MARKER_TTL", "2h", 1);
  setenv("SMS_RETRY_BACKOFF", "0", 1);
  setenv("SMS_SHUTDOWN_GRACE", "1500ms", 1);
  setenv("SMS_JOB_LEASE", "3s", 1);
  setenv("SMS_WORKER_CONCURRENCY", "64", 1);
  setenv("SMS_WORKER_MAX_JOBS", "256", 1);
  auto s = DeliverySettingsFromEnvironment();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->send_marker);
  EXPECT_EQ(s->sent_ttl, 2h);
  EXPECT_EQ(s->retry_backoff, 0ms);
  EXPECT_EQ(s->shutdown_grace, 1500ms);
  EXPECT_EQ(s->job_lease, 3s);
  EXPECT_EQ(s->worker_concurrency, 64);
  EXPECT_EQ(s->worker_max_jobs, 256);
}

TEST_F(DeliverySettingsTest, UnusableValuesEndTheStartWithALineNamingTheVariable) {
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"SMS_SEND_MARKER", "maybe", R"(SMS_SEND_MARKER "maybe" is not on or off)"},
      {"SMS_SEND_MARKER_TTL", "10s",
       R"(SMS_SEND_MARKER_TTL "10s" is not a time from 1m to 720h (such as 24h))"},
      {"SMS_RETRY_BACKOFF", "5",
       R"(SMS_RETRY_BACKOFF "5" is not a time from 0 to 300s (such as 5s; 0s: none))"},
      {"SMS_RETRY_BACKOFF", "-1s",
       R"(SMS_RETRY_BACKOFF "-1s" is not a time from 0 to 300s (such as 5s; 0s: none))"},
      {"SMS_SHUTDOWN_GRACE", "2d", R"(SMS_SHUTDOWN_GRACE "2d" is not a time from 0 to 3600s (such as 30s))"},
      {"SMS_JOB_LEASE", "500ms", R"(SMS_JOB_LEASE "500ms" is not a time from 1s to 24h (such as 5m))"},
      {"SMS_WORKER_CONCURRENCY", "0", R"(SMS_WORKER_CONCURRENCY "0" is not a whole number from 1 to 1024)"},
      {"SMS_WORKER_CONCURRENCY", "4 ", R"(SMS_WORKER_CONCURRENCY "4 " is not a whole number from 1 to 1024)"},
      {"SMS_WORKER_MAX_JOBS", "10001",
       R"(SMS_WORKER_MAX_JOBS "10001" is not a whole number from 1 to 10000)"},
      {"SMS_WORKER_MAX_JOBS", "-3", R"(SMS_WORKER_MAX_JOBS "-3" is not a whole number from 1 to 10000)"},
  };
  for (const auto& c : cases) {
    Clear();
    setenv(c.name, c.value, 1);
    auto s = DeliverySettingsFromEnvironment();
    ASSERT_FALSE(s.ok()) << c.name << "=" << c.value;
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalid);
  }
}

TEST(ParseDurationTest, UnitsAndRefusals) {
  EXPECT_EQ(ParseDuration("250ms"), 250ms);
  EXPECT_EQ(ParseDuration("2s"), 2s);
  EXPECT_EQ(ParseDuration("3m"), 3min);
  EXPECT_EQ(ParseDuration("24h"), 24h);
  EXPECT_EQ(ParseDuration("0"), 0ms);
  for (const char* bad : {"", "s", "5", "1.5s", "5 s", "5sec", "99999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sms::sms_node
