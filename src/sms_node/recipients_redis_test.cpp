// Recipient resolution through the real platform API client: redis-server
// holds the project's access token, and an in-process HTTP server stands in
// for the core service.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "src/logger/logger.h"
#include "src/sms_node/recipients.h"
#include "tests/support/http_server.h"
#include "tests/support/redis_peer.h"

namespace sms::sms_node {
namespace {

using namespace std::chrono;
using testsupport::CannedReply;
using testsupport::HttpServer;

json::Value J(const char* text) { return json::Value::parse(text); }

// 04:00 UTC on 17 May 2021 is noon in the zone that SetUp sets, so "today" runs from 17 to 18 May
// there.
timex::Time FixedNow() { return time_point_cast<nanoseconds>(sys_days(year{2021} / 5 / 17) + 4h); }

// Keeps the (level, message) of every log line.
class MemorySink : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    // Lines are read as JSON, so this sink needs the json formatter chosen in SetUpTestSuite. A
    // line that does not parse is dropped and still reported as written.
    auto parsed = json::Parse(line);
    std::lock_guard lock(mu_);
    if (parsed.ok()) lines_.emplace_back((*parsed)["level"], (*parsed)["msg"]);
    return OkStatus();
  }
  bool Has(const std::string& level, const std::string& message) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_)
      if (l == level && m == message) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// The decoded value of the URL parameter "query" of a raw query text.
json::Value QueryParameter(const std::string& raw) {
  const std::string prefix = "query=";
  // The parameter must come first in the raw text. Otherwise the result is a plain text, which
  // cannot equal an expected object, and the failed comparison shows the raw query.
  if (!raw.starts_with(prefix)) return "missing: " + raw;
  std::string text;
  for (std::size_t i = prefix.size(); i < raw.size() && raw[i] != '&'; ++i) {
    if (raw[i] == '+') {
      text += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      // "%7B" becomes "{": the two digits are read as hexadecimal 7B, which is 123. Adding 2
      // leaves i on the second digit, and the loop then steps past it.
      text += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += raw[i];
    }
  }
  return json::Value::parse(text);
}

// Runs ResolveRecipients against one Redis, one HTTP server and one API client that the whole
// suite shares. SetUp resets the recorded requests, the reply and the kept log lines before each
// test, so no test sees another's traffic.
class RecipientsRedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    // A failed ASSERT leaves this function at once with client_ still null, and SetUp then fails
    // each test before the null pointers are used.
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    redis_peer_ = std::move(*peer).release();
    const std::string token = R"({"tokenType":"Bearer","accessToken":"tok-p1","expiresAt":4102444800})";
    // The token is stored with the project's name as the hash field, and requests for "p1" carry
    // it as "Bearer tok-p1".
    ASSERT_TRUE(redis_peer_->client().HSet(Context::Background(), api::kTokenHash, {{"p1", token}}).ok());
    auto http = HttpServer::Start();
    ASSERT_TRUE(http.ok()) << http.error().message();
    core_ = std::move(*http).release();
    client_ = new std::shared_ptr<api::Client>(
        api::NewClient(redis_peer_->shared_client(), {"http", core_->host(), 5}));
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
    logger::SetFormatter("json");
    // Debug lines must pass the level, because tests look for the raw reply and the
    // empty-selection message.
    logger::SetLevel(5);
  }

  static void TearDownTestSuite() {
    // The logger lets go of the test sink first, and the client is deleted before the servers it
    // talks to. Deleting a null pointer does nothing, so this also works after a failed start.
    logger::SetOutput(logger::StderrSink());
    delete client_;
    delete core_;
    delete redis_peer_;
  }

  void SetUp() override {
    ASSERT_NE(client_, nullptr);
    // In POSIX notation "CST-8" lies eight hours east of UTC; tzset makes the C library take up
    // the change.
    setenv("TZ", "CST-8", 1);
    tzset();
    core_->ClearRequests();
    core_->SetReply({200, "application/json", "[]"});
    sink_->Clear();
  }

  static Result<Recipients> Resolve(const SmsHandlerConfig& config) {
    return ResolveRecipients(Context::Background(), **client_, "p1", config, FixedNow);
  }

  static testsupport::RecordedRequest OnlyRequest() {
    auto requests = core_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list yields a blank request instead of calling
    // back() on nothing.
    return requests.empty() ? testsupport::RecordedRequest{} : requests.back();
  }

  static SmsHandlerConfig Config(const char* json_text) {
    SmsHandlerConfig config;
    auto value = json::Parse(json_text);
    EXPECT_TRUE(value.ok());
    EXPECT_TRUE(json::CopyByJson(&config, &*value).ok());
    return config;
  }

  inline static testsupport::RedisPeer* redis_peer_ = nullptr;
  inline static HttpServer* core_ = nullptr;
  inline static std::shared_ptr<api::Client>* client_ = nullptr;
  inline static std::shared_ptr<MemorySink> sink_;
};

// The "filter" member is an object, so "limit" is dropped, and "@#$or" arrives as "$or" with
// today's range. Of the four records, u2 has no phone and the one with p2 has no id, which leaves
// p1 and p3.
TEST_F(RecipientsRedisTest, RangeSelectionAsksTheCoreServiceAndWalksTheReply) {
  core_->SetReply(
      {200, "application/json",
       R"([{"id": "u1", "phone": "p1"}, {"id": "u2"}, {"phone": "p2"}, {"id": "u3", "phone": "p3"}])"});
  auto result = Resolve(Config(R"({"selectType": "范围筛选",
      "query": {"filter": {"@#$or": [{"createTime": "今天"}, {"name": "x"}]}, "limit": 10}})"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_TRUE(result->phones.has_value());
  EXPECT_EQ(*result->phones, "p1,p3");

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/core/user");
  EXPECT_EQ(request.Header("x-request-project"), "p1");
  EXPECT_EQ(request.Header("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(QueryParameter(request.query), J(R"({"filter": {"$or": [
      {"createTime": {"$gte": "2021-05-17T00:00:00+08:00", "$lt": "2021-05-18T00:00:00+08:00"}},
      {"name": "x"}]}, "project": {"id": 1, "phone": 1}})"));
  // The log shows the reply before PhoneText filters it, so the skipped records appear too.
  EXPECT_TRUE(sink_->Has("debug",
                         "userInfoListRaw:[map[id:u1 phone:p1] map[id:u2] map[phone:p2] "
                         "map[id:u3 phone:p3]]\n"));
}

struct QueryCase {
  const char* name;
  const char* config;
  const char* user_query;
};

TEST_F(RecipientsRedisTest, UserQueries) {
  const QueryCase cases[] = {
      {"record selection", R"({"users": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})",
       R"({"filter": {"_id": {"$in": ["a", "b", "a"]}}, "project": {"id": 1, "phone": 1}})"},
      {"record selection ignores the query",
       R"({"selectType": "", "users": [{"id": "a"}], "query": {"x": 1}})",
       R"({"filter": {"_id": {"$in": ["a"]}}, "project": {"id": 1, "phone": 1}})"},
      {"range selection without a query", R"({"selectType": "范围筛选"})",
       R"({"filter": null, "project": {"id": 1, "phone": 1}})"},
      {"range selection, whole query as filter", R"({"selectType": "范围筛选", "users": [{"id": "a"}],
          "query": {"createTime": "去年", "group": "g1"}})",
       R"({"filter": {"createTime": {"$gte": "2020-05-01T00:00:00+08:00", "$lt": "2021-05-01T00:00:00+08:00"},
           "group": "g1"}, "project": {"id": 1, "phone": 1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OnlyRequest expects exactly one recorded request, so those of the earlier case must go.
    core_->ClearRequests();
    auto result = Resolve(Config(c.config));
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The default reply "[]" gives a present but empty text, unlike the absent one when no users
    // are chosen.
    EXPECT_EQ(result->phones, std::optional<std::string>(""));
    EXPECT_EQ(QueryParameter(OnlyRequest().query), J(c.user_query));
  }
}

TEST_F(RecipientsRedisTest, NoUsersMeansNothingToSendAndNoQuery) {
  // The department plays no part in the choice: with users empty, the resolution ends before any
  // request.
  auto result = Resolve(Config(R"({"users": [], "department": [{"id": "d"}]})"));
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->phones.has_value());
  EXPECT_EQ(core_->RequestCount(), 0u);
  EXPECT_TRUE(sink_->Has("debug", "记录选择长度为0"));
}

TEST_F(RecipientsRedisTest, FailedUserQueriesAreLoggedAndReturned) {
  // The first case fails on the HTTP status, the second because the body is not a list, the third
  // because a list element is not an object.
  const std::pair<CannedReply, const char*> cases[] = {
      {{500, "text/plain", "core is down\n"}, "core is down"},
      {{200, "application/json", R"({"not": "a list"})"}, "json: cannot unmarshal object"},
      {{200, "application/json", R"(["not a record"])"}, "json: cannot unmarshal string"},
  };
  for (const auto& [reply, part] : cases) {
    SCOPED_TRACE(part);
    core_->SetReply(reply);
    sink_->Clear();
    auto result = Resolve(Config(R"({"users": [{"id": "a"}]})"));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(part), std::string::npos) << result.error().message();
    EXPECT_TRUE(sink_->Has("error", "查询用户列表失败:" + result.error().message()));
  }
}

TEST_F(RecipientsRedisTest, ProjectWithoutTokenFails) {
  auto result = ResolveRecipients(Context::Background(), **client_, "no-such-project",
                                  Config(R"({"users": [{"id": "a"}]})"), FixedNow);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "redis: nil");
  // The missing token stops the call before it reaches the core service.
  EXPECT_EQ(core_->RequestCount(), 0u);
  EXPECT_TRUE(sink_->Has("error", "查询用户列表失败:redis: nil"));
}

}  // namespace
}  // namespace sms::sms_node
