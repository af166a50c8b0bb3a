// The connection and the document helpers against a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "src/mongodb/internal/pool.h"
#include "src/mongodb/mongodb.h"
#include "tests/support/mongo_server.h"

namespace sms::mongodb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::MongoServer;

json::Value J(const char* text) { return json::Value::parse(text); }

class MongoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MongoServer::Available()) return;
    auto server = MongoServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server).release();
    config::Mongo settings;
    settings.Addr = server_->uri();
    settings.PoolSize = 4;
    settings.HeartbeatInterval = 5;
    settings.MaxConnIdleTime = 30;
    Opened opened = NewMongoDB(settings);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    client_ = new std::shared_ptr<Client>(opened.client);
    cleanup_ = new std::function<void()>(opened.cleanup);
  }
  static void TearDownTestSuite() {
    if (cleanup_ != nullptr) (*cleanup_)();
    delete cleanup_;
    delete client_;
    delete server_;
    cleanup_ = nullptr;
    client_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!MongoServer::Available()) GTEST_SKIP() << "ferretdb is not installed";
    static std::atomic<int> n{0};
    coll_ = CollectionOf(**client_, "helpers" + std::to_string(n++), "items");
  }

  // Inserts documents in stored form, unchanged.
  void Seed(const char* docs) {
    auto parsed = J(docs);
    std::vector<json::Value> list(parsed.begin(), parsed.end());
    auto r = InsertMany(ctx_, coll_, list);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::vector<json::Value> All() {
    std::vector<json::Value> out;
    Status st = FindPipeline(ctx_, coll_, out, J(R"([{"$sort": {"_id": 1}}])"));
    EXPECT_TRUE(st.ok()) << st.message();
    return out;
  }

  static MongoServer* server_;
  static std::shared_ptr<Client>* client_;
  static std::function<void()>* cleanup_;
  Context ctx_ = Context::Background();
  Collection coll_;
};
MongoServer* MongoTest::server_ = nullptr;
std::shared_ptr<Client>* MongoTest::client_ = nullptr;
std::function<void()>* MongoTest::cleanup_ = nullptr;

TEST_F(MongoTest, SaveOneStoresIdAndReadersGiveItBackAsId) {
  auto saved = SaveOne(ctx_, coll_, J(R"({"id": "a", "name": "x", "parent": {"_id": "b"},
                                          "list": [{"_id": "c"}]})"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->InsertedID, "a");

  std::vector<json::Value> raw;
  ASSERT_TRUE(AggregateRaw(ctx_, coll_, json::Value::array(), false, raw).ok());
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], J(R"({"_id": "a", "name": "x", "parent": {"id": "b"}, "list": [{"id": "c"}]})"));

  json::Value doc;
  ASSERT_TRUE(FindByID(ctx_, coll_, doc, "a").ok());
  EXPECT_EQ(doc, J(R"({"id": "a", "name": "x", "parent": {"id": "b"}, "list": [{"id": "c"}]})"));
}

TEST_F(MongoTest, SaveOneWithoutIdGetsAnObjectIdentifier) {
  auto saved = SaveOne(ctx_, coll_, J(R"({"name": "x"})"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->InsertedID.is_string());
  EXPECT_EQ(saved->InsertedID.get<std::string>().size(), 24u);
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], saved->InsertedID);
}

TEST_F(MongoTest, FindPipelineWithEmptyPipelineRenamesIdsAtEveryDepth) {
  Seed(R"([{"_id": "1", "sub": {"_id": "s1", "deep": [{"_id": "d1"}]}},
           {"_id": "2", "arr": [{"_id": "x"}, 3, "t"]}])");
  std::vector<json::Value> docs;
  ASSERT_TRUE(FindPipeline(ctx_, coll_, docs, json::Value::array()).ok());
  ASSERT_EQ(docs.size(), 2u);
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(docs[0], J(R"({"id": "1", "sub": {"id": "s1", "deep": [{"id": "d1"}]}})"));
  EXPECT_EQ(docs[1], J(R"({"id": "2", "arr": [{"id": "x"}, 3, "t"]})"));
}

TEST_F(MongoTest, FindByIDComparesStringsAndReportsNoDocument) {
  Seed(R"([{"_id": {"$oid": "5f1b2c3d4e5f60718293a4b5"}, "n": 1}, {"_id": "plain", "n": 2}])");
  json::Value doc = "untouched";
  Status st = FindByID(ctx_, coll_, doc, "5f1b2c3d4e5f60718293a4b5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), kNoDocumentsText);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(doc, "untouched");

  ASSERT_TRUE(FindByID(ctx_, coll_, doc, "plain").ok());
  EXPECT_EQ(doc, J(R"({"id": "plain", "n": 2})"));
  // An object identifier read back is its hexadecimal text.
  std::vector<json::Value> found;
  ASSERT_TRUE(FindPipeline(ctx_, coll_, found, J(R"([{"$match": {"n": 1}}])")).ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "5f1b2c3d4e5f60718293a4b5");
}

TEST_F(MongoTest, FindCount) {
  Seed(R"([{"_id": "1", "k": "a"}, {"_id": "2", "k": "a"}, {"_id": "3", "k": "b"}])");
  struct Case {
    const char* pipeline;
    std::int64_t want;
  } cases[] = {
      {R"([])", 3},
      {R"([{"$match": {"k": "a"}}])", 2},
      {R"([{"$match": {"k": "none"}}])", 0},
  };
  for (const auto& c : cases) {
    auto n = FindCount(ctx_, coll_, J(c.pipeline));
    ASSERT_TRUE(n.ok()) << c.pipeline << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.pipeline;
  }
}

TEST_F(MongoTest, UpdatesAndDeletes) {
  Seed(R"([{"_id": "1", "k": "a"}, {"_id": "2", "k": "a"}, {"_id": "3", "k": "b"}])");

  auto updated = UpdateByID(ctx_, coll_, "2", J(R"({"k": "z", "id": "kept as a field"})"));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->MatchedCount, 1);
  EXPECT_EQ(updated->ModifiedCount, 1);
  EXPECT_EQ(All()[1], J(R"({"id": "2", "k": "z"})"))
      << "the item is not converted: its own \"id\" field is"
         " stored under \"id\" and read back as the identifier";

  auto all = UpdateAll(ctx_, coll_, J(R"({"a": 1})"));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->MatchedCount, 3);
  for (const auto& doc : All()) EXPECT_EQ(doc["a"], 1) << doc.dump();

  auto replaced = ReplaceOne(ctx_, coll_, J(R"({"_id": "3"})"), J(R"({"only": true})"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(All()[2], J(R"({"id": "3", "only": true})"));

  auto missing = DeleteByID(ctx_, coll_, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->DeletedCount, 0);
  auto one = DeleteByID(ctx_, coll_, "1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->DeletedCount, 1);
  auto many = DeleteMany(ctx_, coll_, J(R"({"$or": [{"a": 1}, {"only": true}]})"));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->DeletedCount, 2);
  EXPECT_TRUE(All().empty());
}

TEST_F(MongoTest, UpdateManyTakesItsOwnOperatorsAndOptions) {
  Seed(R"([{"_id": "1", "k": "a", "n": 1}, {"_id": "2", "k": "a", "n": 2}])");
  auto r = UpdateMany(ctx_, coll_, J(R"({"k": "a"})"), J(R"({"$inc": {"n": 10}})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ModifiedCount, 2);
  EXPECT_EQ(All()[1]["n"], 12);
  auto upsert =
      UpdateMany(ctx_, coll_, J(R"({"k": "new"})"), J(R"({"$set": {"n": 0}})"), J(R"({"upsert": true})"));
  ASSERT_TRUE(upsert.ok()) << upsert.error().message();
  EXPECT_EQ(upsert->UpsertedCount, 1);
  EXPECT_EQ(All().size(), 3u);
  auto refused = UpdateMany(ctx_, coll_, J(R"({"k": "a"})"), J(R"({"n": 1})"));
  EXPECT_FALSE(refused.ok()) << "an update document without operators is refused by the server";
}

TEST_F(MongoTest, StoreValuesRoundTripThroughTheServer) {
  Seed(R"([{"_id": "v", "s": "text", "i": 7, "big": 9007199254740993, "d": 2.5, "t": true, "n": null,
            "arr": [1, "a", {"x": []}], "when": {"$date": "2021-05-01T10:20:30.5Z"},
            "oid": {"$oid": "0123456789abcdef01234567"}}])");
  json::Value doc;
  ASSERT_TRUE(FindByID(ctx_, coll_, doc, "v").ok());
  EXPECT_EQ(doc["s"], "text");
  EXPECT_TRUE(doc["i"].is_number_integer());
  EXPECT_EQ(doc["i"], 7);
  EXPECT_EQ(doc["big"].get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(doc["d"].is_number_float());
  EXPECT_EQ(doc["d"], 2.5);
  EXPECT_EQ(doc["t"], true);
  EXPECT_TRUE(doc["n"].is_null());
  EXPECT_EQ(doc["arr"], J(R"([1, "a", {"x": []}])"));
  EXPECT_EQ(doc["oid"], "0123456789abcdef01234567");
  // The date comes back as RFC 3339 text in the local zone; it names the same instant.
  ASSERT_TRUE(doc["when"].is_string());
  Seed(R"([{"_id": "w"}])");
  auto n = FindCount(ctx_, coll_, json::Value::array({{{"$match", {{"when", {{"$date", doc["when"]}}}}}}}));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1) << doc["when"];
}

TEST_F(MongoTest, StoreErrorsComeBackUnchanged) {
  std::vector<json::Value> docs;
  Status st = FindPipeline(ctx_, coll_, docs, J(R"([{"$nosuchstage": {}}])"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("$nosuchstage"));
  EXPECT_TRUE(st.error().Is(ErrorKind::kReply)) << st.message();

  Seed(R"([{"_id": "dup"}])");
  auto again = SaveOne(ctx_, coll_, J(R"({"id": "dup"})"));
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("duplicate key"));
}

// The driver's errors count by kind; a context already done fails before
// the driver is asked and counts nothing.
TEST_F(MongoTest, DriverErrorsAreCountedByKind) {
  auto registry = std::make_shared<metrics::Registry>();
  auto errors = metrics::ErrorKindCounters::Register(registry, "mongo_errors_total", "h");
  ASSERT_TRUE(errors.ok()) << errors.error().message();
  (*client_)->CountErrorsInto(*errors);
  Seed(R"([{"_id": "dup"}])");
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::function<Status()> run;
    double counted;  // errors counted in all, after the case
  };
  std::vector<json::Value> docs;
  const Case cases[] = {
      {"unknown stage", [&] { return FindPipeline(ctx_, coll_, docs, J(R"([{"$nosuchstage": {}}])")); }, 1},
      {"duplicate key", [&] { return SaveOne(ctx_, coll_, J(R"({"id": "dup"})")).status(); }, 2},
      {"context already done", [&] { return FindPipeline(cancelled, coll_, docs, json::Value::array()); }, 2},
      {"a good read", [&] { return FindPipeline(ctx_, coll_, docs, json::Value::array()); }, 2},
  };
  auto counted = [&] {
    double total = 0;
    std::istringstream lines(registry->Render());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("mongo_errors_total{")) total += std::stod(line.substr(line.rfind(' ') + 1));
    return total;
  };
  for (const Case& c : cases) {
    (void)c.run();
    EXPECT_EQ(counted(), c.counted) << c.name;
  }
  // Both are the server's refusals.
  EXPECT_THAT(registry->Render(), HasSubstr("mongo_errors_total{kind=\"reply\"} 2"));
  (*client_)->CountErrorsInto(nullptr);
}

TEST_F(MongoTest, DoneContextFailsBeforeAnythingIsSent) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  std::vector<json::Value> docs;
  Status st = FindPipeline(cancelled, coll_, docs, json::Value::array());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "context canceled");
  auto saved = SaveOne(cancelled, coll_, J(R"({"id": "x"})"));
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(All().empty());
}

TEST_F(MongoTest, ReadsWithADeadlineStillWork) {
  Seed(R"([{"_id": "1"}])");
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  std::vector<json::Value> docs;
  Status st = FindPipeline(ctx, coll_, docs, json::Value::array());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(docs.size(), 1u);
  json::Value doc;
  EXPECT_TRUE(FindByID(ctx, coll_, doc, "1").ok());
}

struct Handler {
  std::string ID;
  std::string HandlerName;
};
void DecodeFields(json::FieldReader& r, Handler& h) {
  r.Field("_id", h.ID).Field("handlerName", h.HandlerName);
}

// With every pooled client taken, an operation waits for one only as long
// as its context lasts.
TEST_F(MongoTest, WaitingForAPooledClientEndsWithTheContext) {
  Seed(R"([{"_id": "a"}])");
  auto& pool = (*client_)->pool();
  std::vector<std::unique_ptr<internal::ClientLease>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<internal::ClientLease>(pool.pool.get(), Context::Background()));
    ASSERT_NE(held.back()->get(), nullptr);
  }
  struct Case {
    const char* name;
    Context ctx;
    ErrorKind kind;
  } cases[] = {
      {"deadline", Context::Background().WithTimeout(std::chrono::milliseconds(150)), ErrorKind::kTimeout},
      {"cancelled while waiting", Context::Background().WithCancel(), ErrorKind::kCanceled},
  };
  for (auto& c : cases) {
    auto waiting = std::async(std::launch::async, [&] { return FindCount(c.ctx, coll_, J("[]")); });
    if (c.kind == ErrorKind::kCanceled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.ctx.Cancel();
    }
    if (waiting.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      held.clear();  // let the stuck call finish before failing
      FAIL() << c.name << ": the wait outlived its context";
    }
    auto counted = waiting.get();
    ASSERT_FALSE(counted.ok()) << c.name;
    EXPECT_EQ(counted.error().kind(), c.kind) << c.name << ": " << counted.error().message();
  }
  held.clear();
  auto counted = FindCount(Context::Background().WithTimeout(std::chrono::seconds(5)), coll_, J("[]"));
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(*counted, 1);
}

TEST_F(MongoTest, FindPipelineIntoTypedRecordsUsesTheirOwnMapping) {
  Seed(R"([{"_id": "h1", "handlerName": "n1"}])");
  std::vector<Handler> handlers;
  ASSERT_TRUE(FindPipeline(ctx_, coll_, handlers, json::Value::array()).ok());
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0].ID, "h1");
  EXPECT_EQ(handlers[0].HandlerName, "n1");
}

TEST_F(MongoTest, ConcurrentOperationsShareThePool) {
  constexpr int kThreads = 8;  // twice the pool size
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto saved =
            SaveOne(Context::Background(), coll_, {{"id", std::to_string(t) + "-" + std::to_string(i)}});
        if (!saved.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = FindCount(ctx_, coll_, json::Value::array());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kThreads * 10);
}

TEST_F(MongoTest, TranslatedQueriesRunOnTheServer) {
  Seed(R"([{"_id": "1", "k": "a", "n": 1, "department": {"_id": "d1"}},
           {"_id": "2", "k": "a", "n": 2, "department": {"_id": "d2"}},
           {"_id": "3", "k": "b", "n": 3, "department": {"_id": "d1"}}])");
  struct Case {
    const char* what;
    bool paged;
    const char* query;
    std::int64_t count;
    const char* docs;
  } cases[] = {
      {"filter, count, sort, skip and limit", false,
       R"({"filter": {"departmentId": "d1"}, "withCount": true, "sort": {"id": -1}, "skip": 1, "limit": 5})",
       2, R"([{"id": "1", "k": "a", "n": 1, "department": {"id": "d1"}}])"},
      {"numbers read as doubles are accepted", false, R"({"skip": 1.0, "limit": 1.0, "sort": {"n": 1.0}})", 0,
       R"([{"id": "2", "k": "a", "n": 2, "department": {"id": "d2"}}])"},
      {"group with a projection", false,
       R"({"filter": {"n": {"$gte": 1}}, "groupBy": {"k": "$k"}, "groupFields": {"total": {"$sum": "$n"}},
           "withCount": true})",
       2, R"([{"id": {"k": "a"}, "total": 3}, {"id": {"k": "b"}, "total": 3}])"},
      {"withoutBody", true, R"({"filter": {"k": "a"}, "withoutBody": true})", 2, R"([])"},
      {"an empty $in at the top matches nothing", true, R"({"filter": {"k": {"$in": []}}})", 0, R"([])"},
      {"an empty $in in $or drops the condition", true,
       R"({"filter": {"$or": [{"k": {"$in": []}}], "n": 3}})", 0,
       R"([{"id": "3", "k": "b", "n": 3, "department": {"id": "d1"}}])"},
  };
  for (const auto& c : cases) {
    json::Value query = J(c.query);
    std::vector<json::Value> docs;
    auto count =
        c.paged ? FindFilterLimitOld(ctx_, coll_, docs, query) : FindFilterOld(ctx_, coll_, docs, query);
    ASSERT_TRUE(count.ok()) << c.what << ": " << count.error().message();
    EXPECT_EQ(*count, c.count) << c.what;
    EXPECT_EQ(json::Value(docs), J(c.docs)) << c.what;
  }
}

TEST_F(MongoTest, AFailedTranslatedQueryLeavesTheResultAlone) {
  Seed(R"([{"_id": "1"}])");
  // The test server has no $lookup stage, which makes a reliable store error.
  json::Value query =
      J(R"({"filter": {"$lookup": {"from": "x", "localField": "a", "foreignField": "b", "as": "c"}},
                            "withCount": true})");
  std::vector<json::Value> docs = {"before"};
  auto count = FindFilterOld(ctx_, coll_, docs, query);
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), HasSubstr("$lookup"));
  EXPECT_EQ(docs, std::vector<json::Value>{"before"});
}

// --- Connection --------------------------------------------------------------

TEST(NewMongoDBTest, UnreachableServerGivesThePingErrorWithinTheSelectionTimeout) {
  int port = testsupport::FreePort();
  config::Mongo settings;
  settings.Addr = "mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300";
  auto start = std::chrono::steady_clock::now();
  Opened opened = NewMongoDB(settings);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened.status.ok());
  EXPECT_THAT(opened.status.message(), StartsWith("Mongo客户端Ping错误: No suitable servers found"));
  EXPECT_EQ(opened.client, nullptr);
  ASSERT_TRUE(opened.cleanup);
  opened.cleanup();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(NewMongoDBTest, RefusedUrisGiveTheCreateError) {
  const char* uris[] = {"not a uri", "mongodb://", "mongodb://127.0.0.1/?maxPoolSize=abc&wtimeoutms=-5"};
  for (const char* uri : uris) {
    config::Mongo settings;
    settings.Addr = uri;
    Opened opened = NewMongoDB(settings);
    ASSERT_FALSE(opened.status.ok()) << uri;
    EXPECT_THAT(opened.status.message(), StartsWith("创建Mongo客户端错误: ")) << uri;
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_FALSE(opened.cleanup) << "nothing was opened";
  }
}

TEST(NewMongoDBTest, CredentialsNeverAppearInErrors) {
  int port = testsupport::FreePort();
  struct Case {
    std::string uri;
  } cases[] = {
      {"mongodb://admin99:Pa55w0rd@127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=200"},
      {"mongodb://admin99:Pa55%40w0rd@127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=200"},
      {"mongodb://admin99:Pa55w0rd@127.0.0.1:" + std::to_string(port) +
       "/?authMechanism=NOPE&serverSelectionTimeoutMS=200"},
      {"mongodb://admin99:Pa55w0rd@127.0.0.1:" + std::to_string(port) + ",:/x"},
      {"mongodb://admin99:Pa55w0rd@"},
  };
  for (const auto& c : cases) {
    config::Mongo settings;
    settings.Addr = c.uri;
    Opened opened = NewMongoDB(settings);
    ASSERT_FALSE(opened.status.ok()) << c.uri;
    EXPECT_THAT(opened.status.message(), Not(HasSubstr("Pa55"))) << opened.status.message();
    EXPECT_THAT(opened.status.message(), Not(HasSubstr("admin99"))) << opened.status.message();
    if (opened.cleanup) opened.cleanup();
  }
}

TEST(NewMongoDBTest, CleanupClosesTheClient) {
  if (!MongoServer::Available()) GTEST_SKIP() << "ferretdb is not installed";
  auto server = MongoServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (std::uint16_t heartbeat : {0, 1}) {
    config::Mongo settings;
    settings.Addr = (*server)->uri();
    settings.HeartbeatInterval = heartbeat;  // 0 keeps the driver's default
    Opened opened = NewMongoDB(settings);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    ASSERT_TRUE(opened.client->Ping(Context::Background()).ok());
    opened.cleanup();
    Status st = opened.client->Ping(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrorKind::kClosed));
    std::vector<json::Value> docs;
    EXPECT_FALSE(FindPipeline(Context::Background(), CollectionOf(*opened.client, "d", "c"), docs,
                              json::Value::array())
                     .ok());
  }
}

}  // namespace
}  // namespace sms::mongodb
