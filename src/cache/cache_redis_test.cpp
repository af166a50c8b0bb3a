// The record cache against real Redis (one server and a three-master cluster)
// and a real MongoDB-wire server (FerretDB) behind the document source.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "src/cache/cache.h"
#include "src/cache/setting.h"
#include "src/cache/mongo_source.h"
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
  std::unique_ptr<MongoServer> mongo;
  std::shared_ptr<mongodb::Client> mongo_client;
  std::function<void()> mongo_cleanup;
  std::unique_ptr<testsupport::RedisServer> redis;
  std::unique_ptr<testsupport::RedisCluster> cluster;

  static Servers& Get() {
    static Servers servers;
    return servers;
  }
  ~Servers() {
    if (mongo_cleanup) mongo_cleanup();
  }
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
    if (!MongoServer::Available()) GTEST_SKIP() << "ferretdb is not installed";
    Servers& servers = Servers::Get();
    Status mongo = servers.StartMongo();
    ASSERT_TRUE(mongo.ok()) << mongo.message();
    auto settings = servers.Redis(Mode::kCluster);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    auto client = redisdb::OpenClient(*settings, redisdb::Options{});
    ASSERT_TRUE(client.ok()) << client.error().message();
    redis_ = *client;
    static std::atomic<int> n{0};
    project_ = std::string("p1") + (Mode::kCluster ? "c" : "s") + std::to_string(n++);
    auto mongo_source = MongoDocuments(servers.mongo_client);
    source_ = [this, mongo_source](const Context& ctx, const std::string& db, const std::string& coll,
                                   std::vector<json::Value>& docs) {
      ++loads_;
      return mongo_source(ctx, db, coll, docs);
    };
  }
  void TearDown() override {
    if (redis_) (void)redis_->Close();
  }

  void SeedMongo(const char* docs) {
    auto parsed = J(docs);
    std::vector<json::Value> list(parsed.begin(), parsed.end());
    auto coll = mongodb::CollectionOf(*Servers::Get().mongo_client, project_, "setting");
    auto r = mongodb::InsertMany(ctx_, coll, list);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::map<std::string, std::string> Hash(const std::string& key) {
    auto all = redis_->HGetAll(ctx_, key);
    EXPECT_TRUE(all.ok()) << all.error().message();
    return all.ok() ? std::map<std::string, std::string>(all->begin(), all->end())
                    : std::map<std::string, std::string>{};
  }
  std::string DataKey() const { return project_ + "/setting"; }
  std::string LockKey() const { return project_ + "/setting/lock"; }
  Result<std::string> Read() { return GetByDBAllToOne(ctx_, *redis_, source_, project_, "setting"); }

  Context ctx_ = Context::Background().WithTimeout(20s);
  std::shared_ptr<redisdb::CommandClient> redis_;
  std::string project_;
  DocumentSource source_;
  std::atomic<int> loads_{0};
};

class ModeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kCluster ? "Cluster" : "Single";
  }
};
using Modes = ::testing::Types<Single, Cluster>;
TYPED_TEST_SUITE(CacheTest, Modes, ModeNames);

TYPED_TEST(CacheTest, HitFillsTheSettingFromRedis) {
  ASSERT_TRUE(this->redis_
                  ->HSet(this->ctx_, this->DataKey(),
                         {{"s1", R"({"id":"s1","sms":{"appKey":"LTAI-id","appSecret":"the-secret"}})"}})
                  .ok());
  entity::Setting setting;
  Status st = GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(setting.ID, "s1");
  EXPECT_EQ(setting.Sms.AppKey, "LTAI-id");
  EXPECT_EQ(setting.Sms.AppSecret, "the-secret");
  EXPECT_EQ(this->loads_, 0);
}

TYPED_TEST(CacheTest, HitMergesEveryFieldIntoOneObject) {
  ASSERT_TRUE(
      this->redis_->HSet(this->ctx_, this->DataKey(), {{"a", R"({"x":1})"}, {"b", R"({"y":"2"})"}}).ok());
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"x":1,"y":"2"})");
}

TYPED_TEST(CacheTest, MissLoadsWritesThroughAndSetsTheMarker) {
  this->SeedMongo(R"([{"_id": "s1", "name": "n", "sms": {"appKey": "k", "appSecret": "s"}}])");
  auto text = this->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string want = R"({"id":"s1","name":"n","sms":{"appKey":"k","appSecret":"s"}})";
  EXPECT_EQ(*text, want);
  EXPECT_EQ(this->Hash(this->LockKey()), (std::map<std::string, std::string>{{"s1", "0"}}));
  EXPECT_EQ(this->Hash(this->DataKey()), (std::map<std::string, std::string>{{"s1", want}}));
  // The next read is a hit.
  entity::Setting setting;
  ASSERT_TRUE(GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting).ok());
  EXPECT_EQ(setting.Sms.AppKey, "k");
  EXPECT_EQ(this->loads_, 1);
}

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
  EXPECT_EQ(*this->redis_->Exists(this->ctx_, {this->DataKey(), this->LockKey()}), 0);
  entity::Setting setting;
  ASSERT_TRUE(GetAllToOne(this->ctx_, *this->redis_, this->source_, this->project_, "setting", setting).ok());
  EXPECT_EQ(setting.Sms.AppSecret, "");
}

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
    ASSERT_TRUE(this->redis_->HSet(this->ctx_, this->DataKey(), {{"s1", value}}).ok());
    auto text = this->Read();
    ASSERT_FALSE(text.ok()) << value;
    std::map<std::string, json::Value> reader;
    EXPECT_EQ(text.error().message(), json::Unmarshal(value, reader).message()) << value;
  }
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
  auto failed = GetByDBAllToOne(this->ctx_, *this->redis_, failing, this->project_ + "x", "setting");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "connection() error occurred during connection handshake");
  EXPECT_EQ(*this->redis_->Exists(this->ctx_, {this->project_ + "x/setting/lock"}), 0);
}

TYPED_TEST(CacheTest, AFailedWriteThroughNamesTheCause) {
  this->SeedMongo(R"([{"_id": "s1"}])");
  ASSERT_TRUE(this->redis_->Set(this->ctx_, this->LockKey(), "x", 0ms).ok());
  auto text = this->Read();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(
      text.error().message(),
      "更新缓存数据错误, 增加缓存锁错误, WRONGTYPE Operation against a key holding the wrong kind of value");
}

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
  ASSERT_TRUE(Set(this->ctx_, redis, p, "t3", "a", J(R"({"v":2})")).ok());
  EXPECT_EQ(this->Hash(p + "/t3"), (std::map<std::string, std::string>{{"a", R"({"v":1})"}}));

  // Redis gone (client closed): the marker's command fails.
  ASSERT_TRUE(redis.Close().ok());
  Status closed = Set(this->ctx_, redis, p, "t4", "a", J("{}"));
  EXPECT_EQ(closed.message(), "增加缓存锁错误, redis: client is closed");
  this->redis_.reset();
}

TYPED_TEST(CacheTest, ConcurrentMissesAllReturnTheRecordAndOneWriteLands) {
  this->SeedMongo(R"([{"_id": "s1", "v": 1}])");
  std::vector<std::string> texts(4);
  std::vector<std::thread> readers;
  for (auto& t : texts) {
    readers.emplace_back([&] {
      auto r = this->Read();
      t = r.ok() ? *r : r.error().message();
    });
  }
  for (auto& th : readers) th.join();
  for (const auto& t : texts) EXPECT_EQ(t, R"({"id":"s1","v":1})");
  EXPECT_EQ(this->Hash(this->DataKey()),
            (std::map<std::string, std::string>{{"s1", R"({"id":"s1","v":1})"}}));
}

}  // namespace
}  // namespace sms::cache
