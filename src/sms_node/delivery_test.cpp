// The delivery settings from SMS_* environment variables: defaults, accepted
// forms and the error line of a value that cannot be used.
#include "src/sms_node/delivery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/config/environment.h"

namespace sms::sms_node {
namespace {

using namespace std::chrono_literals;

// Each case loads the environment record from its own values; the process
// environment is not involved.
class DeliverySettingsTest : public ::testing::Test {
 protected:
  // The record is shared by the whole process, so it is emptied before and after each test to keep
  // values from leaking into others.
  void SetUp() override { Use({}); }
  void TearDown() override { Use({}); }
  // Replaces the whole record: names absent from the map go back to their defaults, which the
  // loops below rely on between cases. The load's own result is dropped because the tests look at
  // what DeliverySettingsFromEnvironment reports.
  static void Use(std::map<std::string, std::string> values) {
    static_cast<void>(config::LoadEnvironment(config::LookupIn(std::move(values))));
  }
};

TEST_F(DeliverySettingsTest, DefaultsWhenNothingIsSet) {
  auto s = DeliverySettingsFromEnvironment();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->send_marker);
  // These numbers come from the record's defaults, since each member is overwritten from it. The
  // initializers in DeliverySettings repeat them, so a changed default has to be changed in both
  // places and here.
  EXPECT_EQ(s->sent_ttl, 24h);
  EXPECT_EQ(s->retry_backoff, 5s);
  EXPECT_EQ(s->shutdown_grace, 30s);
  EXPECT_EQ(s->job_lease, 5min);
  EXPECT_EQ(s->worker_concurrency, 4);
  EXPECT_EQ(s->worker_max_jobs, 32);
}

TEST_F(DeliverySettingsTest, SetValuesAreTaken) {
  // Each value differs from its default, so a variable that was ignored would show.
  Use({{"SMS_SEND_MARKER", "off"},
       {"SMS_SEND_MARKER_TTL", "2h"},
       {"SMS_RETRY_BACKOFF", "0"},
       {"SMS_SHUTDOWN_GRACE", "1500ms"},
       {"SMS_JOB_LEASE", "3s"},
       {"SMS_WORKER_CONCURRENCY", "64"},
       {"SMS_WORKER_MAX_JOBS", "256"}});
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
  // Covers wrong forms (no unit, an unknown unit, a trailing space) and well-formed values outside
  // their range. The TTL of 10s is refused by its own range, from 1m, before the comparison with
  // the retry chain is reached, so the message is the range's.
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
    // Sets one variable at a time. The rest stay at usable defaults, so the error can come from
    // this one alone.
    Use({{c.name, c.value}});
    auto s = DeliverySettingsFromEnvironment();
    ASSERT_FALSE(s.ok()) << c.name << "=" << c.value;
    // Compares the full text, so a changed limit or example in a message has to be changed here as
    // well.
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalid);
  }
}

TEST_F(DeliverySettingsTest, TheMarkerMustOutliveEveryRedeliveryOfItsJob) {
  // The second case passes because 16m is 960 s, above 918 s. With a lease of 1h the chain is 3 ×
  // 3600 + 18 = 10818 s, more than the 7200 s of 2h. The last case has a TTL far below the chain
  // and is taken, because the check returns early when the marker is off.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* message;  // empty: taken
  } cases[] = {
      // 3 × 5 m and back-offs of at most 6 s and 12 s: 918 s.
      {"a TTL under the defaults' chain",
       {{"SMS_SEND_MARKER_TTL", "15m"}},
       "SMS_SEND_MARKER_TTL (900 s) is shorter than the longest life of a job (918 s: SMS_JOB_LEASE for each "
       "of 3 attempts and the longest SMS_RETRY_BACKOFF back-offs between them): a job offered again after "
       "its marker ended would send again"},
      {"a TTL that covers it", {{"SMS_SEND_MARKER_TTL", "16m"}}, ""},
      {"a long lease",
       {{"SMS_JOB_LEASE", "1h"}, {"SMS_SEND_MARKER_TTL", "2h"}},
       "SMS_SEND_MARKER_TTL (7200 s) is shorter than the longest life of a job (10818 s: SMS_JOB_LEASE for "
       "each of 3 attempts and the longest SMS_RETRY_BACKOFF back-offs between them): a job offered again "
       "after its marker ended would send again"},
      {"no marker, nothing to cover", {{"SMS_SEND_MARKER", "off"}, {"SMS_SEND_MARKER_TTL", "1m"}}, ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this round of the loop, as the checks below do not
    // print it themselves.
    SCOPED_TRACE(c.name);
    Use(c.env);
    auto s = DeliverySettingsFromEnvironment();
    if (*c.message == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().message();
      // The checks below read the error, which a case that is taken does not have.
      continue;
    }
    ASSERT_FALSE(s.ok());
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
  // Just "0" may go without a unit, so "5" is refused. Fractions, inner spaces and letters after a
  // valid unit are refused too. The last value is about 3.6e20 ms, beyond the 9.2e18 that a signed
  // 64-bit count can hold, and must give nullopt rather than a wrapped number.
  for (const char* bad : {"", "s", "5", "1.5s", "5 s", "5sec", "99999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sms::sms_node
