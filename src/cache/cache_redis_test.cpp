// The record cache against real Redis (one server and a three-master cluster)
// and a real MongoDB-wire server (FerretDB) behind the document source.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "src/cache/cache.h"
#include "src/cache/mongo_source.h"
#include "src/cache/setting.h"
#include "src/redisdb/clients.h"
#include "tests/support/mongo_server.h"
#include "tests/support/redis_server.h"

namespace sms::cache {
namespace {

using namespace std::chrono_literals;
using redisdb::FieldValues;
using testsupport::MongoServer;

json::Value J(const char* text) { return json::Value::parse(text); }

// Servers shared by all tests of the program, started on first use.
struct Servers {
  // Members are destroyed in reverse order after the destructor's body has run: first the cleanup,
  // then the client, then the MongoDB server it talks to. Moving `mongo` below the client would
  // stop the server first.
  std::unique_ptr<MongoServer> mongo;
  std::shared_ptr<mongodb::Client> mongo_client;
  std::function<void()> mongo_cleanup;
  std::unique_ptr<testsupport::RedisServer> redis;
  std::unique_ptr<testsupport::RedisCluster> cluster;

  // Built on the first call and destroyed at program exit, which stops the servers. Only this
  // construction is guarded by the language; StartMongo and Redis take no lock, so they are called
  // from the test's main thread.
  static Servers& Get() {
    static Servers servers;
    return servers;
  }
  ~Servers() {
    if (mongo_cleanup) mongo_cleanup();
  }
  // `mongo_client` is set last and marks a complete start. If the server starts but the client
  // cannot be opened, the next test tries again with a new server.
  Status StartMongo() {
    if (mongo_client) return OkStatus();
    auto server = MongoServer::Start();
    if (!server.ok()) return server.error();
    mongo = std::move(*server);
    mongodb::Opened opened = mongodb::NewMongoDB({mongo->uri(), "", 4, 5, 30});
    if (!opened.status.ok()) return opened.status;
    mongo_client = opened.client;
    mongo_cleanup = opened.cleanup;
    return OkStatus();
  }
  // Starts the server kind asked for once and returns fresh settings on each call, so every test
  // opens, and may close, a client of its own without touching the others.
  Result<config::Redis> Redis(bool cluster_mode) {
    if (!cluster_mode) {
      if (!redis) {
        auto s = testsupport::RedisServer::Start();
        if (!s.ok()) return s.error();
        redis = std::move(*s);
      }
      return config::Redis{"", std::vector<std::string>{redis->address()}, "", 4};
    }
    if (!cluster) {
      auto c = testsupport::RedisCluster::Start(3);
      if (!c.ok()) return c.error();
      cluster = std::move(*c);
    }
    return config::Redis{"cluster", cluster->addresses(), "", 4};
  }
};

// Single and Cluster are tags: each typed test runs once per tag, and kCluster selects the server
// and the project prefix.
struct Single {
  static constexpr bool kCluster = false;
};
struct Cluster {
  static constexpr bool kCluster = true;
};

template <class Mode>
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before any server is started. The skip returns from SetUp at once and leaves redis_
    // null, which TearDown has to allow for.
    if (!MongoServer::Available()) GTEST_SKIP() << "ferretdb is not installed";
    Servers& servers = Servers::Get();
    Status mongo = servers.StartMongo();
    ASSERT_TRUE(mongo.ok()) << mongo.message();
    auto settings = servers.Redis(Mode::kCluster);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    auto client = redisdb::OpenClient(*settings, redisdb::Options{});
    ASSERT_TRUE(client.ok()) << client.error().message();
    redis_ = *client;
    // The servers outlive a test, so a project name of its own keeps its keys and its database
    // apart from those of the others. The fixture is a template and has one counter per mode, so
    // the letter is needed as well: the first tests get "p1s0" and "p1c0", which would otherwise
    // both be "p10".
    static std::atomic<int> n{0};
    project_ = std::string("p1") + (Mode::kCluster ? "c" : "s") + std::to_string(n++);
    auto mongo_source = MongoDocuments(servers.mongo_client);
    // Wraps the MongoDB source to count loads, which lets a test tell a hit from a miss that
    // returned the same text. The lambda holds `this`, so source_ must not be used after the
    // fixture is gone.
    source_ = [this, mongo_source](const Context& ctx, const std::string& db, const std::string& coll,
                                   std::vector<json::Value>& docs) {
      ++loads_;
      return mongo_source(ctx, db, coll, docs);
    };
  }
  // redis_ is null when SetUp skipped or failed early, and when a test closed the client itself
  // and reset the pointer.
  void TearDown() override {
    if (redis_) (void)redis_->Close();
  }

  // `docs` is a JSON array; its elements go into the "setting" collection of the database named
  // after the project, where the source looks for them. A failed assertion here leaves this helper
  // only, not the calling test.
  void SeedMongo(const char* docs) {
    auto parsed = J(docs);
    std::vector<json::Value> list(parsed.begin(), parsed.end());
    auto coll = mongodb::CollectionOf(*Servers::Get().mongo_client, project_, "setting");
    auto r = mongodb::InsertMany(ctx_, coll, list);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Returns a sorted map, so comparisons do not depend on the order in which Redis lists the
  // fields. A failed read gives an empty map but also fails the test, so it cannot pass for an
  // empty hash.
  std::map<std::string, std::string> Hash(const std::string& key) {
    auto all = redis_->HGetAll(ctx_, key);
    EXPECT_TRUE(all.ok()) << all.error().message();
    return all.ok() ? std::map<std::string, std::string>(all->begin(), all->end())
                    : std::map<std::string, std::string>{};
  }
  // Both key names are spelled out here instead of being taken from the cache, so a change of its
  // key format makes these tests fail.
  std::string DataKey() const { return project_ + "/setting"; }
  std::string LockKey() const { return project_ + "/setting/lock"; }
  Result<std::string> Read() { return GetByDBAllToOne(ctx_, *redis_, source_, project_, "setting"); }

  // The 20 seconds start when the fixture is constructed, before SetUp, so the test that first
  // starts the servers spends part of them on that.
  Context ctx_ = Context::Background().WithTimeout(20s);
  std::shared_ptr<redisdb::CommandClient> redis_;
  std::string project_;
  DocumentSource source_;
  // Atomic because the concurrent test calls the source from four threads.
  std::atomic<int> loads_{0};
};

// Puts the mode into the test names, such as CacheTest/Cluster in place of CacheTest/1.
class ModeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kCluster ? "Cluster" : "Single";
  }
};
using Modes = ::testing::Types<Single, Cluster>;
TYPED_TEST_SUITE(CacheTest, Modes, ModeNames);

// The typed tests reach the fixture through `this->` because it is a dependent base class, whose
// members are not found by plain name.
TYPED_TEST(CacheTest, HitFillsTheSettingFromRedis) {
  ASSERT_TRUE(this->redis_
                  ->HSet(this->ctx_, this->DataKey(),
                         {{"s1", R"({"id":"s1","sms":{"appKey":"LTAI-id","appSecret":"the-secret"}})"}})
                  .ok());
  cache::Setting setting;
  Status st = GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(setting.ID, "s1");
  EXPECT_EQ(setting.Sms.AppKey, "LTAI-id");
  EXPECT_EQ(setting.Sms.AppSecret, "the-secret");
  // No load took place, so the values can only have come from the hash.
  EXPECT_EQ(this->loads_, 0);
}

TYPED_TEST(CacheTest, HitMergesEveryFieldIntoOneObject) {
  // The two fields share no member name, so the merged text is the same whichever is merged first.
  ASSERT_TRUE(
      this->redis_->HSet(this->ctx_, this->DataKey(), {{"a", R"({"x":1})"}, {"b", R"({"y":"2"})"}}).ok());
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"x":1,"y":"2"})");
}

// A record type reads the merged object itself, without writing it as text
// first: it must read what the text would have given, later fields' members
// replacing earlier ones whole and a null field adding nothing.
TYPED_TEST(CacheTest, RecordTypeReadsTheSameMergeAsTheText) {
  // "c" has to be merged after "a" for its "sms" to win. A small Redis hash lists its fields in
  // the order they were added, which gives that order here.
  ASSERT_TRUE(this->redis_
                  ->HSet(this->ctx_, this->DataKey(),
                         {{"a", R"({"id":"s1","sms":{"appKey":"k1","appSecret":"s1"}})"},
                          {"b", "null"},
                          {"c", R"({"sms":{"appSecret":"s2"},"extra":[1,{"x":null}]})"}})
                  .ok());
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The merge replaces whole members and does not descend into them: "sms" from "c" drops the
  // "appKey" that "a" had, while "id" survives because "c" has none. Members are written sorted by
  // name, so "extra" comes first.
  EXPECT_EQ(*text, R"({"extra":[1,{"x":null}],"id":"s1","sms":{"appSecret":"s2"}})");
  cache::Setting typed;
  Status st = GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", typed);
  ASSERT_TRUE(st.ok()) << st.message();
  cache::Setting from_text;
  ASSERT_TRUE(json::Unmarshal(*text, from_text).ok());
  EXPECT_EQ(typed.ID, "s1");
  // Empty, not "k1": a record type filled field by field, without the merge, would have kept the
  // key from "a".
  EXPECT_EQ(typed.Sms.AppKey, "");
  EXPECT_EQ(typed.Sms.AppSecret, "s2");
  EXPECT_EQ(typed.ID, from_text.ID);
  EXPECT_EQ(typed.Sms.AppKey, from_text.Sms.AppKey);
  EXPECT_EQ(typed.Sms.AppSecret, from_text.Sms.AppSecret);
}

TYPED_TEST(CacheTest, MissLoadsWritesThroughAndSetsTheMarker) {
  this->SeedMongo(R"([{"_id": "s1", "name": "n", "sms": {"appKey": "k", "appSecret": "s"}}])");
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The same text is expected as the answer of the miss and as the cached value, so a later hit
  // reads exactly what the first reader got. The document's "_id" appears as "id" in both.
  const std::string want = R"({"id":"s1","name":"n","sms":{"appKey":"k","appSecret":"s"}})";
  EXPECT_EQ(*text, want);
  EXPECT_EQ(this->Hash(this->LockKey()), (std::map<std::string, std::string>{{"s1", "0"}}));
  EXPECT_EQ(this->Hash(this->DataKey()), (std::map<std::string, std::string>{{"s1", want}}));
  // The next read is a hit.
  cache::Setting setting;
  ASSERT_TRUE(GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting).ok());
  EXPECT_EQ(setting.Sms.AppKey, "k");
  // Still one load after two reads, so the second was answered from Redis.
  EXPECT_EQ(this->loads_, 1);
}

// The data hash is empty, so the read is a miss and loads the document. Set then finds the marker
// taken and leaves the record to the marker's owner, yet the reader still gets the document it
// loaded.
TYPED_TEST(CacheTest, MarkerAlreadyThereWritesNothing) {
  this->SeedMongo(R"([{"_id": "s1", "name": "n"}])");
  ASSERT_TRUE(this->redis_->HSet(this->ctx_, this->LockKey(), {{"s1", "0"}}).ok());
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"id":"s1","name":"n"})");
  EXPECT_TRUE(this->Hash(this->DataKey()).empty());
}

TYPED_TEST(CacheTest, EmptyCollectionReadsAsAnEmptyObject) {
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "{}");
  // Neither key exists: without a document there is no id to mark or write, so the typed read
  // below is a miss again and also ends in an empty object.
  EXPECT_EQ(*this->redis_->Exists(this->ctx_, {this->DataKey(), this->LockKey()}), 0);
  cache::Setting setting;
  ASSERT_TRUE(GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting).ok());
  EXPECT_EQ(setting.Sms.AppSecret, "");
}

// The answer is the first document even though its numeric id keeps it out of the hash. Only "s2"
// has a text id, so it alone gets a marker and a record.
TYPED_TEST(CacheTest, DocumentsWithoutATextIdAreReturnedNotCached) {
  this->SeedMongo(R"([{"_id": 7, "name": "first"}, {"_id": "s2", "name": "second"}])");
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"id":7,"name":"first"})");
  EXPECT_EQ(this->Hash(this->LockKey()), (std::map<std::string, std::string>{{"s2", "0"}}));
  EXPECT_EQ(this->Hash(this->DataKey()),
            (std::map<std::string, std::string>{{"s2", R"({"id":"s2","name":"second"})"}}));
}

TYPED_TEST(CacheTest, ValueThatIsNotAJsonObjectIsTheReadersError) {
  for (const char* value : {"not json", "[1,2]", "\"text\""}) {
    // Each round overwrites the same field, so the hash holds just the value under test.
    ASSERT_TRUE(this->redis_->HSet(this->ctx_, this->DataKey(), {{"s1", value}}).ok());
    auto text = this->Read();
    ASSERT_FALSE(text.ok()) << value;
    // The expected message is taken from the JSON reader itself, by reading the same value into a
    // map, so the test does not fix the wording but requires both read paths to pass it on
    // unchanged.
    std::map<std::string, json::Value> reader;
    EXPECT_EQ(text.error().message(), json::Unmarshal(value, reader).message()) << value;
    cache::Setting setting;
    Status typed = GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting);
    EXPECT_EQ(typed.message(), text.error().message()) << value;
  }
  // A cached value that cannot be read is an error, not a miss: the source is never asked to
  // replace it.
  EXPECT_EQ(this->loads_, 0);
}

TYPED_TEST(CacheTest, ErrorsOfRedisAndTheSourceAreReturned) {
  // A data key of the wrong type: Redis's error, unchanged.
  ASSERT_TRUE(this->redis_->Set(this->ctx_, this->DataKey(), "x", 0ms).ok());
  auto wrong = this->Read();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  // The source's error, unchanged, and nothing written.
  DocumentSource failing = [](const Context&, const std::string&, const std::string&,
                              std::vector<json::Value>&) {
    return Status(Error("connection() error occurred during connection handshake"));
  };
  // The suffix "x" leads to a table whose data key does not exist. Under the plain project name
  // the read would stop at the wrong key type set above and never reach the failing source.
  auto failed = GetByDBAllToOne(this->ctx_, *this->redis_, failing, this->project_ + "x", "setting");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "connection() error occurred during connection handshake");
  EXPECT_EQ(*this->redis_->Exists(this->ctx_, {this->project_ + "x/setting/lock"}), 0);
}

// Reads through a counting source: a miss and its load, hits afterwards, a
// failed load, and a read Redis could not answer (neither hit nor miss).
TYPED_TEST(CacheTest, ReadsCountHitsMissesAndLoads) {
  auto registry = std::make_shared<metrics::Registry>();
  auto figures = CacheMetrics::Register(registry);
  ASSERT_TRUE(figures.ok()) << figures.error().message();
  // CountingInto returns a copy that still calls the fixture's lambda, so loads_ keeps counting
  // beside the metrics.
  const DocumentSource counting = this->source_.CountingInto(*figures);
  DocumentSource failing =
      DocumentSource([](const Context&, const std::string&, const std::string&, std::vector<json::Value>&) {
        return Status(Error("connection refused", ErrorKind::kIO));
      }).CountingInto(*figures);
  this->SeedMongo(R"([{"_id": "s1", "name": "n"}])");
  ASSERT_TRUE(this->redis_->Set(this->ctx_, this->project_ + "w/setting", "x", 0ms).ok());
  struct Case {
    const char* name;
    const DocumentSource& source;
    std::string project;
    bool ok;
    // The counters are shared by all rows and never reset, so the rows depend on their order. The
    // failed load, for example, raises misses from 1 to 2 and loads_failed from 0 to 1 and leaves
    // the rest as the row before had it.
    double hits, misses, loads_ok, loads_failed;  // totals after the read
  };
  const Case cases[] = {
      {"first read misses and loads", counting, this->project_, true, 0, 1, 1, 0},
      {"second read hits", counting, this->project_, true, 1, 1, 1, 0},
      {"third read hits", counting, this->project_, true, 2, 1, 1, 0},
      {"a load that fails", failing, this->project_ + "f", false, 2, 2, 1, 1},
      {"Redis refuses the read", counting, this->project_ + "w", false, 2, 2, 1, 1},
  };
  // Finds the series at the start of a line in the rendered metrics and parses the number after
  // it. The line break and the space around the name account for the 2 added to its length. An
  // absent series gives -1, which no expected total equals.
  auto sample = [&](const std::string& series) {
    const std::string rendered = registry->Render();
    const std::size_t at = rendered.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(rendered.substr(at + series.size() + 2));
  };
  for (const Case& c : cases) {
    auto read = GetByDBAllToOne(this->ctx_, *this->redis_, c.source, c.project, "setting");
    EXPECT_EQ(read.ok(), c.ok) << c.name;
    EXPECT_EQ(sample(R"(sms_cache_requests_total{result="hit"})"), c.hits) << c.name;
    EXPECT_EQ(sample(R"(sms_cache_requests_total{result="miss"})"), c.misses) << c.name;
    EXPECT_EQ(sample(R"(sms_cache_loads_total{outcome="ok"})"), c.loads_ok) << c.name;
    EXPECT_EQ(sample(R"(sms_cache_loads_total{outcome="error"})"), c.loads_failed) << c.name;
  }
  // The failing source has a lambda of its own that does not touch loads_, and two of the other
  // reads were hits.
  EXPECT_EQ(this->loads_, 1);
}

TYPED_TEST(CacheTest, AFailedWriteThroughNamesTheCause) {
  this->SeedMongo(R"([{"_id": "s1"}])");
  // Only the marker's key has the wrong type. The read of the data key is a plain miss and the
  // load succeeds, so the error arises in Set, and the reader gets it instead of the loaded
  // document. The message shows both levels: the write-through's prefix, then that of the marker
  // step.
  ASSERT_TRUE(this->redis_->Set(this->ctx_, this->LockKey(), "x", 0ms).ok());
  auto text = this->Read();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(
      text.error().message(),
      "更新缓存数据错误, 增加缓存锁错误, WRONGTYPE Operation against a key holding the wrong kind of value");
}

// Every step uses a table of its own, t1 to t4, so no marker or record left by one step affects
// the next.
TYPED_TEST(CacheTest, SetReportsEachStep) {
  auto& redis = *this->redis_;
  const std::string p = this->project_;
  // The record cannot be written as JSON.
  Status nan = Set(this->ctx_, redis, p, "t1", "a", json::Value{{"v", std::nan("")}});
  EXPECT_EQ(nan.message().rfind("序列化数据错误, ", 0), 0u) << nan.message();
  EXPECT_EQ(*redis.Exists(this->ctx_, {p + "/t1/lock"}), 0);

  // The record's write fails: the error, and the marker is taken back so a
  // later reader writes the record.
  ASSERT_TRUE(redis.Set(this->ctx_, p + "/t2", "not a hash", 0ms).ok());
  Status write = Set(this->ctx_, redis, p, "t2", "a", J(R"({"id":"a"})"));
  EXPECT_EQ(write.message(),
            "更新缓存数据错误, WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_TRUE(this->Hash(p + "/t2/lock").empty());

  // Written once: a second Set with another value leaves the first.
  ASSERT_TRUE(Set(this->ctx_, redis, p, "t3", "a", J(R"({"v":1})")).ok());
  // Success does not mean that this value was written: finding the record already there under its
  // marker is also OK.
  ASSERT_TRUE(Set(this->ctx_, redis, p, "t3", "a", J(R"({"v":2})")).ok());
  EXPECT_EQ(this->Hash(p + "/t3"), (std::map<std::string, std::string>{{"a", R"({"v":1})"}}));

  // Redis gone (client closed): the marker's command fails.
  ASSERT_TRUE(redis.Close().ok());
  Status closed = Set(this->ctx_, redis, p, "t4", "a", J("{}"));
  EXPECT_EQ(closed.message(), "增加缓存锁错误, redis: client is closed");
  // The client is already closed; without the reset TearDown would close it a second time.
  this->redis_.reset();
}

// A real client whose transactions cancel a context just before they are
// sent: the job's deadline passing while the record is being written.
class CancelledDuringWrite final : public redisdb::Client {
 public:
  // `real` is kept by reference and must outlive this object. The context is a copy that shares
  // its cancellation with the caller's, so cancelling it here ends the caller's job.
  CancelledDuringWrite(redisdb::Client& real, Context job) : real_(real), job_(std::move(job)) {}

  Result<std::int64_t> Del(const Context& c, const std::vector<std::string>& k) override {
    return real_.Del(c, k);
  }
  Result<std::int64_t> Exists(const Context& c, const std::vector<std::string>& k) override {
    return real_.Exists(c, k);
  }
  Result<std::string> Get(const Context& c, const std::string& k) override { return real_.Get(c, k); }
  Result<std::int64_t> HDel(const Context& c, const std::string& k,
                            const std::vector<std::string>& f) override {
    return real_.HDel(c, k, f);
  }
  Result<std::string> HGet(const Context& c, const std::string& k, const std::string& f) override {
    return real_.HGet(c, k, f);
  }
  Result<FieldValues> HGetAll(const Context& c, const std::string& k) override { return real_.HGetAll(c, k); }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& c, const std::string& k,
                                                        const std::vector<std::string>& f) override {
    return real_.HMGet(c, k, f);
  }
  Result<bool> HMSet(const Context& c, const std::string& k, const FieldValues& v) override {
    return real_.HMSet(c, k, v);
  }
  Result<std::int64_t> HSet(const Context& c, const std::string& k, const FieldValues& v) override {
    return real_.HSet(c, k, v);
  }
  Result<bool> HSetNX(const Context& c, const std::string& k, const std::string& f,
                      const std::string& v) override {
    return real_.HSetNX(c, k, f, v);
  }
  std::unique_ptr<redisdb::Pipeline> NewPipeline() override { return real_.NewPipeline(); }
  Result<std::string> Set(const Context& c, const std::string& k, const std::string& v,
                          std::chrono::milliseconds e) override {
    return real_.Set(c, k, v, e);
  }
  Result<bool> SetNX(const Context& c, const std::string& k, const std::string& v,
                     std::chrono::milliseconds e) override {
    return real_.SetNX(c, k, v, e);
  }
  // The one call that is not simply forwarded. Reads and the marker's command reach Redis
  // undisturbed, so the job is cancelled at a point where the marker already stands and the record
  // does not.
  std::unique_ptr<redisdb::Pipeline> NewTxPipeline() override {
    struct Tx final : redisdb::Pipeline {
      Tx(std::unique_ptr<redisdb::Pipeline> r, Context j) : real(std::move(r)), job(std::move(j)) {}
      std::unique_ptr<redisdb::Pipeline> real;
      Context job;
      std::size_t Queue(std::vector<std::string> args) override { return real->Queue(std::move(args)); }
      Result<std::vector<redisdb::Reply>> Exec(const Context& c) override {
        // Cancelled before the real Exec, so a transaction sent under the job's context fails
        // while Redis and the connection are still in working order.
        job.Cancel();
        return real->Exec(c);
      }
    };
    return std::make_unique<Tx>(real_.NewTxPipeline(), job_);
  }

 private:
  redisdb::Client& real_;
  Context job_;
};

TYPED_TEST(CacheTest, AWriteCutOffByTheJobStillTakesItsMarkerBack) {
  this->SeedMongo(R"([{"_id": "s1", "v": 1}])");
  // A child of ctx_: cancelling it leaves ctx_ usable for the checks and reads that follow.
  Context job = this->ctx_.WithCancel();
  CancelledDuringWrite redis(*this->redis_, job);
  auto cut = GetByDBAllToOne(job, redis, this->source_, this->project_, "setting");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "更新缓存数据错误, 提交更新缓存数据事务错误, context canceled");
  EXPECT_TRUE(this->Hash(this->LockKey()).empty()) << "the marker outlived its failed write";

  // The next job caches the record again, and the one after reads it from Redis.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(this->Read().ok());
  EXPECT_EQ(this->Hash(this->DataKey()),
            (std::map<std::string, std::string>{{"s1", R"({"id":"s1","v":1})"}}));
  EXPECT_EQ(this->loads_, 2);
}

// A marker without its record is a write in flight until it has stood a
// minute; from then on it counts as absent. Its age is stamped by the first
// reader that finds it without the record, so an unstamped one heals too.
TYPED_TEST(CacheTest, AMarkerWithoutItsRecordCountsAsAbsentOnceStale) {
  using namespace std::chrono;
  // Read once, so the stamps in the table age while the test runs. The 59 s case has one second to
  // reach its Set before it turns stale; the stale cases can only grow older.
  const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string record = R"({"id":"a","v":1})";
  struct Case {
    std::string name;
    std::string marker;  // the marker's value before Set
    bool data_before;    // the record already in the data hash
    bool written;        // Set writes the record
  } cases[] = {
      {"unstamped: the clock starts", "0", false, false},
      {"stamped just now: a write in flight", std::to_string(now_ms - 1000), false, false},
      {"stamped 59 s ago", std::to_string(now_ms - 59000), false, false},
      {"stamped 61 s ago: stale", std::to_string(now_ms - 61000), false, true},
      {"stamped an hour ago: stale", std::to_string(now_ms - 3600000), false, true},
      {"stale but the record is there", std::to_string(now_ms - 3600000), true, false},
      {"unstamped with the record", "0", true, false},
  };
  auto& redis = *this->redis_;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One table per case, m0 to m6, so a marker or record from one case is not seen by the next.
    const std::string table = "m" + std::to_string(n++);
    const std::string data_key = this->project_ + "/" + table, lock_key = data_key + "/lock";
    ASSERT_TRUE(redis.HSet(this->ctx_, lock_key, {{"a", c.marker}}).ok());
    if (c.data_before) {
      // Differs from the record passed to Set, so an overwrite would show.
      ASSERT_TRUE(redis.HSet(this->ctx_, data_key, {{"a", "old"}}).ok());
    }
    // Set returns OK in every case, whether it wrote the record or left it to another writer; only
    // the hashes tell the two apart.
    ASSERT_TRUE(Set(this->ctx_, redis, this->project_, table, "a", J(record.c_str())).ok());
    const auto data = this->Hash(data_key);
    if (c.written) {
      EXPECT_EQ(data, (std::map<std::string, std::string>{{"a", record}}));
    } else if (c.data_before) {
      EXPECT_EQ(data, (std::map<std::string, std::string>{{"a", "old"}}));
    } else {
      EXPECT_TRUE(data.empty());
    }
    const std::string marker = this->Hash(lock_key)["a"];
    if (c.data_before) {
      EXPECT_EQ(marker, c.marker) << "a marker that covers its record is left alone";
    } else if (c.written || c.marker == "0") {
      // Every marker in the table is below now_ms, so a value at or above it must have been
      // stamped during this Set.
      EXPECT_GE(std::stoll(marker), now_ms) << "stamped with the time it was taken over or first seen";
    } else {
      // A stamp less than a minute old stays as it is. If each reader renewed it, a table read
      // often would never see its marker go stale.
      EXPECT_EQ(marker, c.marker);
    }
  }
}

TYPED_TEST(CacheTest, ConcurrentMissesAllReturnTheRecordAndOneWriteLands) {
  this->SeedMongo(R"([{"_id": "s1", "v": 1}])");
  // Sized before the threads start, so each thread writes to a slot of its own and no growth moves
  // the strings they refer to.
  std::vector<std::string> texts(4);
  std::vector<std::thread> readers;
  for (auto& t : texts) {
    readers.emplace_back([&] {
      auto r = this->Read();
      // A failure is stored as text and shows up in the comparison after the join, so no assertion
      // runs on a reader thread.
      t = r.ok() ? *r : r.error().message();
    });
  }
  for (auto& th : readers) th.join();
  // A thread may miss and load, or start late enough to hit; both give the same text. The number
  // of loads depends on timing and is therefore not checked.
  for (const auto& t : texts) EXPECT_EQ(t, R"({"id":"s1","v":1})");
  EXPECT_EQ(this->Hash(this->DataKey()),
            (std::map<std::string, std::string>{{"s1", R"({"id":"s1","v":1})"}}));
}

}  // namespace
}  // namespace sms::cache
