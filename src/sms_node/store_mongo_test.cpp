// The SMS record store against a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/sms_node/store.h"
#include "tests/support/mongo_server.h"

namespace sms::sms_node {
namespace {

using ::testing::HasSubstr;
using testsupport::MongoServer;

// Parsing throws on malformed text, so a mistyped literal fails the test that uses it.
json::Value J(const char* text) { return json::Value::parse(text); }

// Shares one server and one client among all tests of the suite, since starting them is the costly
// part, and gives each test a database of its own. Tests therefore need no cleanup and can reuse
// ids such as "r1".
class SmsStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves both static pointers null when there is no server to start; SetUp then skips each
    // test before it touches them.
    if (!MongoServer::Available()) return;
    auto server = MongoServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes the server.
    server_ = std::move(*server).release();
    config::Mongo settings;
    settings.Addr = server_->uri();
    settings.PoolSize = 4;
    mongodb::Opened opened = mongodb::NewMongoDB(settings);
    ASSERT_TRUE(opened.status.ok()) << opened.status.message();
    // The shared pointer itself is kept on the heap so that the client is released in
    // TearDownTestSuite, while the server still exists, and not during static destruction.
    db_ = new std::shared_ptr<mongodb::Client>(opened.client);
  }
  static void TearDownTestSuite() {
    // The client is closed before the server it talks to is deleted. The null check covers a suite
    // that never opened a client.
    if (db_ != nullptr) (*db_)->Close().ok();
    delete db_;
    delete server_;
    db_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!MongoServer::Available()) GTEST_SKIP() << "ferretdb is not installed";
    static std::atomic<int> n{0};
    // The counter outlives the individual tests, so the first gets "project0", the next
    // "project1", and none sees another's records.
    database_ = "project" + std::to_string(n++);
    // Only DB is set. RedisDB and ZBClient stay null, so tests here can use only operations that
    // need the document store.
    sms_.DB = *db_;
  }

  // Inserts without conversion, so tests write stored keys ("_id") and can create records that the
  // API form would not, such as one with a numeric id. A failed assertion leaves only this helper,
  // not the calling test.
  void Seed(const std::string& table, const char* docs) {
    auto parsed = J(docs);
    auto r = sms_.SaveManyWithoutConvert(ctx_, database_, table, {parsed.begin(), parsed.end()});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Sorts by "_id" so that tests can address records by index. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the list is empty.
  std::vector<json::Value> Report() {
    auto r = sms_.FindPipeline(ctx_, database_, J(R"([{"$sort": {"_id": 1}}])"));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Items : std::vector<json::Value>{};
  }

  static MongoServer* server_;
  static std::shared_ptr<mongodb::Client>* db_;
  Context ctx_ = Context::Background();
  std::string database_;
  Sms sms_;
};
MongoServer* SmsStoreTest::server_ = nullptr;
std::shared_ptr<mongodb::Client>* SmsStoreTest::db_ = nullptr;

TEST_F(SmsStoreTest, CreateKeepsTheDocumentsOwnIdOrMakesOne) {
  ASSERT_TRUE(sms_.Create(ctx_, database_, J(R"({"id": "mine", "name": "a"})")).ok());
  ASSERT_TRUE(sms_.Create(ctx_, database_, J(R"({"_id": "stored", "name": "b"})")).ok());
  ASSERT_TRUE(sms_.Create(ctx_, database_, J(R"({"name": "c"})")).ok());
  auto all = Report();
  ASSERT_EQ(all.size(), 3u);
  // The generated id consists of hex digits, which sort before "mine" and "stored", so the record
  // created last comes first.
  EXPECT_EQ(all[0]["name"], "c");
  ASSERT_TRUE(all[0]["id"].is_string());
  // An ObjectID has 12 bytes, written as 24 hex digits.
  EXPECT_EQ(all[0]["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(all[1], J(R"({"id": "mine", "name": "a"})"));
  EXPECT_EQ(all[2], J(R"({"id": "stored", "name": "b"})"));

  // "mine" became the record's "_id", which MongoDB keeps unique, so a second insert must fail.
  Status dup = sms_.Create(ctx_, database_, J(R"({"id": "mine"})"));
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.message(), HasSubstr("duplicate key"));
}

TEST_F(SmsStoreTest, GetUpdateReplaceDelete) {
  ASSERT_TRUE(sms_.CreateAny(ctx_, database_, "other", J(R"({"id": "r1", "name": "a", "n": 1})")).ok());
  ASSERT_TRUE(sms_.CreateAny(ctx_, database_, "other", J(R"({"id": "r2", "name": "b", "n": 2})")).ok());

  auto got = sms_.GetAny(ctx_, database_, "other", "r1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, J(R"({"id": "r1", "name": "a", "n": 1})"));
  // Get looks in "report" only, so a record in another table must not be found.
  auto missing = sms_.Get(ctx_, database_, "r1");
  ASSERT_FALSE(missing.ok()) << "r1 lives in \"other\", not in \"report\"";
  EXPECT_EQ(missing.error().message(), mongodb::kNoDocumentsText);

  ASSERT_TRUE(sms_.UpdateAny(ctx_, database_, "other", "r1", J(R"({"n": 10})")).ok());
  EXPECT_EQ((*sms_.GetAny(ctx_, database_, "other", "r1"))["n"], 10);
  ASSERT_TRUE(sms_.UpdateAllAny(ctx_, database_, "other", J(R"({"flag": true})")).ok());
  // Reads r2 because the update before it named only r1; a flag on r2 shows that the whole table
  // was reached.
  EXPECT_EQ((*sms_.GetAny(ctx_, database_, "other", "r2"))["flag"], true);
  ASSERT_TRUE(sms_.ReplaceAny(ctx_, database_, "other", "r2", J(R"({"only": 1})")).ok());
  // The name, n and flag of r2 are gone while its id remains: a replace drops the fields that the
  // new document lacks, where an update keeps them.
  EXPECT_EQ(*sms_.GetAny(ctx_, database_, "other", "r2"), J(R"({"id": "r2", "only": 1})"));
  ASSERT_TRUE(sms_.DeleteAny(ctx_, database_, "other", "r2").ok());
  EXPECT_FALSE(sms_.GetAny(ctx_, database_, "other", "r2").ok());

  // The same on "report".
  ASSERT_TRUE(sms_.Create(ctx_, database_, J(R"({"id": "x", "k": 1})")).ok());
  ASSERT_TRUE(sms_.Update(ctx_, database_, "x", J(R"({"k": 2})")).ok());
  ASSERT_TRUE(sms_.Replace(ctx_, database_, "x", J(R"({"k": 3})")).ok());
  EXPECT_EQ(*sms_.Get(ctx_, database_, "x"), J(R"({"id": "x", "k": 3})"));
  ASSERT_TRUE(sms_.Delete(ctx_, database_, "x").ok());
  EXPECT_TRUE(Report().empty());
}

TEST_F(SmsStoreTest, ManyRecordOperations) {
  Seed("report", R"([{"_id": "1", "k": "a"}, {"_id": "2", "k": "a"}, {"_id": "3", "k": "b"}])");
  ASSERT_TRUE(
      sms_.UpdateMany(ctx_, database_, "report", J(R"({"k": "a"})"), J(R"({"$set": {"seen": 1}})")).ok());
  // Index 1 is record "2", the second match, so the update did not stop after the first. Index 2
  // is record "3", whose k is "b", and it must stay untouched.
  EXPECT_EQ(Report()[1]["seen"], 1);
  EXPECT_FALSE(Report()[2].contains("seen"));
  EXPECT_FALSE(sms_.UpdateMany(ctx_, database_, "report", J(R"({})"), J(R"({"seen": 2})")).ok())
      << "the update document must carry its own operators";
  // No record has k "c", so the upsert adds one and the table grows from 3 to 4.
  ASSERT_TRUE(sms_.UpdateManyWithOption(ctx_, database_, "report", J(R"({"k": "c"})"),
                                        J(R"({"$set": {"n": 1}})"), J(R"({"upsert": true})"))
                  .ok());
  EXPECT_EQ(Report().size(), 4u);
  // Removes records "1" and "2", leaving "3" and the upserted one.
  ASSERT_TRUE(sms_.DeleteMany(ctx_, database_, J(R"({"k": "a"})")).ok());
  EXPECT_EQ(Report().size(), 2u);

  auto count = sms_.FindCount(ctx_, mongodb::CollectionOf(**db_, database_, "report"),
                              J(R"([{"$match": {"k": "b"}}])"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

TEST_F(SmsStoreTest, SaveManyWithoutConvertKeepsKeysAsGiven) {
  // Has "id" beside "_id" and a nested "_id", so a key conversion at either level would change the
  // document.
  Seed("t", R"([{"_id": "a", "id": "field", "sub": {"_id": "s"}}])");
  std::vector<json::Value> raw;
  // Reads the stored keys back without conversion; going through Query or Get would turn "_id"
  // into "id" and hide what was written.
  ASSERT_TRUE(mongodb::AggregateRaw(ctx_, mongodb::CollectionOf(**db_, database_, "t"), json::Value::array(),
                                    false, raw)
                  .ok());
  EXPECT_EQ(raw, std::vector<json::Value>{J(R"({"_id": "a", "id": "field", "sub": {"_id": "s"}})")});
}

TEST_F(SmsStoreTest, QueriesRunTheTranslations) {
  Seed("report", R"([{"_id": "1", "name": "a", "department": {"_id": "d1"}},
                     {"_id": "2", "name": "b", "department": {"_id": "d1"}},
                     {"_id": "3", "name": "c", "department": {"_id": "d2"}}])");
  // The filter on departmentId matches records "1" and "2" through the nested department id. Count
  // is therefore 2, while the descending sort and the limit of 1 leave only record "2" in the
  // items.
  auto page = sms_.Query(ctx_, database_, J(R"({"filter": {"departmentId": "d1"}, "withCount": true,
                                                 "sort": {"id": -1}, "limit": 1})"));
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Count, 2);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0]["id"], "2");
  // The nested "_id" is converted too, not just the one at the top level.
  EXPECT_EQ(page->Items[0]["department"], J(R"({"id": "d1"})"));

  // Names "a" and "c" match two records, but withoutBody asks for the count alone, so the items
  // stay empty.
  auto counted = sms_.QueryLimitAny(ctx_, database_, "report", J(R"({"filter": {"name": {"$in": ["a", "c"]}},
                                                                      "withoutBody": true})"));
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted->Count, 2);
  EXPECT_TRUE(counted->Items.empty());

  auto bad = sms_.Query(ctx_, database_, J(R"({"filter": [1]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "filter格式不正确");
}

TEST_F(SmsStoreTest, FindPipelineHandlerReadsTypedRecords) {
  Seed("eventHandler", R"([{"_id": "h1", "handlerName": "notify", "event": "e1", "settings": {"a": 1},
                           "type": "sms"}])");
  // An empty pipeline has no stage to filter with, so it returns the single seeded record.
  auto handlers = sms_.FindPipelineHandler(ctx_, database_, "eventHandler", json::Value::array());
  ASSERT_TRUE(handlers.ok()) << handlers.error().message();
  ASSERT_EQ(handlers->size(), 1u);
  const auto& h = handlers->front();
  EXPECT_EQ(h.ID, "h1");
  EXPECT_EQ(h.HandlerName, "notify");
  // Event is a JSON value, so the text "e1" compares as it is and Settings can hold an object.
  EXPECT_EQ(h.Event, "e1");
  EXPECT_EQ(h.Settings, J(R"({"a": 1})"));
  EXPECT_EQ(h.Type, "sms");
}

TEST_F(SmsStoreTest, CheckNameAndCheckID) {
  // The second record has a number as its id in order to reach the error for an id that is not
  // text.
  Seed("report", R"([{"_id": "r1", "name": "taken"}, {"_id": 5, "name": "numeric"}])");
  // Each case runs one check, chosen by by_name, with `id` as the record being saved. For {"$ne":
  // null} success is the proof: run as an operator it would match both seeded records and report
  // the name as taken, but compared as a value it matches none.
  struct Case {
    const char* what;
    bool by_name;
    const char* doc;
    const char* id;
    const char* error;  // empty: succeeds
  } cases[] = {
      {"new record, name taken", true, R"({"name": "taken"})", "", "名称taken已被占用"},
      {"the record that carries the name", true, R"({"name": "taken"})", "r1", ""},
      {"another record with that name", true, R"({"name": "taken"})", "r2", "短信名称taken已被占用"},
      {"free name", true, R"({"name": "free"})", "", ""},
      {"no name", true, R"({"other": 1})", "", ""},
      {"found record without a text id", true, R"({"name": "numeric"})", "r9",
       "查询到相关短信.id格式类型不正确"},
      {"an operator as name is a value", true, R"({"name": {"$ne": null}})", "", ""},
      {"new record, id taken", false, R"({"id": "r1"})", "", "编号r1已被占用"},
      {"the record itself", false, R"({"id": "r1"})", "r1", ""},
      {"another record's id", false, R"({"id": "r1"})", "r2", "编号r1已被占用"},
      {"free id", false, R"({"id": "r3"})", "", ""},
      {"no id", false, R"({"name": "taken"})", "", ""},
  };
  for (const auto& c : cases) {
    Status st = c.by_name ? sms_.CheckName(ctx_, database_, J(c.doc), c.id)
                          : sms_.CheckID(ctx_, database_, J(c.doc), c.id);
    // An empty expected text means success, so the first character decides which branch is
    // checked.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      EXPECT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.message(), c.error) << c.what;
    }
  }
}

TEST_F(SmsStoreTest, ServerSideCodeInAQueryIsRefused) {
  Seed("report", R"([{"_id": "1", "name": "a"}])");
  // Puts the refused operators at the top of the filter, nested inside $expr, in groupFields and
  // in project, so each of these places must be searched.
  const char* queries[] = {
      R"({"filter": {"$where": "sleep(100) || true"}})",
      R"({"filter": {"$expr": {"$function": {"body": "function() { return true; }", "args": [], "lang": "js"}}}})",
      R"({"filter": {}, "groupFields": {"x": {"$accumulator": {}}}})",
      R"({"project": {"x": {"$function": {}}}})",
  };
  for (const char* q : queries) {
    auto r = sms_.Query(ctx_, database_, J(q));
    ASSERT_FALSE(r.ok()) << q;
    // Only the shared start of the message is compared, as the operator named after it differs
    // between queries.
    EXPECT_THAT(r.error().message(), HasSubstr("查询中不允许使用运算符")) << q;
  }
  // An operator in operator position is refused; a document that merely holds
  // one as the compared value is a value like any other.
  Status st = sms_.CheckName(ctx_, database_, J(R"({"name": {"$where": "true"}})"), "");
  // CheckName wraps the name in "$eq", so the $where object becomes an operand; no record has such
  // a name and the check passes.
  EXPECT_TRUE(st.ok()) << st.message();
  auto operand = sms_.Query(ctx_, database_, J(R"({"filter": {"name": {"$eq": {"$where": "x"}}}})"));
  ASSERT_TRUE(operand.ok()) << operand.error().message();
  EXPECT_TRUE(operand->Items.empty());
  // The same object without "$eq" puts $where where an operator is expected, so it is refused.
  auto in_place = sms_.Query(ctx_, database_, J(R"({"filter": {"name": {"$where": "x"}}})"));
  ASSERT_FALSE(in_place.ok());
  EXPECT_EQ(in_place.error().message(), "查询中不允许使用运算符$where");
}

// Names and identifiers that are not UTF-8 end in a result, never in a throw.
TEST_F(SmsStoreTest, ChecksTakeBytesThatAreNotUtf8) {
  Seed("report", R"([{"_id": "r1", "name": "taken"}])");
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  const std::string bad = "n\xff\xfe";
  // Covers both checks with the bytes directly in a string and inside an object or array, because
  // Text handles a string and other JSON differently.
  const json::Value docs[] = {
      {{"name", bad}},
      {{"name", {{"nested", bad}}}},
      {{"id", bad}},
      {{"id", json::Value::array({bad})}},
  };
  for (const auto& doc : docs) {
    const bool by_name = doc.contains("name");
    // Declared outside the macro so that the result can still be examined after the call.
    Status st = Status();
    EXPECT_NO_THROW(st = by_name ? sms_.CheckName(ctx_, database_, doc, "")
                                 : sms_.CheckID(ctx_, database_, doc, ""));
    // No seeded record has these values, so both checks pass. The failure text dumps with
    // replacement because a plain dump would throw on these bytes.
    EXPECT_TRUE(st.ok()) << doc.dump(-1, ' ', false, json::Value::error_handler_t::replace) << ": "
                         << st.message();
  }
}

}  // namespace
}  // namespace sms::sms_node
