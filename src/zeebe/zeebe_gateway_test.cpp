// The client and job worker against the gateway stand-in (the engine's own
// protocol definition served over loopback gRPC).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/config/environment.h"
#include "src/zeebe/zeebe.h"
#include "tests/standins/zeebe/gateway_standin.h"
#include "tests/support/process.h"

namespace sms::zeebe {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::CountOf;
using testsupport::GatewayStandin;

// Loads the environment record from `values` alone.
void UseEnvironment(std::map<std::string, std::string> values) {
  // Keys absent from the map count as unset, so an empty map undoes what an earlier test set and
  // keeps the machine's own ZEEBE_ variables out of the run.
  static_cast<void>(config::LoadEnvironment(config::LookupIn(std::move(values))));
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseEnvironment({});
    auto standin = GatewayStandin::Start();
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    gateway_ = std::move(*standin);
  }
  // client_ is null when the test never connected or dropped its client itself. Closing the client
  // also closes its workers, so no handler thread is left running while the gateway goes away.
  void TearDown() override {
    if (client_) (void)client_->Close();
    UseEnvironment({});
  }

  // The flag is true for a connection without TLS; the TLS test passes false. The clean-up
  // function in Opened is not kept because TearDown closes the client itself. The returned
  // reference stays valid only while client_ holds the client.
  Client& Connect() {
    Opened opened = NewZeebe({gateway_->address(), true});
    EXPECT_TRUE(opened.status.ok()) << opened.status.message();
    client_ = opened.client;
    return *client_;
  }

  // Changes only the job type, handler and handler count, so tests using it run with the defaults
  // of JobWorkerConfig: 32 jobs, a 100 ms poll interval and a 10 s long poll. GoogleTest's ASSERT
  // macros cannot be used in a function that returns a value, so a failure is recorded and null is
  // returned.
  std::shared_ptr<JobWorker> OpenWorker(JobHandler handler, int concurrency = 4) {
    JobWorkerConfig config;
    config.jobType = "sms";
    config.handler = std::move(handler);
    config.concurrency = concurrency;
    auto worker = client_->NewJobWorker(std::move(config));
    EXPECT_TRUE(worker.ok());
    return worker.ok() ? *worker : nullptr;
  }

  bool WaitForState(const std::function<bool(const json&)>& done,
                    milliseconds timeout = milliseconds(10000)) {
    auto until = steady_clock::now() + timeout;
    while (steady_clock::now() < until) {
      auto state = gateway_->State();
      if (state.ok() && done(*state)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // The time starts running at this call, which is why handlers build their context per job
  // instead of sharing one. A timeout of zero gives a context that is already over.
  static Context WithTimeout(milliseconds timeout) { return Context::Background().WithTimeout(timeout); }

  // Declared before client_ so that it is destroyed after it: members are destroyed in reverse
  // order of declaration.
  std::unique_ptr<GatewayStandin> gateway_;
  std::shared_ptr<Client> client_;
};

TEST_F(GatewayTest, Topology) {
  auto topology = Connect().GetTopology(WithTimeout(milliseconds(5000)));
  ASSERT_TRUE(topology.ok()) << topology.error().message();
  EXPECT_EQ(topology->gatewayVersion, "8.4.0");
  EXPECT_EQ(topology->clusterSize, 1);
  ASSERT_EQ(topology->brokers.size(), 1u);
  EXPECT_EQ(topology->brokers[0].port, gateway_->grpcPort());
  EXPECT_EQ(topology->brokers[0].partitions, 1);
}

TEST_F(GatewayTest, ActivatesAndCompletesWithTheClientDefaults) {
  Connect();
  // The values differ from the defaults of JobInfo, so a field that is not copied shows up. The
  // "config" header is itself JSON text inside a JSON string, which must survive with its inner
  // quotes intact.
  auto keys = gateway_->Enqueue({{"type", "sms"},
                                 {"bpmnProcessId", "order"},
                                 {"elementId", "notify"},
                                 {"retries", 5},
                                 {"customHeaders", {{"config", "{\"code\":\"SMS_1\"}"}}},
                                 {"variables", {{"#project", "p1"}, {"n", 1.5}}}});
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  std::mutex mu;
  std::vector<ActivatedJob> seen;
  auto worker = OpenWorker([&](JobClient& jobs, const ActivatedJob& job) {
    {
      // The lock covers only the push, so it is not held during the completion call that follows.
      std::lock_guard lock(mu);
      seen.push_back(job);
    }
    // Sends the job's own variables back, which lets the check on the recorded command below cover
    // the payload in both directions.
    EXPECT_TRUE(jobs.CompleteJob(WithTimeout(milliseconds(5000)), job.key, job.variables).ok());
  });
  json commands;
  ASSERT_TRUE(gateway_->WaitForCommands([](const json& c) { return CountOf(c, "CompleteJob") == 1; },
                                        milliseconds(10000), &commands));
  worker->Close();

  // Read without the lock: Close has returned, so no handler is running any more.
  ASSERT_EQ(seen.size(), 1u);
  const ActivatedJob& job = seen[0];
  EXPECT_EQ(job.key, (*keys)[0]);
  EXPECT_EQ(job.type, "sms");
  EXPECT_EQ(job.bpmnProcessId, "order");
  EXPECT_EQ(job.elementId, "notify");
  EXPECT_EQ(job.retries, 5);
  // Both payloads are compared as parsed JSON, because key order and spacing in the text are not
  // part of the contract.
  EXPECT_EQ(json::parse(job.customHeaders), json({{"config", "{\"code\":\"SMS_1\"}"}}));
  EXPECT_EQ(json::parse(job.variables), json({{"#project", "p1"}, {"n", 1.5}}));
  EXPECT_EQ(job.worker, "default");
  EXPECT_GT(job.deadline, 0);

  // The first command must be an activation, since a worker has no job to finish before one.
  const json& activate = commands[0];
  ASSERT_EQ(activate["rpc"], "ActivateJobs");
  EXPECT_EQ(activate["request"]["type"], "sms");
  EXPECT_EQ(activate["request"]["worker"], "default");
  // The protobuf JSON form writes 64-bit integers as strings and 32-bit ones as numbers, hence
  // "300000" in quotes here and a bare 32 for the job count.
  EXPECT_EQ(activate["request"]["timeout"], "300000");
  EXPECT_EQ(activate["request"]["maxJobsToActivate"], 32);
  EXPECT_EQ(activate["request"]["requestTimeout"], "10000");
  EXPECT_EQ(activate["request"]["fetchVariable"], json::array());

  for (const auto& c : commands) {
    if (c["rpc"] != "CompleteJob") continue;
    EXPECT_EQ(c["request"]["jobKey"], std::to_string((*keys)[0]));
    EXPECT_EQ(json::parse(c["request"]["variables"].get<std::string>()), json::parse(job.variables));
    EXPECT_EQ(c["code"], 0);
  }
}

TEST_F(GatewayTest, FailureReachesTheGatewayUnchanged) {
  Connect();
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}, {"retries", 1}}).ok());
  // Holds non-ASCII text, printf directives and fmt braces, each of which would be altered if the
  // message were ever used as a format string.
  const std::string message = "变量替换错误: 100% done %s %d {}";
  auto worker = OpenWorker([&](JobClient& jobs, const ActivatedJob& job) {
    // The message goes in as an argument to "{}", so fmt copies it and does not interpret the
    // braces inside it.
    EXPECT_TRUE(FailJob(WithTimeout(milliseconds(5000)), jobs, job, "{}", message).ok());
  });
  json commands;
  ASSERT_TRUE(gateway_->WaitForCommands([](const json& c) { return CountOf(c, "FailJob") == 1; },
                                        milliseconds(10000), &commands));
  worker->Close();
  // Fetched again after Close so that a second failure command, had the worker sent one, would be
  // counted.
  auto fails = gateway_->CommandsOf("FailJob");
  ASSERT_EQ(fails->size(), 1u);
  EXPECT_EQ((*fails)[0]["request"]["errorMessage"], message);
  EXPECT_EQ((*fails)[0]["request"]["retries"], 0);
  EXPECT_TRUE(WaitForState([](const json& s) { return s["incidents"].size() == 1; }));
}

TEST_F(GatewayTest, CommandErrors) {
  Client& client = Connect();
  // No job was enqueued, so this key is unknown and the answer comes from the gateway itself.
  Status unknown = client.CompleteJob(WithTimeout(milliseconds(5000)), 12345, "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.message(), StartsWith("rpc error: code = NotFound desc = Command 'COMPLETE' rejected"));
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNotFound));

  // With no time left the call must fail before anything is sent; the command count at the end
  // confirms that.
  Context expired = WithTimeout(milliseconds(0));
  Status late = client.CompleteJob(expired, 12345, "{}");
  EXPECT_EQ(late.message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));

  // The reply takes 1500 ms against a budget of 300 ms, so the client gives up on a command the
  // gateway has already received.
  ASSERT_TRUE(gateway_->Fault({{"rpc", "FailJob"}, {"delayMs", 1500}}).ok());
  Status slow = client.FailJob(WithTimeout(milliseconds(300)), {12345, 0, "x", milliseconds(0)});
  EXPECT_THAT(slow.message(), StartsWith("rpc error: code = DeadlineExceeded"));

  // Only the two calls that were sent reached the gateway.
  auto commands = gateway_->Commands();
  // One is the unknown key; the expired context added none. It also shows that a NotFound reply is
  // final and is not sent again.
  EXPECT_EQ(CountOf(*commands, "CompleteJob"), 1);
  EXPECT_EQ(CountOf(*commands, "FailJob"), 1);
}

TEST_F(GatewayTest, CommandsRetryWhileTheGatewayIsBusyOrAway) {
  struct Case {
    std::string name;
    int code;
    bool deadline;
    bool ok;
    int calls;
  };
  // Each fault refuses two calls. A retried code therefore costs 2 refusals + 1 success = 3 calls,
  // while a code taken as an answer, or a context without a deadline, stops after the first.
  const std::vector<Case> cases = {
      {"unavailable", 14, true, true, 3},
      {"resource exhausted", 8, true, true, 3},
      {"internal, a failure inside the engine", 13, true, true, 3},
      {"failed precondition is an answer", 9, true, false, 1},
      {"no deadline, no retry", 14, false, false, 1},
  };
  Client& client = Connect();
  int seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gateway_->Fault({{"rpc", "Topology"}, {"code", c.code}, {"count", 2}}).ok());
    // Retries are bounded by the deadline alone, so a background context gets exactly one attempt.
    // The loop that clears the fault relies on this to count its calls.
    Context ctx = c.deadline ? WithTimeout(milliseconds(5000)) : Context::Background();
    Status answered = client.GetTopology(ctx).status();
    EXPECT_EQ(answered.ok(), c.ok) << answered.message();
    auto calls = gateway_->CommandsOf("Topology");
    EXPECT_EQ(static_cast<int>(calls->size()) - seen, c.calls);
    // `seen` is the number of Topology calls recorded so far, and must include the clearing calls
    // below. After the first three cases it is 3 × 4 = 12; the fourth makes 1 call (13), clears
    // the one refusal left (14) and succeeds (15).
    seen = static_cast<int>(calls->size());
    // Clear what is left of the fault for the next case.
    while (!client.GetTopology(Context::Background()).ok()) ++seen;
    // Counts the successful call that ended the loop, whose body counts only the failed ones.
    ++seen;
  }
}

TEST_F(GatewayTest, RunsAtMostFourHandlersAtOnce) {
  Connect();
  // Six times the number of handlers and below the default of 32 active jobs, so work is waiting
  // whenever a handler becomes free.
  constexpr int kJobs = 24;
  json jobs = json::array();
  for (int i = 0; i < kJobs; ++i) jobs.push_back({{"type", "sms"}});
  ASSERT_TRUE(gateway_->Enqueue(jobs).ok());

  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  // A multiset keeps duplicates, so a job handed to two handlers would show as a count of 2
  // instead of vanishing.
  std::multiset<std::int64_t> handled;
  auto worker = OpenWorker([&](JobClient& client, const ActivatedJob& job) {
    int now = ++running;
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen` with the current
    // maximum, and the loop ends once the maximum is at least `now`, whichever thread put it
    // there.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Keeps handlers overlapping long enough to be counted together; with instant handlers the
    // maximum might never reach four.
    std::this_thread::sleep_for(milliseconds(50));
    --running;
    {
      std::lock_guard lock(mu);
      handled.insert(job.key);
    }
    EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
  });
  ASSERT_TRUE(WaitForState([&](const json& s) { return s["completed"].size() == kJobs; }));
  worker->Close();
  // Equality checks both sides: never more than four at once, and all four really used.
  EXPECT_EQ(most.load(), 4);
  std::lock_guard lock(mu);
  EXPECT_EQ(handled.size(), static_cast<size_t>(kJobs));
  for (auto key : handled) EXPECT_EQ(handled.count(key), 1u) << key;
}

// While a job is handled the next long poll is already open: a job that
// arrives meanwhile starts on a free handler at once, not after the poll
// interval (ten seconds here) or the first job's end.
TEST_F(GatewayTest, AJobArrivingWhileOthersAreHandledStartsAtOnce) {
  Connect();
  std::mutex mu;
  // Serves both directions: handlers signal that they have started, and the test signals that they
  // may finish.
  std::condition_variable changed;
  std::vector<std::int64_t> started;
  bool release = false;
  JobWorkerConfig config;
  config.jobType = "sms";
  // Longer than the 5 s that wait_started allows, so a second job that had to wait for the next
  // interval would fail the test.
  config.pollInterval = milliseconds(10000);
  config.handler = [&](JobClient& client, const ActivatedJob& job) {
    std::unique_lock lock(mu);
    started.push_back(job.key);
    changed.notify_all();
    // Waiting gives up the mutex, so the second handler can record its start while the first is
    // still held here. The 15 s bound lets a failing test end instead of hanging.
    changed.wait_for(lock, milliseconds(15000), [&] { return release; });
    // Released before the call so that the other handler and the test thread are not blocked by
    // it.
    lock.unlock();
    EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
  };
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  auto wait_started = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, milliseconds(5000), [&] { return started.size() >= n; });
  };
  ASSERT_TRUE(gateway_->Enqueue(json::array({{{"type", "sms"}}})).ok());
  ASSERT_TRUE(wait_started(1));
  ASSERT_TRUE(gateway_->Enqueue(json::array({{{"type", "sms"}}})).ok());
  EXPECT_TRUE(wait_started(2)) << "the second job waited for the first";
  {
    // Set under the mutex, so a handler cannot check `release`, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 2; }));
  (*worker)->Close();
}

// A worker holding all it may hold waits for room: the job that brings it
// down to the poll threshold opens the next activation at once, not after
// the poll interval (ten seconds here).
TEST_F(GatewayTest, RoomMadeByAFinishedJobOpensTheNextActivation) {
  Connect();
  json jobs = json::array();
  for (int i = 0; i < 5; ++i) jobs.push_back({{"type", "sms"}});
  ASSERT_TRUE(gateway_->Enqueue(jobs).ok());
  JobWorkerConfig config;
  config.jobType = "sms";
  // The threshold is round(2 × 0.3) = round(0.6) = 1. Five jobs at no more than two held need at
  // least three activations, so the worker has to poll again more than once.
  config.maxJobsActive = 2;  // polls again when it holds one job or none
  config.pollInterval = milliseconds(10000);
  config.handler = [](JobClient& client, const ActivatedJob& job) {
    EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
  };
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  // The limit is half the poll interval: a single wait for the interval would already exceed it.
  EXPECT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 5; }, milliseconds(5000)));
  (*worker)->Close();
}

TEST_F(GatewayTest, LongPollsThatEndWithoutJobsAreRenewed) {
  Connect();
  JobWorkerConfig config;
  config.jobType = "sms";
  // Never runs, since this test enqueues no job.
  config.handler = [](JobClient&, const ActivatedJob&) {};
  // Short enough that four polls, even with the 100 ms interval between them, fit well inside the
  // 5 s allowed below.
  config.requestTimeout = milliseconds(200);
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  json commands;
  EXPECT_TRUE(gateway_->WaitForCommands([](const json& c) { return CountOf(c, "ActivateJobs") >= 4; },
                                        milliseconds(5000), &commands));
  (*worker)->Close();
  // The fourth activation may still be open when the commands are captured, so only three are
  // certain to have ended. An ended poll without jobs has code 0 and no "jobs" entry.
  int ended_empty = 0;
  for (const auto& c : commands) {
    EXPECT_EQ(c["request"]["requestTimeout"], "200");
    if (c["code"] == 0 && !c.contains("jobs")) ++ended_empty;
  }
  EXPECT_GE(ended_empty, 3);
}

TEST_F(GatewayTest, CloseCancelsTheOpenLongPoll) {
  Connect();
  auto worker = OpenWorker([](JobClient&, const ActivatedJob&) {});
  // Without this wait Close might run before the poll was opened, and there would be nothing to
  // cancel.
  ASSERT_TRUE(WaitForState([](const json& s) { return s["openActivations"] == 1; }));
  auto started = steady_clock::now();
  worker->Close();
  auto took = steady_clock::now() - started;
  // The long poll had up to 10 s left; Close did not wait for it.
  EXPECT_LT(took, milliseconds(2000));
  // Polled because the gateway may notice the cancelled call slightly after Close has returned on
  // the client's side.
  EXPECT_TRUE(WaitForState([](const json& s) { return s["openActivations"] == 0; }));
  auto activations = gateway_->CommandsOf("ActivateJobs");
  EXPECT_EQ(activations->back()["code"], 1);  // CANCELLED
  worker->Close();                            // a second Close returns at once
}

TEST_F(GatewayTest, CloseLetsRunningHandlersFinishAndHandsBufferedJobsBack) {
  Connect();
  // Queued before the worker opens, so one activation can bring all three jobs. The single handler
  // takes one and the other two stay buffered.
  ASSERT_TRUE(gateway_->Enqueue(json::array({{{"type", "sms"}}, {{"type", "sms"}}, {{"type", "sms"}}})).ok());
  std::atomic<int> started{0}, finished{0};
  auto worker = OpenWorker(
      [&](JobClient& client, const ActivatedJob& job) {
        // Counted at entry and again after the completion, so a handler cut short by Close would
        // leave the two counters different.
        ++started;
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
        ++finished;
      },
      /*concurrency=*/1);
  while (started == 0) std::this_thread::sleep_for(milliseconds(10));
  worker->Close();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 1);
  // Read once, without polling: by the time Close returns, the hand-backs must already have
  // reached the gateway.
  auto state = gateway_->State();
  EXPECT_EQ((*state)["completed"].size(), 1u);
  EXPECT_EQ((*state)["activated"].size(), 0u);  // none left to wait for its lease
  EXPECT_EQ((*state)["queued"], 2);             // offered again at once
  auto fails = gateway_->CommandsOf("FailJob");
  ASSERT_TRUE(fails.ok());
  ASSERT_EQ(fails->size(), 2u);
  for (const auto& fail : *fails) {
    EXPECT_EQ(fail["request"]["retries"], 3);  // unchanged
    EXPECT_EQ(fail["request"]["retryBackOff"], "0");
    EXPECT_EQ(fail["request"]["errorMessage"], kWorkerStoppedMessage);
  }
}

// A worker's handler may complete its job without waiting for the answer:
// the answer is taken on the same handler thread, after the same retries as
// CompleteJob, and what follows it runs there.
TEST_F(GatewayTest, CompletionsSentWithoutWaitingGetTheirAnswerOnTheHandlerThread) {
  struct Case {
    std::string name;
    json fault;  // for the job's CompleteJob; null: none
    milliseconds budget;
    std::string answer;  // "" for OK, else the start of the error text
    std::size_t calls;   // CompleteJob calls the gateway saw
  };
  // The call counts follow from the faults: two refusals and a success make 3, a final refusal or
  // a reply later than the 300 ms budget makes 1, and a context that is already over sends
  // nothing.
  const std::vector<Case> cases = {
      {"answered", nullptr, milliseconds(5000), "", 1},
      {"refused",
       {{"rpc", "CompleteJob"}, {"code", 5}, {"message", "no such job"}},
       milliseconds(5000),
       "rpc error: code = NotFound desc = no such job",
       1},
      {"busy, then answered",
       {{"rpc", "CompleteJob"}, {"code", 14}, {"count", 2}},
       milliseconds(5000),
       "",
       3},
      {"late beyond the deadline",
       {{"rpc", "CompleteJob"}, {"delayMs", 1500}},
       milliseconds(300),
       "rpc error: code = DeadlineExceeded",
       1},
      {"context already over", nullptr, milliseconds(0),
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the gateway from the fixture's own SetUp. Later ones replace it, because
    // leftover faults and recorded commands would otherwise spoil the call counts.
    if (&c != &cases.front()) {  // a fresh gateway for each case
      TearDown();
      SetUp();
    }
    Connect();
    if (!c.fault.is_null()) {
      ASSERT_TRUE(gateway_->Fault(c.fault).ok());
    }
    ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
    std::mutex mu;
    std::condition_variable answered;
    std::optional<Status> answer;
    std::thread::id handler_thread, answer_thread;
    auto worker = OpenWorker([&](JobClient& client, const ActivatedJob& job) {
      // Written without the lock, yet the test thread may read it: it does so only after seeing
      // `answer`, which this same thread sets later under the mutex.
      handler_thread = std::this_thread::get_id();
      // The callback uses only variables of the test, not `client` or `job`, because it may run
      // after the handler has returned. Those variables outlive it, since Close waits for
      // outstanding answers.
      client.CompleteJobThen(WithTimeout(c.budget), job.key, "{}", [&](const CommandAnswer& got) {
        std::lock_guard lock(mu);
        answer = got.status;
        answer_thread = std::this_thread::get_id();
        answered.notify_all();
      });
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(answered.wait_for(lock, milliseconds(10000), [&] { return answer.has_value(); }));
      EXPECT_EQ(answer_thread, handler_thread);
      if (c.answer.empty()) {
        EXPECT_TRUE(answer->ok()) << answer->message();
      } else {
        EXPECT_THAT(answer->message(), StartsWith(c.answer));
      }
    }
    // Closed before the calls are counted, so the worker can add no more.
    worker->Close();
    auto calls = gateway_->CommandsOf("CompleteJob");
    ASSERT_TRUE(calls.ok());
    EXPECT_EQ(calls->size(), c.calls);
  }
}

// With jobs waiting, a handler thread takes the next job before the answer
// to the last one's completion, and collects it after; each answer reaches
// its own job even when a later one comes first.
TEST_F(GatewayTest, AnswersAreCollectedAfterTheNextJobWhileJobsWait) {
  Connect();
  auto keys = gateway_->Enqueue(json::array({{{"type", "sms"}}, {{"type", "sms"}}, {{"type", "sms"}}}));
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 3u);
  // The first job's answer, a refusal, comes after the second's.
  const json late_refusal = {{"rpc", "CompleteJob"},
                             {"code", 5},
                             {"message", "refused late"},
                             {"delayMs", 300},
                             {"jobKey", std::to_string((*keys)[0])}};
  ASSERT_TRUE(gateway_->Fault(late_refusal).ok());
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const std::string& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  };
  // Turns a key into its position in the enqueue order, so the expected events can be written as
  // fixed text.
  auto index = [&](std::int64_t key) {
    return std::to_string(std::find(keys->begin(), keys->end(), key) - keys->begin());
  };
  JobWorkerConfig config;
  config.jobType = "sms";
  // One handler thread makes the order of events predictable.
  config.concurrency = 1;
  config.handler = [&](JobClient& client, const ActivatedJob& job) {
    note("job " + index(job.key));
    // The key is copied into the callback because `job` may be gone by the time the answer is
    // taken; `note` and `index` belong to the test and can be captured by reference.
    client.CompleteJobThen(
        WithTimeout(milliseconds(5000)), job.key, "{}", [&, key = job.key](const CommandAnswer& got) {
          note("answer " + index(key) + (got.status.ok() ? " ok" : " " + got.status.message()));
        });
  };
  // Opened after the jobs were queued: the first activation brings all three.
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  // Only two jobs can complete, as the first is refused. The last answer may still be out at this
  // point; Close collects it before the events are compared.
  ASSERT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 2; }));
  (*worker)->Close();
  std::lock_guard lock(mu);
  // After sending job 1's completion the thread collects answer 0, and after job 2's it collects
  // answer 1. The last answer follows when no job is left to take first.
  EXPECT_THAT(events, ::testing::ElementsAre("job 0", "job 1",
                                             "answer 0 rpc error: code = NotFound desc = refused late",
                                             "job 2", "answer 1 ok", "answer 2 ok"));
}

// A completion refused for want of a gateway is sent again when its answer
// is taken, with its whole budget, however long the next job took.
TEST_F(GatewayTest, ARefusalTakenLateIsStillRetried) {
  Connect();
  auto keys = gateway_->Enqueue(json::array({{{"type", "sms"}}, {{"type", "sms"}}}));
  ASSERT_TRUE(keys.ok());
  // Given as text because the recorded requests write 64-bit keys as strings.
  const std::string first = std::to_string((*keys)[0]);
  ASSERT_TRUE(gateway_->Fault({{"rpc", "CompleteJob"}, {"code", 14}, {"jobKey", first}}).ok());
  std::mutex mu;
  std::vector<std::string> answers;
  JobWorkerConfig config;
  config.jobType = "sms";
  config.concurrency = 1;
  // The first completion is refused at once, but its answer is taken only after the second job's
  // 800 ms. Measured from the sending, its 500 ms budget would be over by then; the retry succeeds
  // because the budget is counted afresh.
  config.handler = [&](JobClient& client, const ActivatedJob& job) {
    if (job.key != (*keys)[0]) std::this_thread::sleep_for(milliseconds(800));  // longer than the budget
    client.CompleteJobThen(WithTimeout(milliseconds(500)), job.key, "{}", [&](const CommandAnswer& got) {
      std::lock_guard lock(mu);
      answers.push_back(got.status.ok() ? "ok" : got.status.message());
    });
  };
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 2; }));
  (*worker)->Close();
  std::lock_guard lock(mu);
  EXPECT_THAT(answers, ::testing::ElementsAre("ok", "ok"));
  auto calls = gateway_->CommandsOf("CompleteJob");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls->size(), 3u);  // the first job's twice
}

// Close returns once the answers still out have been taken and handled.
TEST_F(GatewayTest, CloseWaitsForTheAnswersStillOut) {
  Connect();
  // Keeps the answer out for 800 ms, long enough for Close to be called while it is still pending.
  ASSERT_TRUE(gateway_->Fault({{"rpc", "CompleteJob"}, {"delayMs", 800}}).ok());
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
  std::atomic<bool> sent{false}, answered{false};
  auto worker = OpenWorker([&](JobClient& client, const ActivatedJob& job) {
    client.CompleteJobThen(WithTimeout(milliseconds(5000)), job.key, "{}", [&](const CommandAnswer& got) {
      EXPECT_TRUE(got.status.ok()) << got.status.message();
      answered = true;
    });
    // Set once CompleteJobThen has returned, so the test closes the worker after the command was
    // handed over.
    sent = true;
  });
  while (!sent) std::this_thread::sleep_for(milliseconds(5));
  worker->Close();
  // Checked directly after Close with no further waiting; that is the guarantee under test.
  EXPECT_TRUE(answered);
  auto state = gateway_->State();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["completed"].size(), 1u);
}

TEST_F(GatewayTest, ClientCloseClosesItsWorkers) {
  Client& client = Connect();
  std::atomic<bool> done{false};
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
  auto worker = OpenWorker([&](JobClient& jobs, const ActivatedJob& job) {
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(jobs.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
    done = true;
  });
  // Ensures the worker holds the job before the client is closed.
  ASSERT_TRUE(WaitForState([](const json& s) { return s["activated"].size() == 1; }));
  auto started = steady_clock::now();
  ASSERT_TRUE(client.Close().ok());
  // Well below the 10 s of a default long poll, so closing the client must cancel an open
  // activation as closing the worker does.
  EXPECT_LT(steady_clock::now() - started, milliseconds(2000));
  EXPECT_TRUE(done);

  Status again = client.Close();
  EXPECT_EQ(again.message(), "grpc: the client connection is closing");
  Status after = client.CompleteJob(WithTimeout(milliseconds(1000)), 1, "{}");
  EXPECT_TRUE(after.error().Is(ErrorKind::kClosed));
  JobWorkerConfig late_worker;
  late_worker.jobType = "sms";
  late_worker.handler = [](JobClient&, const ActivatedJob&) {};
  EXPECT_FALSE(client.NewJobWorker(late_worker).ok());
  // Keeps TearDown from closing the client again. The reference `client` must not be used after
  // this.
  client_.reset();
}

TEST_F(GatewayTest, BacksOffWhileTheGatewayRefuses) {
  Connect();
  ASSERT_TRUE(
      gateway_->Fault({{"rpc", "ActivateJobs"}, {"code", 8}, {"count", 5}}).ok());  // RESOURCE_EXHAUSTED
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
  auto worker = OpenWorker([&](JobClient& client, const ActivatedJob& job) {
    EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
  });
  ASSERT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 1; }));
  worker->Close();
  auto activations = gateway_->CommandsOf("ActivateJobs");
  // Five refusals and the activation that brings the job make six calls, which give the five gaps
  // measured below.
  ASSERT_GE(activations->size(), 6u);
  // Each refusal lengthens the wait before the next call (×1.6 ± 10 %).
  std::vector<long long> gaps;
  for (size_t i = 1; i < 6; ++i) {
    gaps.push_back((*activations)[i]["at"].get<long long>() - (*activations)[i - 1]["at"].get<long long>());
  }
  // Nominally 160, 256, 410, 655 and 1049 ms. A busy machine delays single
  // calls, which lengthens one gap and shortens the next, so the gaps are
  // compared in sums: the waits grow, and together they last at least the
  // nominal 2530 ms less the jitter and a late first call.
  EXPECT_GT(gaps[3] + gaps[4], 2 * (gaps[0] + gaps[1]));
  EXPECT_GE(gaps[0] + gaps[1] + gaps[2] + gaps[3] + gaps[4], 2000);
}

// A reply larger than the client reads is refused whole: the worker asks
// for half as many jobs until one activation succeeds, then for the default
// again, so that the jobs beside large ones are still handled.
TEST_F(GatewayTest, RepliesTooLargeHalveTheJobsAskedFor) {
  // Must come before Connect, which reads the bound. The value is the smallest one the setting
  // accepts.
  UseEnvironment({{"SMS_ZEEBE_MAX_RECEIVE_BYTES", "4194304"}});
  Connect();
  // Two make 5,000,000 bytes, above the bound of 4,194,304; one with its small neighbours stays
  // below it.
  const std::string large(2'500'000, 'x');  // two of them make a reply above the bound
  std::vector<json> jobs;
  for (const char* name : {"large1", "small1", "large2", "small2"}) {
    const bool is_large = std::string(name).starts_with("large");
    jobs.push_back({{"type", "sms"}, {"variables", {{"name", name}, {"pad", is_large ? large : ""}}}});
  }
  auto keys = gateway_->Enqueue(jobs);
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  JobWorkerConfig config;
  config.jobType = "sms";
  config.maxJobsActive = 4;
  // The gateway counts the jobs of a refused reply as activated although the worker never saw
  // them. They are offered again only when their lease ends, so the default of 300 s would outlast
  // the test.
  config.timeout = milliseconds(500);  // the refused jobs come back soon
  config.handler = [](JobClient& client, const ActivatedJob& job) {
    EXPECT_TRUE(client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}").ok());
  };
  auto worker = client_->NewJobWorker(std::move(config));
  ASSERT_TRUE(worker.ok());
  json commands;
  EXPECT_TRUE(gateway_->WaitForCommands([](const json& c) { return CountOf(c, "CompleteJob") == 4; },
                                        milliseconds(30000), &commands))
      << commands.dump().substr(0, 2000);
  (*worker)->Close();

  // Asked for 4 (the reply with all four is refused), then for 2; after an
  // activation that succeeded, for more than 2 again (4 less the jobs still
  // held: a poll opens only when at most one is held).
  std::vector<int> asked;
  // Collects the requested sizes in the order sent. The first two entries are fixed, 4 and then 4
  // / 2 = 2, so the search for a larger request starts at the third.
  for (const auto& c : commands) {
    if (c["rpc"] == "ActivateJobs") asked.push_back(c["request"]["maxJobsToActivate"].get<int>());
  }
  ASSERT_GE(asked.size(), 3u) << commands.dump().substr(0, 2000);
  EXPECT_EQ(asked[0], 4);
  EXPECT_EQ(asked[1], 2);
  EXPECT_TRUE(std::any_of(asked.begin() + 2, asked.end(), [](int n) { return n > 2; }))
      << ::testing::PrintToString(asked);
}

TEST_F(GatewayTest, SurvivesAGatewayRestart) {
  Connect();
  std::atomic<int> handled{0}, handled_ok{0};
  auto worker = OpenWorker([&](JobClient& client, const ActivatedJob& job) {
    ++handled;
    // The outcome is kept because the gateway may have recorded the completion before its reply
    // reaches the handler; the test waits for `handled_ok` before killing the gateway.
    Status completed = client.CompleteJob(WithTimeout(milliseconds(5000)), job.key, "{}");
    EXPECT_TRUE(completed.ok()) << completed.message();
    if (completed.ok()) ++handled_ok;
  });
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
  ASSERT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 1; }));
  while (handled_ok < 1) std::this_thread::sleep_for(milliseconds(10));  // the reply has arrived too

  gateway_->Kill();
  std::this_thread::sleep_for(milliseconds(1500));  // the worker meets a dead gateway meanwhile
  ASSERT_TRUE(gateway_->Restart().ok());
  ASSERT_TRUE(gateway_->Enqueue({{"type", "sms"}}).ok());
  EXPECT_TRUE(WaitForState([](const json& s) { return s["completed"].size() == 1; }, milliseconds(15000)));
  worker->Close();
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(handled_ok.load(), 2);
}

TEST_F(GatewayTest, OAuthTokensAreFetchedAndRenewed) {
  const std::string secret = "the-client-secret";
  ASSERT_TRUE(
      gateway_->Auth({{"required", true}, {"clientId", "sms-worker"}, {"clientSecret", secret}}).ok());
  // The credentials must be in place before Connect, which takes the OAuth settings from the
  // environment.
  UseEnvironment({{"ZEEBE_CLIENT_ID", "sms-worker"},
                  {"ZEEBE_CLIENT_SECRET", secret},
                  {"ZEEBE_AUTHORIZATION_SERVER_URL", gateway_->controlUrl() + "/oauth/token"}});
  Client& client = Connect();

  auto topology = [&] { return client.GetTopology(WithTimeout(milliseconds(5000))).status(); };
  // The second topology() is evaluated only if the assertion fails, so a passing run makes one
  // call here and one on the next line, both with the same token.
  ASSERT_TRUE(topology().ok()) << topology().message();
  ASSERT_TRUE(topology().ok());
  auto state = gateway_->State();
  EXPECT_EQ((*state)["tokensIssued"], 1);  // held between calls
  const json& request = (*state)["tokenRequests"][0];
  EXPECT_EQ(request["grant_type"], "client_credentials");
  EXPECT_EQ(request["client_id"], "sms-worker");
  // No audience was configured, so the gateway's host is used, without its port.
  EXPECT_EQ(request["audience"], "127.0.0.1");
  EXPECT_EQ(request["scope"], nullptr);
  EXPECT_EQ(request["secretMatches"], true);

  // A refused token is replaced once, and the call goes through.
  ASSERT_TRUE(gateway_->Auth({{"revoke", true}}).ok());
  // The held token is refused, a new one is fetched and the call is sent again, all inside this
  // one operation; the count goes from 1 to 2.
  Status renewed = topology();
  EXPECT_TRUE(renewed.ok()) << renewed.message();
  EXPECT_EQ((*gateway_->State())["tokensIssued"], 2);

  // A token that expires within 10 s is renewed before each use.
  ASSERT_TRUE(gateway_->Auth({{"expiresIn", 5}}).ok());
  // Without this the client would go on using its held token, which was issued before the lifetime
  // was shortened.
  ASSERT_TRUE(gateway_->Auth({{"revoke", true}}).ok());
  ASSERT_TRUE(topology().ok());
  ASSERT_TRUE(topology().ok());
  // The first call has its old token refused and fetches the third. That one lives 5 s, less than
  // the 10 s margin, so the second call fetches the fourth.
  EXPECT_EQ((*gateway_->State())["tokensIssued"], 4);

  // Every gRPC call carried a valid token.
  auto topology_calls = gateway_->CommandsOf("Topology");
  ASSERT_TRUE(topology_calls.ok());
  for (const auto& c : *topology_calls) {
    // Calls made with a revoked token are recorded too, with an error code, so only the successful
    // ones are checked.
    if (c["code"] == 0) {
      EXPECT_EQ(c["authorized"], true);
    }
  }
}

TEST_F(GatewayTest, OAuthFailureIsReportedWithoutTheSecret) {
  const std::string secret = "never-printed-secret";
  ASSERT_TRUE(
      gateway_->Auth({{"required", true}, {"clientId", "sms-worker"}, {"clientSecret", "other"}}).ok());
  UseEnvironment({{"ZEEBE_CLIENT_ID", "sms-worker"},
                  {"ZEEBE_CLIENT_SECRET", secret},
                  {"ZEEBE_AUTHORIZATION_SERVER_URL", gateway_->controlUrl() + "/oauth/token"}});
  Status refused = Connect().GetTopology(WithTimeout(milliseconds(5000))).status();
  ASSERT_FALSE(refused.ok());
  // The whole text is compared, so neither the secret nor anything else from the token request can
  // appear in it.
  EXPECT_EQ(refused.message(), "oauth: failed to retrieve a token: HTTP status 401");
  // Without a token the call ends before any gRPC request is sent.
  EXPECT_EQ(CountOf(*gateway_->Commands(), "Topology"), 0);
}

// TLS is the default: a gateway with a certificate from a private CA is
// reached with ZEEBE_CA_CERTIFICATE_PATH, and not without it.
TEST(GatewayTlsTest, VerifiesTheGatewayWithTheGivenCa) {
  testsupport::TempDir dir("zeebe-tls");
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  auto made = testsupport::RunCommand(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->output : made.error().message());
  auto gateway = GatewayStandin::Start({0, cert, key});
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  UseEnvironment({});

  UseEnvironment({{"ZEEBE_CA_CERTIFICATE_PATH", cert}});
  Opened trusted = NewZeebe({(*gateway)->address(), false});
  ASSERT_TRUE(trusted.status.ok()) << trusted.status.message();
  auto topology = trusted.client->GetTopology(Context::Background().WithTimeout(milliseconds(5000)));
  EXPECT_TRUE(topology.ok()) << topology.error().message();
  // This test has no fixture to close its clients, so it runs each clean-up itself.
  trusted.cleanup();

  UseEnvironment({});
  Opened untrusted = NewZeebe({(*gateway)->address(), false});
  // Opening succeeds even without the right root, as the connection is made by the first call. The
  // certificate is rejected only when GetTopology runs.
  ASSERT_TRUE(untrusted.status.ok());
  Status refused =
      untrusted.client->GetTopology(Context::Background().WithTimeout(milliseconds(5000))).status();
  EXPECT_THAT(refused.message(), StartsWith("rpc error: code = Unavailable"));
  untrusted.cleanup();
}

}  // namespace
}  // namespace sms::zeebe
