// The Redis client against real servers: one suite run against a single
// redis-server and against a three-master cluster, then what is particular to
// each (start-up, faults, slot moves).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "src/logger/logger.h"
#include "src/redisdb/clients.h"
#include "tests/support/redis_server.h"

namespace sms::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisCluster;
using testsupport::RedisServer;

// Half the thread count of ConcurrentUseStaysWithinThePool, so the threads there have to share
// connections.
constexpr int kPoolSize = 4;

// Servers are started once per test program and stopped at exit.
struct SingleBackend {
  static constexpr bool kCluster = false;
  static RedisServer& Server() {
    // The local static starts the server at the first call, and later tests get the same one.
    // Their keys therefore live side by side and are kept apart by ClientTest's prefix.
    static auto server = [] {
      auto s = RedisServer::Start();
      if (!s.ok()) ADD_FAILURE() << s.error().message();
      return s.ok() ? std::move(*s) : nullptr;
    }();
    return *server;
  }
  static config::Redis Settings() {
    // The members in order are type, addresses, password and pool size.
    return {"", std::vector<std::string>{Server().address()}, "", kPoolSize};
  }
  static RedisServer& ServerOf(const std::string&) { return Server(); }
  static Status WaitUntilServing() { return OkStatus(); }
};

// Offers the same static members as SingleBackend, which is what lets the typed tests run
// unchanged on either.
struct ClusterBackend {
  static constexpr bool kCluster = true;
  static RedisCluster& Cluster() {
    static auto cluster = [] {
      auto c = RedisCluster::Start(3);
      if (!c.ok()) ADD_FAILURE() << c.error().message();
      return c.ok() ? std::move(*c) : nullptr;
    }();
    return *cluster;
  }
  static config::Redis Settings() { return {"cluster", Cluster().addresses(), "", kPoolSize}; }
  static RedisServer& ServerOf(const std::string& key) {
    // Goes from key to slot to owning node, and asks afresh on each call because the slot tests
    // move slots between nodes.
    return Cluster().node(*Cluster().Owner(*Cluster().KeySlot(key)));
  }
  // A restarted node needs a moment before the cluster serves all slots again, so tests wait here
  // before they go on.
  static Status WaitUntilServing() { return Cluster().WaitUntilOk(); }
};

// Two seconds per limit keep a failing test short and stay well inside the fixture's 20 s context.
Options FastOptions() {
  Options o;
  o.dial_timeout = 2s;
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  return o;
}

// Opens the client through OpenClient rather than NewRedisDB: that gives a CommandClient, whose
// Run and Stats the tests need, and sends no PING.
template <class Backend>
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenClient(Backend::Settings(), FastOptions());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    client_ = *opened;
    // The test's name becomes the key prefix, so Key("h") in the Hashes test is "Hashes:h" and
    // tests on one server do not meet.
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(":");
  }
  void TearDown() override {
    // Null when opening failed or when the test has closed and reset the client itself. Otherwise
    // this is the first Close and has to succeed.
    if (client_) {
      EXPECT_TRUE(client_->Close().ok());
    }
  }
  std::string Key(const std::string& name) const { return prefix_ + name; }

  // One limit for all the commands of a test, so a hang ends in an error and not in a stuck run.
  Context ctx_ = Context::Background().WithTimeout(20s);
  std::shared_ptr<CommandClient> client_;
  std::string prefix_;
};

using Backends = ::testing::Types<SingleBackend, ClusterBackend>;
class BackendNames {
 public:
  // GoogleTest calls this for each type, so suites are listed as ClientTest/Single and
  // ClientTest/Cluster and can be filtered by those names.
  template <class T>
  static std::string GetName(int) {
    return T::kCluster ? "Cluster" : "Single";
  }
};
TYPED_TEST_SUITE(ClientTest, Backends, BackendNames);

// Failed commands count by kind, single commands and pipelines alike; a nil
// is an answer and counts nothing.
TYPED_TEST(ClientTest, FailedCommandsAreCountedByKind) {
  auto registry = std::make_shared<metrics::Registry>();
  auto errors = metrics::ErrorKindCounters::Register(registry, "redis_errors_total", "h");
  ASSERT_TRUE(errors.ok()) << errors.error().message();
  // The fixture is a dependent base class in a typed test, so its members are found only through
  // this->.
  auto& c = *this->client_;
  // Set before the first command, while no other thread uses the client.
  c.CountErrorsInto(*errors);
  auto& ctx = this->ctx_;
  const std::string text = this->Key("text");
  ASSERT_TRUE(c.Set(ctx, text, "v", 0ms).ok());
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();

  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the command failed, as each case does
    const char* kind;           // nullptr: nothing counted
  };
  const Case cases[] = {
      {"nil", [&] { return !c.Get(ctx, this->Key("missing")).ok(); }, nullptr},
      {"wrong type", [&] { return !c.HGet(ctx, text, "f").ok(); }, "reply"},
      {"cancelled context", [&] { return !c.Get(cancelled, text).ok(); }, "canceled"},
      {"error reply in a pipeline",
       [&] {
         auto pipeline = c.NewPipeline();
         pipeline->HSet(text, {{"f", "v"}});
         auto replies = pipeline->Exec(ctx);
         return replies.ok() && replies->front().type == Reply::Type::kError;
       },
       "reply"},
  };
  // Running totals, with a missing kind starting at 0. After the four cases "reply" stands at 2,
  // "canceled" at 1 and the others at 0.
  std::map<std::string, double> expected;
  auto sample = [&](const std::string& kind) {
    const std::string series = "redis_errors_total{kind=\"" + kind + "\"} ";
    const std::string rendered = registry->Render();
    const std::size_t at = rendered.find(series);
    // -1 differs from every expected total, so a series that is absent cannot pass for one that
    // counted nothing.
    return at == std::string::npos ? -1 : std::stod(rendered.substr(at + series.size()));
  };
  for (const Case& tc : cases) {
    EXPECT_TRUE(tc.run()) << tc.name;
    if (tc.kind) ++expected[tc.kind];
    // Checks every kind after each case, so a failure counted twice under different kinds shows up
    // as well.
    for (const char* kind : {"nil", "reply", "canceled", "io", "timeout"})
      EXPECT_EQ(sample(kind), expected[kind]) << tc.name << ": " << kind;
  }
}

TYPED_TEST(ClientTest, StringsAndTheNilReply) {
  auto& c = *this->client_;
  auto& ctx = this->ctx_;
  std::string k = this->Key("s");
  auto missing = c.Get(ctx, k);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNil(missing.error()));
  EXPECT_EQ(missing.error().message(), "redis: nil");

  EXPECT_EQ(*c.Set(ctx, k, "v1", 0ms), "OK");
  EXPECT_EQ(*c.Get(ctx, k), "v1");
  // The length is given because a plain literal would end at the zero byte and store only "a".
  EXPECT_EQ(*c.Set(ctx, k, std::string("a\0b", 3), 0ms), "OK");
  EXPECT_EQ(*c.Get(ctx, k), std::string("a\0b", 3));  // binary safe

  EXPECT_EQ(*c.Set(ctx, this->Key("ttl"), "v", 1500ms), "OK");
  // PTTL answers in milliseconds and counts down, hence a range and not one value. 1500 ms also
  // shows that a part of a second is not rounded up to 2 s.
  auto pttl = c.Run(ctx, {"PTTL", this->Key("ttl")});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 1500);

  struct Case {
    std::string key;
    std::chrono::milliseconds expiration;
    bool want;
  };
  // The order matters: k was set above and is refused, nx1 is new, and nx2 is set by its first
  // case and refused in its second.
  for (const Case& tc : {Case{k, 0ms, false}, Case{this->Key("nx1"), 0ms, true},
                         Case{this->Key("nx2"), 5s, true}, Case{this->Key("nx2"), 5s, false}}) {
    auto set = c.SetNX(ctx, tc.key, "x", tc.expiration);
    ASSERT_TRUE(set.ok()) << set.error().message();
    EXPECT_EQ(*set, tc.want) << tc.key << " " << tc.expiration.count();
  }
  // The second, refused SetNX left the key and its expiration in place.
  EXPECT_GT(c.Run(ctx, {"PTTL", this->Key("nx2")})->integer, 0);
}

TYPED_TEST(ClientTest, Hashes) {
  auto& c = *this->client_;
  auto& ctx = this->ctx_;
  std::string h = this->Key("h");
  auto empty = c.HGetAll(ctx, h);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(*c.HSet(ctx, h, {{"a", "1"}, {"b", "2"}}), 2);
  // HSET counts new fields only: "a" is overwritten and "c" is added, which gives 1.
  EXPECT_EQ(*c.HSet(ctx, h, {{"a", "10"}, {"c", "3"}}), 1);
  EXPECT_EQ(*c.HMSet(ctx, h, {{"d", "4"}}), true);
  EXPECT_EQ(*c.HGet(ctx, h, "a"), "10");
  auto nofield = c.HGet(ctx, h, "zz");
  ASSERT_FALSE(nofield.ok());
  EXPECT_EQ(nofield.error().message(), "redis: nil");

  auto all = c.HGetAll(ctx, h);
  ASSERT_TRUE(all.ok());
  // The server promises no field order, so the pairs are compared as a map.
  std::map<std::string, std::string> got(all->begin(), all->end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));

  auto some = c.HMGet(ctx, h, {"b", "missing", "d"});
  ASSERT_TRUE(some.ok());
  // One entry per requested field, in request order, with nullopt holding the place of the missing
  // one.
  EXPECT_EQ(*some, (std::vector<std::optional<std::string>>{"2", std::nullopt, "4"}));

  EXPECT_EQ(*c.HSetNX(ctx, h, "a", "x"), false);
  EXPECT_EQ(*c.HSetNX(ctx, h, "e", "5"), true);
  // The missing field is not counted. Of a, b, c, d and e this leaves the three the next line
  // expects.
  EXPECT_EQ(*c.HDel(ctx, h, {"a", "b", "missing"}), 2);
  EXPECT_EQ(c.HGetAll(ctx, h)->size(), 3u);
}

TYPED_TEST(ClientTest, ErrorRepliesKeepTheServerText) {
  auto& c = *this->client_;
  std::string k = this->Key("str");
  ASSERT_TRUE(c.Set(this->ctx_, k, "v", 0ms).ok());
  // HGET on a key that holds a string is the simplest way to get an error reply from a healthy
  // connection.
  auto wrong = c.HGet(this->ctx_, k, "f");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kReply);
  EXPECT_EQ(wrong.error().message(), "WRONGTYPE Operation against a key holding the wrong kind of value");
}

TYPED_TEST(ClientTest, DelAndExistsCountKeysInSeveralSlots) {
  auto& c = *this->client_;
  auto& ctx = this->ctx_;
  // Different hash tags: on a cluster these land in different slots.
  std::vector<std::string> keys{this->Key("{a}1"), this->Key("{b}2"), this->Key("{c}3"), this->Key("{a}4")};
  for (const auto& k : keys) ASSERT_TRUE(c.Set(ctx, k, "v", 0ms).ok());
  // Five keys of which four exist. On a cluster the right count is a sum over several slots.
  std::vector<std::string> with_missing = keys;
  with_missing.push_back(this->Key("{d}missing"));
  EXPECT_EQ(*c.Exists(ctx, with_missing), 4);
  EXPECT_EQ(*c.Del(ctx, {keys[0], keys[1]}), 2);
  EXPECT_EQ(*c.Exists(ctx, keys), 2);
  // Two of the four were deleted above and the fifth never existed, so two are left to remove.
  EXPECT_EQ(*c.Del(ctx, with_missing), 2);
}

TYPED_TEST(ClientTest, PipelineReturnsEveryReplyInOrder) {
  auto& c = *this->client_;
  std::string h = this->Key("{p}h");
  std::string other = this->Key("{q}s");  // another slot on a cluster
  // Six commands over keys in three hash tags. Each reply must stand at the index its command was
  // queued at, whichever node answered it.
  auto p = c.NewPipeline();
  p->HSet(h, {{"f", "1"}});
  p->Queue({"SET", other, "v"});
  p->Queue({"GET", this->Key("{r}missing")});
  p->Queue({"HGET", other, "f"});  // wrong type: an error reply, not a failed Exec
  p->Queue({"GET", other});
  p->Del({other});
  auto replies = p->Exec(this->ctx_);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_EQ(replies->size(), 6u);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].str, "OK");
  EXPECT_EQ((*replies)[2].type, Reply::Type::kNil);
  EXPECT_EQ((*replies)[3].type, Reply::Type::kError);
  // The GET after the failed HGET still ran: an error reply does not stop the commands behind it.
  EXPECT_EQ((*replies)[4].str, "v");
  EXPECT_EQ((*replies)[5].integer, 1);
  auto again = p->Exec(this->ctx_);  // the queue was emptied
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// The readers of queued SET NX and HGETALL replies give what the client's
// own commands give, also for keys that a cluster keeps on other nodes.
TYPED_TEST(ClientTest, QueuedSetNXAndHGetAllReadAsTheirCommands) {
  auto& c = *this->client_;
  // Four different hash tags, so that on a cluster the queued commands do not all belong to one
  // slot.
  const std::string claim = this->Key("{m}claim"), hash = this->Key("{h}hash");
  const std::string missing = this->Key("{x}missing"), text = this->Key("{t}text");
  ASSERT_TRUE(c.HSet(this->ctx_, hash, {{"a", "1"}, {"b", "2"}}).ok());
  ASSERT_TRUE(c.Set(this->ctx_, text, "v", std::chrono::milliseconds(0)).ok());
  auto p = c.NewPipeline();
  // Queue returns the index of the command's reply, which is how the replies are picked out after
  // Exec.
  const std::size_t first = p->SetNX(claim, "mine", std::chrono::seconds(60));
  const std::size_t second = p->SetNX(claim, "theirs", std::chrono::seconds(60));
  const std::size_t fields = p->HGetAll(hash);
  const std::size_t none = p->HGetAll(missing);
  const std::size_t wrong = p->HGetAll(text);
  auto replies = p->Exec(this->ctx_);
  ASSERT_TRUE(replies.ok()) << replies.error().message();

  // Both claims travel in one exchange. The first sets the key, and the second gets a nil reply,
  // which reads as false and not as an error.
  auto set = SetNXReply((*replies)[first]), again = SetNXReply((*replies)[second]);
  ASSERT_TRUE(set.ok() && again.ok());
  EXPECT_TRUE(*set);
  EXPECT_FALSE(*again);  // the key existed
  EXPECT_EQ(*c.Get(this->ctx_, claim), "mine");
  auto ttl = c.NewPipeline();
  ttl->Queue({"TTL", claim});
  // A positive TTL shows that the 60 s expiration was sent with the queued SET; a key without one
  // would answer -1.
  EXPECT_GT((*ttl->Exec(this->ctx_))[0].integer, 0);

  auto read = HGetAllReply((*replies)[fields]);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (FieldValues{{"a", "1"}, {"b", "2"}}));
  auto empty = HGetAllReply((*replies)[none]);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto refused = HGetAllReply((*replies)[wrong]);
  ASSERT_FALSE(refused.ok());
  // The text is taken from the direct command, so the two ways of reading cannot drift apart
  // unnoticed.
  EXPECT_EQ(refused.error().message(), c.HGetAll(this->ctx_, text).error().message());
}

// Needs no server, as the replies are built by hand. The number in the texts is the value of
// Reply::Type: kNil is 0, kStatus 1, kInteger 3 and kArray 4.
TEST(ReplyReaderTest, RepliesOfAnotherShapeAreRefused) {
  struct Case {
    Reply reply;
    std::string set_nx;    // SetNXReply: "true", "false" or the error text
    std::string hget_all;  // HGetAllReply: the field count or the error text
  };
  auto reply = [](Reply::Type type, std::string str = "", std::int64_t integer = 0) {
    Reply r;
    r.type = type;
    r.str = std::move(str);
    r.integer = integer;
    return r;
  };
  // One element cannot form a field/value pair, so it is refused, while the empty array in the
  // last case is a hash without fields.
  Reply odd = reply(Reply::Type::kArray);
  odd.elements.push_back(reply(Reply::Type::kString, "f"));
  const Case cases[] = {
      {reply(Reply::Type::kStatus, "OK"), "true", "redis: unexpected reply type 1"},
      {reply(Reply::Type::kNil), "false", "redis: unexpected reply type 0"},
      {reply(Reply::Type::kError, "OOM command not allowed"), "OOM command not allowed",
       "OOM command not allowed"},
      {reply(Reply::Type::kInteger, "", 1), "redis: unexpected reply type 3",
       "redis: unexpected reply type 3"},
      {odd, "redis: unexpected reply type 4", "redis: unexpected reply type 4"},
      {reply(Reply::Type::kArray), "redis: unexpected reply type 4", "0"},
  };
  for (const Case& c : cases) {
    auto set = SetNXReply(c.reply);
    EXPECT_EQ(set.ok() ? (*set ? "true" : "false") : set.error().message(), c.set_nx);
    auto read = HGetAllReply(c.reply);
    EXPECT_EQ(read.ok() ? std::to_string(read->size()) : read.error().message(), c.hget_all);
  }
}

TYPED_TEST(ClientTest, TxPipelineRunsInsideMultiExec) {
  auto& c = *this->client_;
  std::string h = this->Key("{t}h");
  auto tx = c.NewTxPipeline();
  // Both HSETNX calls aim at one field: the first creates it (1) and the third command finds it
  // (0), which also shows that the block ran in order.
  tx->HSetNX(h, "id", "0");
  tx->HMSet(h, {{"a", "1"}});
  tx->HSetNX(h, "id", "1");
  auto replies = tx->Exec(this->ctx_);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  // Three replies for three commands: those of MULTI, EXEC and the queueing do not appear.
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].str, "OK");
  EXPECT_EQ((*replies)[2].integer, 0);

  // A command the server refuses to queue discards the whole block.
  auto bad = c.NewTxPipeline();
  // Valid by itself and queued before the bad one, yet it must not take effect; the HGet below
  // looks for its field.
  bad->Queue({"HSET", h, "b", "2"});
  bad->Queue({"HSET", h});
  auto refused = bad->Exec(this->ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ERR wrong number of arguments for 'hset' command");
  auto b = c.HGet(this->ctx_, h, "b");
  EXPECT_TRUE(!b.ok() && IsNil(b.error()));
}

TYPED_TEST(ClientTest, ConcurrentUseStaysWithinThePool) {
  auto& c = *this->client_;
  // 8 threads times 150 rounds times 2 commands make 2400 commands for at most 4 connections per
  // server.
  constexpr int kThreads = 8, kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own key, so reading back anything but the value just written means
      // that replies were mixed up between threads.
      std::string h = this->Key("c" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        std::string v = std::to_string(i);
        if (!c.HSet(this->ctx_, h, {{"f", v}}).ok()) ++failures;
        auto got = c.HGet(this->ctx_, h, "f");
        if (!got.ok() || *got != v) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  PoolStats stats = c.Stats();
  // One pool for each of the three masters, which allows 12 connections on the cluster and 4 on
  // the single server.
  int pools = TypeParam::kCluster ? 3 : 1;
  EXPECT_LE(stats.max_open, kPoolSize * pools);
  // Stays this low only if connections are reused; a dial per command would run into the
  // thousands.
  EXPECT_LE(stats.dials, static_cast<std::uint64_t>(kPoolSize * pools));
}

TYPED_TEST(ClientTest, DeadlineAndCancellationEndTheWait) {
  auto& c = *this->client_;
  std::string list = this->Key("list");
  auto start = std::chrono::steady_clock::now();
  // BLPOP on a list that does not exist holds the reply back for 5 s, so an answer within the 200
  // ms must come from the client's own deadline.
  auto timed = c.Run(Context::Background().WithTimeout(200ms), {"BLPOP", list, "5"});
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().kind(), ErrorKind::kTimeout);
  // The context's own text, not "i/o timeout", although the socket wait ends at the same moment.
  EXPECT_EQ(timed.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  Context cancellable = Context::Background().WithCancel();
  // Cancels from another thread while the main one is blocked in the read, 150 ms after the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancellable.Cancel();
  });
  auto cancelled = c.Run(cancellable, {"BLPOP", list, "5"});
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // The connection with a reply still owed was dropped; the next command works.
  EXPECT_EQ(*c.Set(this->ctx_, list + "x", "v", 0ms), "OK");
  // A context that is already done fails before taking a connection.
  auto dials = c.Stats().dials;
  // A zero timeout has passed at once. The Get after it must find the idle connection still there,
  // so the number of dials stays the same.
  auto expired = c.Get(Context::Background().WithTimeout(0ms), list + "x");
  EXPECT_EQ(expired.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(*c.Get(this->ctx_, list + "x"), "v");
  EXPECT_EQ(c.Stats().dials, dials);
}

TYPED_TEST(ClientTest, RestartedServerIsUsedAgain) {
  auto& c = *this->client_;
  std::string k = this->Key("r");
  ASSERT_TRUE(c.Set(this->ctx_, k, "before", 0ms).ok());
  // On the cluster only the node that owns the key is stopped; the other two keep running.
  RedisServer& server = TypeParam::ServerOf(k);
  server.Stop();
  auto during = c.Get(this->ctx_, k);
  ASSERT_FALSE(during.ok());
  // The idle connection is closed with the server, and a new dial to the port is refused, so the
  // failure is of kind kIO.
  EXPECT_TRUE(during.error().Is(ErrorKind::kIO)) << during.error().message();
  ASSERT_TRUE(server.Restart().ok());
  ASSERT_TRUE(TypeParam::WaitUntilServing().ok());
  // Nothing persisted: the key is gone, and the client works again.
  auto after = c.Get(this->ctx_, k);
  ASSERT_FALSE(after.ok());
  // A nil reply is the proof wanted here: the server answered, over a connection dialled after the
  // restart.
  EXPECT_TRUE(IsNil(after.error())) << after.error().message();
  EXPECT_EQ(*c.Set(this->ctx_, k, "after", 0ms), "OK");
  EXPECT_EQ(*c.Get(this->ctx_, k), "after");
}

TYPED_TEST(ClientTest, CommandsFailAfterCleanUp) {
  auto& c = *this->client_;
  ASSERT_TRUE(c.Close().ok());
  auto r = c.Get(this->ctx_, this->Key("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(r.error().message(), "redis: client is closed");
  // A second Close is an error, not a silent success.
  EXPECT_FALSE(c.Close().ok());
  // Keeps TearDown from closing the client once more, which would fail the test.
  this->client_.reset();
}

// ---- Start-up and configuration ----

TEST(OpenClientTest, TypeChoosesTheKindOfClient) {
  struct Case {
    std::string type;
    bool cluster;
  };
  // The type is compared without regard to case but as a whole word, so "clusters" opens a
  // single-server client.
  for (const Case& tc : {Case{"cluster", true}, Case{"Cluster", true}, Case{"CLUSTER", true}, Case{"", false},
                         Case{"single", false}, Case{"clusters", false}}) {
    // No server is started for this address: opening a client is expected to succeed without one.
    auto c = OpenClient({tc.type, std::vector<std::string>{"127.0.0.1:1"}, "", 1}, Options{});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(c->get()) != nullptr, tc.cluster) << tc.type;
  }
}

TEST(OpenClientTest, RefusesMissingOrMalformedAddresses) {
  struct Case {
    // Optional because a list that is not configured and an empty one have to give the same error.
    std::optional<std::vector<std::string>> addrs;
    std::string type, want;
  };
  for (const Case& tc :
       {Case{std::nullopt, "", "redis: no address configured (Addrs is empty)"},
        Case{std::vector<std::string>{}, "cluster", "redis: no address configured (Addrs is empty)"},
        Case{std::vector<std::string>{"localhost"}, "", "redis: address localhost: missing port"},
        Case{std::vector<std::string>{"127.0.0.1:1", "h:x"}, "cluster",
             "redis: address h:x: invalid port"}}) {
    auto c = OpenClient({tc.type, tc.addrs, "", 1}, Options{});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), tc.want);
    EXPECT_EQ(c.error().kind(), ErrorKind::kInvalid);
  }
  Opened opened = NewRedisDB({"", std::nullopt, "", 1});
  EXPECT_EQ(opened.status.message(), "redis: no address configured (Addrs is empty)");
  // Nothing was opened, so there is no clean-up to call, unlike after a failed PING.
  EXPECT_FALSE(opened.cleanup);
}

TEST(NewRedisDBTest, SingleServerUsesOnlyTheFirstAddress) {
  int dead = testsupport::FreePort();
  std::string live = SingleBackend::Server().address();
  std::string dead_address = "127.0.0.1:" + std::to_string(dead);
  // "junk" has no port and would be refused if it were looked at, so success shows that addresses
  // after the first are dropped unread.
  Opened first_live = NewRedisDB({"", std::vector<std::string>{live, dead_address, "junk"}, "", 2});
  ASSERT_TRUE(first_live.status.ok()) << first_live.status.message();
  first_live.cleanup();
  // The live server stands second, and the client must not fall back to it.
  Opened first_dead = NewRedisDB({"", std::vector<std::string>{dead_address, live}, "", 2});
  EXPECT_EQ(first_dead.status.message(),
            "Redis客户端Ping错误: dial tcp " + dead_address + ": Connection refused");
  EXPECT_FALSE(first_dead.client);
  // The client existed before its PING failed, so the caller still gets a clean-up and has to run
  // it.
  ASSERT_TRUE(first_dead.cleanup);
  first_dead.cleanup();
}

// A listener whose accept queue is full: connecting to it hangs.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free one; getsockname then reads it back for address().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Linux still queues one connection at a backlog of 0, so more than one is opened. They are
    // non-blocking because a blocking connect could hang right here.
    for (int& fd : fillers_) {  // fill the queue
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    }
    // Lets the fillers' handshakes settle before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~BlackHole() {
    // The fillers have to stay open until now, as they are what keeps the queue full.
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  int fillers_[2] = {-1, -1};
};

TEST(NewRedisDBTest, NoDialWaitsLongerThanTheDialLimit) {
  BlackHole hole;
  auto start = std::chrono::steady_clock::now();
  // NewRedisDB pings without a deadline of its own, so the default dial limit alone ends the
  // attempt; the bounds below place it near 10 s.
  Opened opened = NewRedisDB({"", std::vector<std::string>{hole.address()}, "", 1});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(opened.status.message(), "Redis客户端Ping错误: dial tcp " + hole.address() + ": i/o timeout");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 11s);
  opened.cleanup();
  // The caller's deadline bounds a dial too.
  auto client = OpenClient({"", std::vector<std::string>{hole.address()}, "", 1}, Options{});
  start = std::chrono::steady_clock::now();
  // Here the caller's 300 ms is the earlier limit, so the dial must end long before its own limit.
  auto r = (*client)->Get(Context::Background().WithTimeout(300ms), "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(NewRedisDBTest, PasswordIsSentAndNeverShown) {
  const std::string secret = "s3cret-Pa55";
  auto server = RedisServer::Start({.password = secret, .cluster_enabled = false, .port = 0});
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> addrs{(*server)->address()};
  struct Case {
    std::string password, want;
  };
  // WRONGPASS is the reply to AUTH and ends the dial; NOAUTH is the reply to a command sent
  // without it.
  for (const Case& tc : {Case{"wrong-Pa55-xyz",
                              "Redis客户端Ping错误: WRONGPASS invalid username-password pair or "
                              "user is disabled."},
                         Case{"", "Redis客户端Ping错误: NOAUTH Authentication required."}}) {
    Opened opened = NewRedisDB({"", addrs, tc.password, 2});
    EXPECT_EQ(opened.status.message(), tc.want);
    EXPECT_EQ(opened.status.message().find(secret), std::string::npos);
    // An empty password would be found at position 0 of any text, so in that case the server's
    // password is searched for again.
    EXPECT_EQ(opened.status.message().find(tc.password.empty() ? secret : tc.password), std::string::npos);
    opened.cleanup();
  }
  Opened good = NewRedisDB({"", addrs, secret, 2});
  ASSERT_TRUE(good.status.ok()) << good.status.message();
  EXPECT_EQ(*good.client->Set(Context::Background(), "k", "v", 0ms), "OK");
  // A command that fails later (server gone) does not show it either.
  (*server)->Stop();
  auto gone = good.client->Get(Context::Background(), "k");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().find(secret), std::string::npos);
  good.cleanup();
}

// Collects log lines.
class CapturingSink : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_ += line;
    return OkStatus();
  }
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

TEST(NewRedisDBTest, CleanUpClosesAndReportsAFailedClose) {
  auto sink = std::make_shared<CapturingSink>();
  // Replaces the logger's output until the StderrSink call below puts it back, before the last
  // checks.
  logger::SetOutput(sink);
  Opened opened = NewRedisDB(SingleBackend::Settings());
  ASSERT_TRUE(opened.status.ok());
  opened.cleanup();
  // A successful close logs nothing.
  EXPECT_EQ(sink->lines(), "");
  // The client outlives its clean-up because Opened still holds a reference; its commands then
  // fail with kClosed.
  auto after = opened.client->Get(Context::Background(), "k");
  EXPECT_EQ(after.error().kind(), ErrorKind::kClosed);
  opened.cleanup();  // closing twice fails
  logger::SetOutput(logger::StderrSink());
  EXPECT_NE(sink->lines().find("redis close error: redis: client is closed"), std::string::npos)
      << sink->lines();
  EXPECT_NE(sink->lines().find("error"), std::string::npos);
}

// ---- Cluster: slots that move ----

class ClusterSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Opened opened = NewRedisDB(ClusterBackend::Settings());
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    client_ = opened.client;
    cleanup_ = opened.cleanup;
  }
  void TearDown() override {
    // Empty when SetUp stopped before storing it.
    if (cleanup_) cleanup_();
  }
  // Moves the slot of `key` to the next node.
  std::size_t NextOwner(const std::string& key) {
    // Only works out the index and moves nothing; the tests do that themselves. With three nodes,
    // owner 2 gives (2 + 1) % 3 = 0.
    auto& cluster = ClusterBackend::Cluster();
    return (*cluster.Owner(*cluster.KeySlot(key)) + 1) % cluster.size();
  }

  Context ctx_ = Context::Background().WithTimeout(20s);
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
};

TEST_F(ClusterSlotTest, FollowsASlotMovedByResharding) {
  auto& cluster = ClusterBackend::Cluster();
  const std::string key = "moved:{m1}";
  ASSERT_TRUE(client_->HSet(ctx_, key, {{"f", "1"}}).ok());  // the client now knows the slot's owner
  int slot = *cluster.KeySlot(key);
  // Moves the slot behind the client's back, so its stored map now names the wrong node.
  ASSERT_TRUE(cluster.MoveSlot(slot, NextOwner(key)).ok());
  EXPECT_EQ(*client_->HGet(ctx_, key, "f"), "1");  // MOVED, map reloaded, retried
  auto tx = client_->NewTxPipeline();
  tx->HSetNX(key, "g", "2");
  tx->HMSet(key, {{"h", "3"}});
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  // "f" from before the move, with "g" and "h" from the transaction, shows that the data went
  // along and the transaction reached the new owner.
  EXPECT_EQ(client_->HGetAll(ctx_, key)->size(), 3u);
}

// How many CLUSTER SLOTS commands the cluster's nodes have answered.
std::int64_t SlotMapReads() {
  auto& cluster = ClusterBackend::Cluster();
  std::int64_t total = 0;
  // Adds up all nodes, as the client may ask any of them for the map.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    auto info = cluster.node(i).Cli({"INFO", "commandstats"});
    if (!info.ok()) return -1;
    const std::string field = "cmdstat_cluster|slots:calls=";
    // stoll stops at the comma after the number, so "calls=3,usec=..." gives 3. A node without
    // this line has answered no such command and adds nothing.
    if (auto at = info->find(field); at != std::string::npos)
      total += std::stoll(info->substr(at + field.size()));
  }
  return total;
}

// A MOVED reply sends the retry straight to the node it names; the map is
// reloaded once, before the next command.
TEST_F(ClusterSlotTest, AMovedCommandGoesToTheNamedNodeBeforeTheMapIsReloaded) {
  auto& cluster = ClusterBackend::Cluster();
  const std::string key = "moved:{m2}";
  ASSERT_TRUE(client_->HSet(ctx_, key, {{"f", "1"}}).ok());
  ASSERT_TRUE(cluster.MoveSlot(*cluster.KeySlot(key), NextOwner(key)).ok());
  const std::int64_t before = SlotMapReads();
  EXPECT_EQ(*client_->HGet(ctx_, key, "f"), "1");
  // Unchanged: the retry followed the address in the MOVED reply without asking for the map.
  EXPECT_EQ(SlotMapReads(), before) << "the map was reloaded before the redirected retry";
  EXPECT_EQ(*client_->HGet(ctx_, key, "f"), "1");
  // The second command pays for one reload, and the third below must not cause another.
  EXPECT_EQ(SlotMapReads(), before + 1);
  EXPECT_EQ(*client_->HGet(ctx_, key, "f"), "1");
  EXPECT_EQ(SlotMapReads(), before + 1);
}

TEST_F(ClusterSlotTest, FollowsAskDuringAMigration) {
  auto& cluster = ClusterBackend::Cluster();
  const std::string key = "asked:{a1}";
  ASSERT_TRUE(client_->Set(ctx_, key, "moved-early", 0ms).ok());
  int slot = *cluster.KeySlot(key);
  std::size_t to = NextOwner(key);
  // Leaves the slot between two nodes until FinishSlotMove, and ASK is answered only in that
  // state.
  ASSERT_TRUE(cluster.BeginSlotMove(slot, to).ok());
  // The key already lives on the target: the source answers ASK.
  EXPECT_EQ(*client_->Get(ctx_, key), "moved-early");
  // A new key of the slot is written on the target too.
  EXPECT_EQ(*client_->Set(ctx_, "asked:{a1}:new", "n", 0ms), "OK");
  // The transaction's key is new as well, so the whole MULTI/EXEC block has to follow the redirect
  // to the target.
  auto tx = client_->NewTxPipeline();
  tx->Queue({"SET", "asked:{a1}:tx", "t"});
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_TRUE(cluster.FinishSlotMove(slot, to).ok());
  // Asks the target node directly, past the client, to prove that the writes landed there and not
  // on the source.
  EXPECT_EQ(*cluster.node(to).Cli({"GET", "asked:{a1}:new"}), "n");
  EXPECT_EQ(*cluster.node(to).Cli({"GET", "asked:{a1}:tx"}), "t");
  EXPECT_EQ(*client_->Get(ctx_, "asked:{a1}:new"), "n");
}

TEST_F(ClusterSlotTest, TxPipelineAcrossSlotsIsRefused) {
  auto tx = client_->NewTxPipeline();
  // Neither key has a {tag}, so each is hashed as a whole, and the two fall into different slots.
  tx->HSetNX("p1/setting/lock", "s1", "0");
  tx->HMSet("p1/setting", {{"s1", "{}"}});
  auto replies = tx->Exec(ctx_);
  ASSERT_FALSE(replies.ok());
  EXPECT_EQ(replies.error().message(), "CROSSSLOT Keys in request don't hash to the same slot");
  auto lock = client_->HGet(ctx_, "p1/setting/lock", "s1");
  EXPECT_TRUE(!lock.ok() && IsNil(lock.error()));  // nothing was sent
}

TEST_F(ClusterSlotTest, StartsFromAnyLiveSeed) {
  // Nothing listens on the first seed, so the client has to go on to the next one to start.
  std::vector<std::string> seeds{"127.0.0.1:" + std::to_string(testsupport::FreePort())};
  for (const auto& a : ClusterBackend::Cluster().addresses()) seeds.push_back(a);
  Opened opened = NewRedisDB({"Cluster", seeds, "", 2});
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  EXPECT_EQ(*opened.client->Set(ctx_, "seed", "v", 0ms), "OK");
  opened.cleanup();
  // With the dead seed as the only one, its dial error is what the caller gets to see.
  Opened none = NewRedisDB({"CLUSTER", std::vector<std::string>{seeds[0]}, "", 2});
  EXPECT_EQ(none.status.message(), "Redis客户端Ping错误: dial tcp " + seeds[0] + ": Connection refused");
  none.cleanup();
}

}  // namespace
}  // namespace sms::redisdb
