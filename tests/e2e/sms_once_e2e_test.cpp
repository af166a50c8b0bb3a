// Each SMS sent once, against the built service and a whole local
// deployment: leases that run out mid-send, completions the engine refuses,
// a service killed between its send and its completion, Redis stopped while
// jobs flow, a stop with jobs in flight and two instances sharing the work.
// Each job carries its own TemplateParam, so the SMS stand-in's count per
// TemplateParam is the number of SMS that job sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/environment.h"

namespace sms::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Param(const std::string& tag, int i) {
  return json{{"job", tag + "-" + std::to_string(i)}}.dump();
}

json Job(const std::string& tag, int i) {
  json config = {{"selectType", "记录选择"},
                 {"users", json::array({{{"id", "u1"}}})},
                 {"code", "SMS_154950909"},
                 {"signName", "平台通知"},
                 {"content", Param(tag, i)}};
  return Environment::SmsJob(config);
}

// What the gateway and the SMS stand-in saw for a batch of jobs.
struct Tally {
  int jobs = 0;
  int completed = 0;
  int incidents = 0;
  int requests = 0;    // SMS accepted for the batch
  int unsent = 0;      // jobs with no SMS
  int duplicates = 0;  // SMS beyond the first per job
  std::string Describe() const {
    return "jobs " + std::to_string(jobs) + ", completed " + std::to_string(completed) + ", incidents " +
           std::to_string(incidents) + ", SMS " + std::to_string(requests) + ", unsent " +
           std::to_string(unsent) + ", duplicates " + std::to_string(duplicates);
  }
};

class SmsOnceEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto env = Environment::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = std::move(*env);
    env_->SetUsers({{"u1", "13800000001"}});
  }

  void StartService(std::map<std::string, std::string> settings) {
    env_->SetServiceEnv(std::move(settings));
    Status st = env_->StartService();
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::vector<std::int64_t> Enqueue(const std::string& tag, int count, int first = 0) {
    json jobs = json::array();
    for (int i = first; i < first + count; ++i) jobs.push_back(Job(tag, i));
    auto keys = env_->gateway().Enqueue(jobs);
    EXPECT_TRUE(keys.ok()) << keys.error().message();
    return keys.ok() ? *keys : std::vector<std::int64_t>{};
  }

  Tally Count(const std::string& tag, const std::vector<std::int64_t>& keys) {
    Tally tally;
    tally.jobs = static_cast<int>(keys.size());
    auto stats = env_->gateway().Stats();
    auto sms = env_->SmsStats();
    EXPECT_TRUE(stats.ok() && sms.ok());
    if (!stats.ok() || !sms.ok()) return tally;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const json& job = (*stats)["jobs"][std::to_string(keys[i])];
      if (job["state"] == "completed") ++tally.completed;
      if (job["state"] == "incident") ++tally.incidents;
      const json& per = (*sms)["byTemplateParam"].value(Param(tag, static_cast<int>(i)), json::object());
      const int accepted = per.value("accepted", 0);
      tally.requests += accepted;
      if (accepted == 0) ++tally.unsent;
      if (accepted > 1) tally.duplicates += accepted - 1;
    }
    return tally;
  }

  // The figures of a run, for the record.
  static void Report(const Tally& tally) {
    std::printf("%s: %s\n", testing::UnitTest::GetInstance()->current_test_info()->name(),
                tally.Describe().c_str());
  }

  // Waits until every job of the batch is completed or an incident.
  Tally WaitForAll(const std::string& tag, const std::vector<std::int64_t>& keys,
                   std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    Tally tally;
    do {
      tally = Count(tag, keys);
      if (tally.completed + tally.incidents == tally.jobs) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    Report(tally);
    return tally;
  }

  int SmsInFlight() {
    auto sms = env_->SmsStats();
    return sms.ok() ? (*sms)["totals"].value("inFlight", 0) : 0;
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<Environment> env_;
};

TEST_F(SmsOnceEndToEnd, LeaseRunningOutDuringASlowSendDoesNotSendAgain) {
  StartService({{"SMS_JOB_LEASE", "3s"}, {"SMS_RETRY_BACKOFF", "500ms"}});
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 4.0}}).ok());  // longer than the lease
  auto keys = Enqueue("lease", 4);
  Tally tally = WaitForAll("lease", keys, 60s);
  auto stats = env_->gateway().Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE((*stats)["totals"]["leaseExpiries"].get<int>(), 4)
      << stats->dump();  // every job was offered again
  EXPECT_EQ(tally.completed, 4) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.requests, 4) << tally.Describe();
  EXPECT_EQ(tally.duplicates, 0) << tally.Describe();
}

TEST_F(SmsOnceEndToEnd, CompletionRefusedAfterTheSendIsNotSentAgain) {
  StartService({{"SMS_RETRY_BACKOFF", "200ms"}});
  // The faults are in place before the jobs: the first five completions
  // are refused (FailedPrecondition, which is not sent again), whichever
  // jobs they are for.
  ASSERT_TRUE(env_->gateway().Fault({{"rpc", "CompleteJob"}, {"code", 9}, {"count", 5}}).ok());
  auto keys = Enqueue("refused", 5);
  Tally tally = WaitForAll("refused", keys, 60s);
  auto stats = env_->gateway().Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["totals"]["faulted"], 5) << stats->dump();
  EXPECT_EQ(tally.completed, 5) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.requests, 5) << tally.Describe();
  EXPECT_EQ(tally.duplicates, 0) << tally.Describe();
  EXPECT_NE(env_->ServiceLog().find("already sent by an earlier attempt"), std::string::npos);
}

TEST_F(SmsOnceEndToEnd, KillBetweenSendAndCompletionSendsAgainOnlyWhatWasMidSend) {
  StartService({{"SMS_JOB_LEASE", "3s"}, {"SMS_RETRY_BACKOFF", "500ms"}});
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 1.0}}).ok());
  auto keys = Enqueue("kill", 12);
  ASSERT_TRUE(WaitUntil([&] { return Count("kill", keys).requests >= 4 && SmsInFlight() > 0; }, 30s));
  const int in_flight = SmsInFlight();
  ASSERT_EQ(::kill(env_->service()->pid(), SIGKILL), 0);
  env_->service()->Wait(5s);
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 0}}).ok());
  auto second = env_->StartInstance("sms2.log");
  ASSERT_TRUE(second.ok()) << second.error().message();
  Tally tally = WaitForAll("kill", keys, 120s);
  EXPECT_EQ(tally.completed, 12) << tally.Describe() << env_->ServiceLog("sms2.log");
  EXPECT_EQ(tally.unsent, 0) << tally.Describe();
  EXPECT_LE(tally.duplicates, in_flight) << tally.Describe();  // only sends caught by the kill
}

TEST_F(SmsOnceEndToEnd, RedisStoppedForSecondsCausesNoIncident) {
  // Three retries outlast 3 s × (1 + 2) less the jitter: over 7 s.
  StartService({{"SMS_RETRY_BACKOFF", "3s"}});
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 0.5}}).ok());  // the jobs still flow when Redis stops
  auto keys = Enqueue("redis", 50);
  ASSERT_TRUE(WaitUntil([&] { return Count("redis", keys).completed >= 5; }, 30s));
  env_->redis().Stop();
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(env_->redis().Restart().ok());
  ASSERT_TRUE(env_->SeedToken().ok());
  Tally tally = WaitForAll("redis", keys, 120s);
  auto stats = env_->gateway().Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GT((*stats)["totals"]["fails"].get<int>(), 0);  // the outage did hit jobs
  EXPECT_EQ(tally.incidents, 0) << tally.Describe();
  EXPECT_EQ(tally.completed, 50) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.unsent, 0) << tally.Describe();
  // A restarted Redis has lost the markers of jobs that were between their
  // send and their completion: at most those are sent twice.
  EXPECT_LE(tally.duplicates, 4) << tally.Describe();
  for (const auto& [key, job] : (*stats)["jobs"].items()) {
    for (const auto& fail : job["fails"]) EXPECT_GT(fail["retryBackOff"].get<int>(), 0) << key;
  }
}

TEST_F(SmsOnceEndToEnd, StopFinishesJobsInFlightAndHandsTheRestBack) {
  StartService({{"SMS_SHUTDOWN_GRACE", "10s"}});
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 1.5}}).ok());
  auto keys = Enqueue("stop", 40);
  ASSERT_TRUE(WaitUntil([&] { return SmsInFlight() > 0; }, 30s));
  const auto stopping = std::chrono::steady_clock::now();
  int status = env_->StopService(20s);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 12s);
  EXPECT_NE(env_->ServiceLog().find("服务退出"), std::string::npos);

  auto stats = env_->gateway().Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["totals"]["activated"], 0) << stats->dump();  // nothing left waiting for its lease
  int handed_back = 0;
  for (const auto& [key, job] : (*stats)["jobs"].items()) {
    for (const auto& fail : job["fails"]) {
      EXPECT_EQ(fail["retries"], 3) << key;  // retries unchanged
      EXPECT_EQ(fail["retryBackOff"], 0) << key;
      ++handed_back;
    }
  }
  EXPECT_GT(handed_back, 0);

  ASSERT_TRUE(env_->SetSmsMode({{"delay", 0}}).ok());
  auto second = env_->StartInstance("sms2.log");
  ASSERT_TRUE(second.ok());
  Tally tally = WaitForAll("stop", keys, 60s);
  EXPECT_EQ(tally.completed, 40) << tally.Describe();
  EXPECT_EQ(tally.requests, 40) << tally.Describe();
  EXPECT_EQ(tally.duplicates, 0) << tally.Describe();
}

std::size_t Occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A send the provider surely never saw (its flow-control answer, a refused
// connection) is tried again within the job's budget; one that may have
// reached it (the connection closed after the request was read) is not, and
// its marker says "sent" so that no later attempt sends it again.
TEST_F(SmsOnceEndToEnd, SendsThatSurelyMissedTheProviderAreTriedAgain) {
  StartService({});
  struct Case {
    const char* tag;
    json mode;
    int refused;  // requests answered with the flow-control refusal
    int dropped;  // requests read, then the connection closed unanswered
    int accepted;
    int retries;  // "not delivered, trying again" lines
    bool failed;  // the failure line
    const char* marker;
  } cases[] = {
      {"throttled", {{"throttle", 2}}, 2, 0, 1, 2, false, "sent"},
      {"dropped", {{"drop", 1}}, 0, 1, 0, 0, true, "sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_TRUE(env_->SetSmsMode(c.mode).ok());
    const std::string before = env_->ServiceLog();
    auto keys = Enqueue(c.tag, 1);
    ASSERT_EQ(keys.size(), 1u);
    Tally tally = WaitForAll(c.tag, keys, 30s);
    ASSERT_EQ(tally.completed, 1) << tally.Describe() << env_->ServiceLog();
    auto sms = env_->SmsStats();
    ASSERT_TRUE(sms.ok());
    const json per = (*sms)["byTemplateParam"].value(Param(c.tag, 0), json::object());
    EXPECT_EQ(per.value("refused", 0), c.refused) << per.dump();
    EXPECT_EQ(per.value("dropped", 0), c.dropped) << per.dump();
    EXPECT_EQ(per.value("accepted", 0), c.accepted) << per.dump();
    std::this_thread::sleep_for(200ms);
    const std::string log = env_->ServiceLog().substr(before.size());
    EXPECT_EQ(Occurrences(log, "短信未送达服务商"), static_cast<std::size_t>(c.retries)) << log;
    EXPECT_EQ(Occurrences(log, "发送短信模板消息失败:"), c.failed ? 1u : 0u) << log;
    auto marker = env_->redis().Cli({"GET", "sms:send:" + std::to_string(keys[0]) + ":0"});
    ASSERT_TRUE(marker.ok());
    EXPECT_EQ(*marker, c.marker);
  }
}

// The provider unreachable for a second: the send is tried again until it
// comes back, and goes out once.
TEST_F(SmsOnceEndToEnd, SendOutlastsAProviderThatRefusesConnections) {
  StartService({});
  env_->StopSmsStandin();
  auto keys = Enqueue("down", 1);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(env_->StartSmsStandin().ok());
  Tally tally = WaitForAll("down", keys, 30s);
  EXPECT_EQ(tally.completed, 1) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.requests, 1) << tally.Describe();
  const std::string log = env_->ServiceLog();
  EXPECT_GE(Occurrences(log, "短信未送达服务商"), 2u) << log;
  EXPECT_EQ(Occurrences(log, "发送短信模板消息失败:"), 0u) << log;
}

// A second stop signal while jobs are still in flight ends the process at
// once, after the exit line, instead of waiting for the grace period.
TEST_F(SmsOnceEndToEnd, SecondStopSignalEndsAtOnce) {
  StartService({{"SMS_SHUTDOWN_GRACE", "30s"}});
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 8.0}}).ok());
  auto keys = Enqueue("twice", 4);
  ASSERT_TRUE(WaitUntil([&] { return SmsInFlight() > 0; }, 30s));
  const pid_t pid = env_->service()->pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(env_->service()->Running()) << "the first signal waits for the jobs in flight";
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = env_->service()->Wait(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(Occurrences(env_->ServiceLog(), "服务退出"), 1u) << env_->ServiceLog();
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 0}}).ok());
}

// A raised concurrency handles that many jobs at once, each still once.
TEST_F(SmsOnceEndToEnd, RaisedConcurrencyHandlesMoreJobsAtOnce) {
  StartService({{"SMS_WORKER_CONCURRENCY", "16"}, {"SMS_WORKER_MAX_JOBS", "64"}});
  env_->SetCoreDelay(300ms);  // each job asks the core service once: its overlap is the concurrency
  env_->ResetConcurrency();
  auto keys = Enqueue("wide", 64);
  Tally tally = WaitForAll("wide", keys, 60s);
  EXPECT_EQ(tally.completed, 64) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.requests, 64) << tally.Describe();
  EXPECT_EQ(tally.duplicates, 0) << tally.Describe();
  EXPECT_LE(env_->MaxConcurrentUserQueries(), 16);
  EXPECT_GT(env_->MaxConcurrentUserQueries(), 4);
}

TEST_F(SmsOnceEndToEnd, TwoInstancesShareTheWorkAndOneKilledHalfWay) {
  StartService({{"SMS_JOB_LEASE", "5s"}, {"SMS_RETRY_BACKOFF", "500ms"}});
  auto second = env_->StartInstance("sms2.log");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(env_->SetSmsMode({{"delay", 0.02}}).ok());
  auto keys = Enqueue("two", 500);
  ASSERT_TRUE(WaitUntil([&] { return Count("two", keys).completed >= 250; }, 120s));
  const int in_flight = SmsInFlight();
  ASSERT_EQ(::kill((*second)->pid(), SIGKILL), 0);
  (*second)->Wait(5s);
  Tally tally = WaitForAll("two", keys, 180s);
  auto stats = env_->gateway().Stats();
  ASSERT_TRUE(stats.ok());
  for (const auto& [key, job] : (*stats)["jobs"].items()) {
    EXPECT_LE(job["completions"].get<int>(), 1) << key;
  }
  EXPECT_EQ(tally.completed, 500) << tally.Describe() << env_->ServiceLog();
  EXPECT_EQ(tally.incidents, 0) << tally.Describe();
  EXPECT_EQ(tally.unsent, 0) << tally.Describe();
  EXPECT_LE(tally.duplicates, std::max(in_flight, 4)) << tally.Describe();
}

}  // namespace
}  // namespace sms::e2e
