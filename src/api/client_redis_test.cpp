// The platform API client against a real HTTP server on loopback and a real
// redis-server holding the token hash.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "src/api/client.h"
#include "src/api/transport.h"
#include "src/api/url.h"
#include "tests/support/http_server.h"
#include "tests/support/redis_peer.h"

namespace sms::api {
namespace {

using std::chrono::milliseconds;
using testsupport::CannedReply;
using testsupport::HttpServer;
using testsupport::RecordedRequest;

// The clock value that clients built in these tests see until a test changes now_. Expiries are
// written as offsets from it, so a token can be made fresh or stale without waiting for real time
// to pass.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the text stored in one field of the token hash. The expiry is in whole seconds, the same
// unit as kNow, because the client compares the two.
std::string TokenJSON(const std::string& type, const std::string& token, std::int64_t expires_at) {
  return json::Value{{"tokenType", type}, {"accessToken", token}, {"expiresAt", expires_at}}.dump();
}

// The query string expected for an operation that carries a JSON query. The marshalled text is
// dereferenced unchecked, so the value has to be encodable; a NaN, for example, cannot be passed
// here.
std::string FormQuery(const json::Value& query) { return FormEncode({{"query", *json::Marshal(query)}}); }

// The two servers are shared by the whole suite because starting them is slow compared with a
// test, while the clock, the client and its token cache belong to one test. What a test leaves in
// the servers is reset by SetUp, not by the test itself.
class ApiClientTest : public ::testing::Test {
 protected:
  // A failed assertion returns from this function only and leaves the later pointer null, which
  // SetUp then checks. Ownership passes from the smart pointers to the raw static members, so
  // TearDownTestSuite has to delete them.
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    redis_peer_ = std::move(*peer).release();
    auto http = HttpServer::Start();
    ASSERT_TRUE(http.ok()) << http.error().message();
    http_ = std::move(*http).release();
  }

  // Stops the servers in the reverse order of their start. Deleting a null pointer does nothing,
  // so this also works after a start that failed halfway.
  static void TearDownTestSuite() {
    delete http_;
    delete redis_peer_;
  }

  // Brings both servers to a known state, then makes the client last. TokenFailuresSendNothing
  // also calls this by hand between its cases, so it has to stay repeatable within one test.
  void SetUp() override {
    // Ends the test before the pointers are used when the suite's servers did not start.
    ASSERT_NE(http_, nullptr);
    ASSERT_NE(redis_peer_, nullptr);
    http_->ClearRequests();
    // The default answer is an empty JSON object with 200. Setting it also displaces a handler or
    // a held reply that an earlier test installed.
    http_->SetReply({200, "application/json", "{}"});
    // Removing the whole key clears tokens of earlier tests and also a key left with another type,
    // which would make the HSET in PutToken fail.
    ASSERT_TRUE(Redis().Del(Context::Background(), {kTokenHash}).ok());
    PutToken("default", "Bearer", "tok-default", kNow + 3600);
    PutToken("p1", "Bearer", "tok-p1", kNow + 3600);
    // A new client starts with an empty token cache, so its first call for a project has to read
    // the hash written above.
    client_ = MakeClient({"", http_->host(), 0});
  }

  // The connection tests use to prepare the token hash. Writing through it does not tell the
  // client under test, so a token that client has cached stays in use until it counts as expired.
  static redisdb::Client& Redis() { return redis_peer_->client(); }

  // Builds a client on the shared Redis connection with the test's clock. The third value in
  // settings is the request limit in seconds, as the test with a limit of 1 shows.
  std::shared_ptr<Client> MakeClient(Settings settings, bool reuse = true) {
    Options options;
    options.reuse_connections = reuse;
    // The clock is read at each call, so a later change of now_ takes effect on a client that
    // already exists. The lambda holds the fixture's address, so such a client must not be used
    // after the test ends.
    options.unix_now = [this] { return now_.load(); };
    return NewClient(redis_peer_->shared_client(), settings, options);
  }

  // Adds or overwrites the token of one project. A failed assertion here returns from this helper
  // but does not end the calling test, which then goes on and fails at its own checks.
  static void PutToken(const std::string& project, const std::string& type, const std::string& token,
                       std::int64_t expires_at) {
    ASSERT_TRUE(Redis()
                    .HSet(Context::Background(), kTokenHash, {{project, TokenJSON(type, token, expires_at)}})
                    .ok());
  }

  // How many HGET commands the Redis server has run so far.
  static std::int64_t HGetCalls() {
    // The counter runs for the life of the Redis server, which the tests share. Callers therefore
    // read it before and after a step and compare the difference, never the number itself.
    auto info = redis_peer_->server().Cli({"INFO", "commandstats"});
    // The value -1 cannot be a real count, so a failed query shows up as an odd difference instead
    // of passing for no reads.
    if (!info.ok()) return -1;
    auto at = info->find("cmdstat_hget:calls=");
    // Redis leaves a command out of these statistics until it has run once, so a missing entry
    // means zero calls.
    if (at == std::string::npos) return 0;
    // The number is followed by a comma and further fields, and stoll stops at the first character
    // that is not a digit: "cmdstat_hget:calls=7,usec=40" gives 7.
    return std::stoll(info->substr(at + std::string("cmdstat_hget:calls=").size()));
  }

  // Takes the path without its leading slash, which is added here: "core/user" is requested as
  // /core/user.
  static std::string Url(const std::string& path) { return "http://" + http_->host() + "/" + path; }

  // For tests where exactly one request should have arrived since the last ClearRequests; a loop
  // has to clear before each round. The size check does not stop the test, so an empty record is
  // returned when nothing arrived rather than calling back() on an empty vector.
  static RecordedRequest OnlyRequest() {
    auto requests = http_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  // Raw pointers because gtest sets up the suite in static functions, before a fixture object
  // exists. They are owned here from SetUpTestSuite to TearDownTestSuite.
  inline static testsupport::RedisPeer* redis_peer_ = nullptr;
  inline static HttpServer* http_ = nullptr;

  // Atomic because client calls may run on several threads at once, as in the concurrency test,
  // and each may read the clock. Declared before client_, so it is destroyed after the fixture
  // releases that client.
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

// ---- headers -------------------------------------------------------------

TEST_F(ApiClientTest, MissingProjectBecomesDefaultAndUsesItsToken) {
  Headers headers;
  json::Value result;
  ASSERT_TRUE(client_->Get(ctx_, Url("core/user"), headers, result).ok());
  // The map is both input and output: the client writes its defaults and the token into it. The
  // checks on the map and on the recorded request are therefore separate, as one could be right
  // while the other is not.
  EXPECT_EQ(headers.at(kProjectHeader), "default");
  EXPECT_EQ(headers.at("Authorization"), "Bearer tok-default");
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_EQ(headers.at("Request-Type"), "service");
  RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.Header("x-request-project"), "default");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(req.Header("Request-Type"), "service");
  // The caller gave no Accept header; the client derives it from the JSON content type.
  EXPECT_EQ(req.Header("Accept"), "application/json");
}

// A content type given by the caller is kept, and Accept follows it when it is a JSON type but is
// left out for plain text. Authorization is the exception: whatever the caller put there gives way
// to the project's token.
TEST_F(ApiClientTest, CallerHeadersWinButAuthorizationIsReplaced) {
  struct Case {
    std::string content_type;
    std::string want_accept;  // "" : no Accept header
  } cases[] = {
      {"text/plain", ""},
      {"application/vnd.api+json", "application/vnd.api+json"},
  };
  for (const auto& c : cases) {
    http_->ClearRequests();
    Headers headers = {
        {kProjectHeader, "p1"}, {"Content-Type", c.content_type}, {"Authorization", "Basic mine"}};
    json::Value result;
    // Data that is a JSON string is sent as its bare text, without quotes, which the body check
    // below relies on.
    ASSERT_TRUE(client_->Post(ctx_, Url("core/user"), headers, "raw text", result).ok());
    EXPECT_EQ(headers.at("Content-Type"), c.content_type);
    EXPECT_EQ(headers.at("Authorization"), "Bearer tok-p1");
    RecordedRequest req = OnlyRequest();
    // Comparing the full list of values catches a header sent twice, which looking up a single
    // value would miss.
    EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{c.content_type});
    EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer tok-p1"});
    // Looking up an absent header yields an empty string, so presence is checked separately from
    // the value.
    EXPECT_EQ(req.HasHeader("Accept"), !c.want_accept.empty());
    EXPECT_EQ(req.Header("Accept"), c.want_accept);
    EXPECT_EQ(req.body, "raw text");
  }
}

// A caller's header in any spelling replaces the default of that name rather
// than adding a second header.
TEST_F(ApiClientTest, HeaderNamesMatchWithoutRegardToCase) {
  // Each row spells the two names differently from the client's own defaults in at least one place
  // or matches them exactly, so the lookup is exercised both ways.
  struct Case {
    std::string project_name, type_name;
  } cases[] = {
      {"X-Request-Project", "content-type"},
      {"X-REQUEST-PROJECT", "CONTENT-TYPE"},
      {"x-request-project", "Content-Type"},
  };
  for (const auto& c : cases) {
    http_->ClearRequests();
    // The project header must also be recognised in the caller's spelling when the token is
    // chosen. If it were missed, the request would carry the token of "default" instead of tok-p1.
    Headers headers = {{c.project_name, "p1"}, {c.type_name, "text/plain"}};
    json::Value result;
    ASSERT_TRUE(client_->Post(ctx_, Url("core/user"), headers, "raw", result).ok()) << c.project_name;
    EXPECT_EQ(headers.size(), 4u) << c.project_name;  // the two given, Request-Type and Authorization
    RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.HeaderValues(kProjectHeader), std::vector<std::string>{"p1"}) << c.project_name;
    EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{"text/plain"}) << c.type_name;
    EXPECT_EQ(req.HeaderValues("Authorization"), std::vector<std::string>{"Bearer tok-p1"});
  }
}

// A line break inside a header value would end the header and start another one on the wire. The
// client has to refuse such a value as invalid before it connects.
TEST_F(ApiClientTest, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  std::string project = "p1\r\nX-Injected: 1";
  // The token is stored under the broken name itself, so the lookup succeeds and the refusal can
  // come only from the header check, not from a missing token.
  PutToken(project, "Bearer", "tok-x", kNow + 3600);
  Headers headers = {{kProjectHeader, project}};
  json::Value result;
  Status st = client_->Get(ctx_, Url("core/user"), headers, result);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(st.message(), "invalid header field value for \"x-request-project\"");
  EXPECT_EQ(http_->RequestCount(), 0u);
}

// ---- tokens --------------------------------------------------------------

TEST_F(ApiClientTest, CachedTokenIsUsedUntilFiveSecondsBeforeExpiry) {
  // The two rows sit on either side of the margin. A token with 5 seconds left is still taken from
  // the cache, while one with 4 seconds left is read again from Redis.
  struct Case {
    std::int64_t left;  // seconds before expiry at the second call
    std::string second_token;
  } cases[] = {{5, "old"}, {4, "new"}};
  for (const auto& c : cases) {
    // The cache lives in the client, so each row needs a new one; otherwise the token cached by
    // the first row could answer the second.
    auto client = MakeClient({"", http_->host(), 0});
    PutToken("p1", "Bearer", "old", kNow + c.left);
    Headers first = {{kProjectHeader, "p1"}};
    json::Value result;
    ASSERT_TRUE(client->Get(ctx_, Url("core/user"), first, result).ok());
    EXPECT_EQ(first.at("Authorization"), "Bearer old");
    // Replaces the token in Redis after the first call has cached the old one. The header of the
    // second call then tells which of the two places it came from.
    PutToken("p1", "Bearer", "new", kNow + 3600);
    // Taken after the first call, so the difference below counts the reads of the second call
    // alone.
    std::int64_t reads = HGetCalls();
    Headers second = {{kProjectHeader, "p1"}};
    ASSERT_TRUE(client->Get(ctx_, Url("core/user"), second, result).ok());
    EXPECT_EQ(second.at("Authorization"), "Bearer " + c.second_token) << "left " << c.left;
    // Checks the source as well as the token: a cached token must cost no HGET, and a refresh must
    // cost exactly one.
    EXPECT_EQ(HGetCalls() - reads, c.second_token == "new" ? 1 : 0);
  }
}

// Expiries at the ends of the 64-bit range: the freshness margin must not
// wrap an expiry long past into one far ahead.
TEST_F(ApiClientTest, ExpiriesAtTheLimitsAreJudgedWithoutOverflow) {
  // Taking a 5 second margin off the lowest 64-bit value would wrap round to the highest value
  // less 4, which looks fresh and would give one read instead of two. The upper row uses 2^63 -
  // 1024, the largest whole number below 2^63 that a double can hold; the true maximum would round
  // up to 2^63 and fall outside the range.
  struct Case {
    std::string name;
    std::int64_t expires_at;
    std::int64_t now;
    int reads;  // Redis reads for two calls
  } cases[] = {
      {"lowest expiry", std::numeric_limits<std::int64_t>::min(), kNow, 2},
      {"lowest expiry, lowest now", std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min(), 2},
      {"highest expiry a JSON number holds", std::numeric_limits<std::int64_t>::max() - 1023, kNow, 1},
  };
  for (const auto& c : cases) {
    PutToken("p1", "Bearer", "tok-edge", c.expires_at);
    auto client = MakeClient({"", http_->host(), 0});
    // Set before the first call, since the client reads the clock when it judges a token and not
    // when it is built.
    now_ = c.now;
    std::int64_t before = HGetCalls();
    // Two calls tell the outcomes apart: one read means the first call's token was kept as fresh,
    // two reads mean it was judged expired both times.
    for (int i = 0; i < 2; ++i) {
      Headers headers = {{kProjectHeader, "p1"}};
      json::Value result;
      ASSERT_TRUE(client->Get(ctx_, Url("core/user"), headers, result).ok()) << c.name;
      EXPECT_EQ(headers.at("Authorization"), "Bearer tok-edge") << c.name;
    }
    EXPECT_EQ(HGetCalls() - before, c.reads) << c.name;
  }
}

// Expiry decides whether a cached token may be reused, not whether a token just read from Redis
// may be sent. A stale token is therefore still used, but its cached copy never counts as fresh,
// so three calls make three reads and three requests.
TEST_F(ApiClientTest, ExpiredTokenFromRedisIsUsedAndReadAgainEveryTime) {
  PutToken("p1", "Bearer", "stale", kNow - 100);
  std::int64_t reads = HGetCalls();
  for (int i = 0; i < 3; ++i) {
    Headers headers = {{kProjectHeader, "p1"}};
    json::Value result;
    ASSERT_TRUE(client_->Get(ctx_, Url("core/user"), headers, result).ok());
    EXPECT_EQ(headers.at("Authorization"), "Bearer stale");
  }
  EXPECT_EQ(HGetCalls() - reads, 3);
  EXPECT_EQ(http_->RequestCount(), 3u);
}

// When no usable token is found, the call must end before anything is sent, and it must leave both
// the result and the Authorization header alone. The rows cover an absent field, text that does
// not parse, a field of the wrong type and a key that is no hash.
TEST_F(ApiClientTest, TokenFailuresSendNothing) {
  struct Case {
    std::string name;
    // Runs after SetUp has rebuilt the hash, so it only has to add what makes this row fail. No
    // project named p9 exists unless it is stored here.
    std::function<void()> prepare;
    std::string want_prefix;
    ErrorKind want_kind;
  } cases[] = {
      {"missing", [] {}, "redis: nil", ErrorKind::kNil},
      {"not JSON",
       [] {
         ASSERT_TRUE(Redis().HSet(Context::Background(), kTokenHash, {{"p9", "{oops"}}).ok());
       },
       "token解析错误: ", ErrorKind::kOther},
      {"cut off inside the token",
       [] {
         // The text breaks off in the middle of the token, so a parser that quotes its input in
         // the error would reveal part of it. The search for "eyJhbGci" below guards against that.
         ASSERT_TRUE(Redis()
                         .HSet(Context::Background(), kTokenHash,
                               {{"p9", R"({"tokenType":"Bearer","accessToken":"eyJhbGciOiJIUzI1NiJ9.Zk3q)"}})
                         .ok());
       },
       "token解析错误: ", ErrorKind::kOther},
      {"wrong field type",
       [] {
         // This is well-formed JSON, but the expiry is a string where a number is needed, so
         // decoding into the token's fields fails instead of parsing.
         ASSERT_TRUE(
             Redis().HSet(Context::Background(), kTokenHash, {{"p9", R"({"expiresAt":"soon"})"}}).ok());
       },
       "token解析错误: ", ErrorKind::kOther},
      {"not a hash",
       [] {
         // Puts a plain string where the hash belongs. Redis answers HGET on it with a WRONGTYPE
         // error, which has to reach the caller as a reply error and not as a missing token.
         ASSERT_TRUE(Redis().Del(Context::Background(), {kTokenHash}).ok());
         ASSERT_TRUE(Redis().Set(Context::Background(), kTokenHash, "x", milliseconds(0)).ok());
       },
       "token查询错误: WRONGTYPE", ErrorKind::kReply},
  };
  for (const auto& c : cases) {
    // Called by hand because the rows spoil the shared hash, and the last one replaces it with a
    // string. It also gives each row a client that has nothing cached.
    SetUp();
    c.prepare();
    Headers headers = {{kProjectHeader, "p9"}};
    // A marker value: if the call wrote to the result despite failing, the comparison below would
    // no longer hold.
    json::Value result = "untouched";
    Status st = client_->Get(ctx_, Url("core/user"), headers, result);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.message().starts_with(c.want_prefix)) << c.name << ": " << st.message();
    EXPECT_EQ(st.message().find("eyJhbGci"), std::string::npos) << c.name << ": " << st.message();
    // A missing token must give this text and nothing more, which the prefix check alone would not
    // notice.
    if (c.want_prefix == "redis: nil") {
      EXPECT_EQ(st.message(), "redis: nil");
    }
    EXPECT_EQ(st.error().kind(), c.want_kind) << c.name;
    EXPECT_EQ(result, "untouched");
    EXPECT_FALSE(headers.contains("Authorization"));
    EXPECT_EQ(http_->RequestCount(), 0u) << c.name;
  }
}

// ---- replies -------------------------------------------------------------

TEST_F(ApiClientTest, RepliesDecideResultAndError) {
  // Success and decoding are decided separately. A 206 with JSON fills the result and still
  // returns an error, and a JSON body with 404 is reported as the message but not decoded. Error
  // messages are the body with outer blanks removed, so an empty 500 gives an empty message and
  // only ok() shows the failure.
  struct Case {
    std::string name;
    CannedReply reply;
    bool want_ok;
    std::string want_message;
    json::Value want_result;
  } cases[] = {
      {"200 JSON", {200, "application/json", R"({"a":1})"}, true, "", {{"a", 1.0}}},
      {"204", {204, "application/json", ""}, true, "", "untouched"},
      {"206 JSON", {206, "application/json", " {\"a\":2} "}, false, "{\"a\":2}", {{"a", 2.0}}},
      {"201 text", {201, "text/plain", "created"}, true, "", "untouched"},
      {"404 blanks", {404, "text/plain", "  not found \n"}, false, "not found", "untouched"},
      {"500 empty", {500, "", ""}, false, "", "untouched"},
      {"404 JSON", {404, "application/json", R"({"e":1})"}, false, R"({"e":1})", "untouched"},
  };
  for (const auto& c : cases) {
    http_->SetReply(c.reply);
    Headers headers = {{kProjectHeader, "p1"}};
    // Starts from a marker so that rows expecting "untouched" can tell a result left alone from
    // one overwritten with null.
    json::Value result = "untouched";
    Status st = client_->Get(ctx_, Url("core/user"), headers, result);
    EXPECT_EQ(st.ok(), c.want_ok) << c.name;
    EXPECT_EQ(st.message(), c.want_message) << c.name;
    EXPECT_EQ(result, c.want_result) << c.name;
    if (st.ok()) continue;
    // A refusal carries the service's status as a value.
    EXPECT_EQ(st.error().reach(), Reach::kAnswered) << c.name;
    EXPECT_EQ(st.error().status(), c.reply.status) << c.name;
  }
}

// Each request sent counts once under its operation and status class, with
// its time; one never sent (no token) counts nothing.
TEST_F(ApiClientTest, RequestsAreCountedByOperationAndStatusClass) {
  // A registry of its own makes the counts start at zero, so exact totals can be checked whatever
  // other tests have sent.
  auto registry = std::make_shared<metrics::Registry>();
  auto figures = RegisterClientMetrics(registry);
  ASSERT_TRUE(figures.ok()) << figures.error().message();
  Options options;
  options.unix_now = [this] { return now_.load(); };
  // Both clients below share the same figures, so their requests add up in one set of series.
  options.metrics = *figures;
  auto client = NewClient(redis_peer_->shared_client(), {"", http_->host(), 0}, options);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails. Such
  // a request still counts, under the status "error" instead of a status class.
  auto unreachable = NewClient(redis_peer_->shared_client(), {"", "127.0.0.1:1", 0}, options);
  // The rows run in order against the same registry, so each one checks its own count together
  // with those of the rows before it.
  struct Case {
    const char* name;
    int status;  // of the canned reply
    std::function<void(Headers&)> call;
    const char* series;  // nullptr: nothing counted
  };
  // The lambdas capture this by reference, so it has to be declared before the table and outlive
  // it.
  json::Value result;
  const Case cases[] = {
      {"a query answered 200", 200,
       [&](Headers& h) { (void)client->FindUserQuery(ctx_, h, json::Value::object(), result); },
       R"(sms_api_requests_total{operation="FindUserQuery",status="2xx"})"},
      {"a query answered 503", 503,
       [&](Headers& h) { (void)client->FindUserQuery(ctx_, h, json::Value::object(), result); },
       R"(sms_api_requests_total{operation="FindUserQuery",status="5xx"})"},
      {"a record answered 404", 404, [&](Headers& h) { (void)client->FindUserById(ctx_, h, "u1", result); },
       R"(sms_api_requests_total{operation="FindUserById",status="4xx"})"},
      {"a request by URL", 201,
       [&](Headers& h) {
         (void)client->Post(ctx_, Url("x"), h, {{"a", 1}}, result);
       },
       R"(sms_api_requests_total{operation="POST",status="2xx"})"},
      {"a driver's configuration answered 302", 302,
       [&](Headers& h) { (void)client->DriverConfig(ctx_, h, "d", "s"); },
       R"(sms_api_requests_total{operation="DriverConfig",status="3xx"})"},
      {"a server that is not there", 200,
       [&](Headers& h) { (void)unreachable->FindUserQuery(ctx_, h, json::Value::object(), result); },
       R"(sms_api_requests_total{operation="FindUserQuery",status="error"})"},
      {"no token: nothing sent", 200,
       [&](Headers& h) {
         // Overrides the project p1 that the loop sets. This project has no token, so the call
         // fails at the lookup and must leave the counters as they were.
         h[kProjectHeader] = "p-without-token";
         (void)client->FindUserQuery(ctx_, h, json::Value::object(), result);
       },
       nullptr},
  };
  // Counts expected so far for each series. It grows from row to row, so a later request that
  // disturbed an earlier series would be noticed.
  std::map<std::string, double> expected;
  double sent = 0;
  for (const Case& c : cases) {
    http_->SetReply({c.status, "application/json", "{}"});
    Headers headers = {{kProjectHeader, "p1"}};
    c.call(headers);
    // The comma joins both increments under the one condition, so a row without a series changes
    // neither.
    if (c.series) ++expected[c.series], ++sent;
    const std::string text = registry->Render();
    double total = 0, timed = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // The sample's value stands after the last blank of its line; searching from the end keeps
      // blanks inside label values from mattering.
      auto value = [&line] { return std::stod(line.substr(line.rfind(' ') + 1)); };
      // Adds up all series of the metric. A request counted under an unexpected label raises the
      // total above what was sent, even though the expected series is present. The opening brace
      // in the prefix passes over the lines that describe the metric.
      if (line.starts_with("sms_api_requests_total{")) total += value();
      if (line.starts_with("sms_api_request_duration_seconds_count{")) timed += value();
    }
    EXPECT_EQ(total, sent) << c.name;
    EXPECT_EQ(timed, sent) << c.name;
    // The line break at the end of the searched text matters: without it a count of 1 would also
    // match 10 or 12.
    for (const auto& [series, count] : expected)
      EXPECT_NE(text.find(series + " " + std::to_string(static_cast<int>(count)) + "\n"), std::string::npos)
          << c.name << ": " << series << "\n"
          << text;
  }
}

// Replies are read up to 64 MiB; one byte more ends the exchange.
TEST_F(ApiClientTest, RepliesBeyondTheBoundAreRefused) {
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  // Exactly at the bound, which must still be accepted in full. Together with the reply one byte
  // longer below, this pins down the comparison.
  http_->SetReply({200, "text/plain", std::string(kMaxReplyBytes, 'x')});
  auto whole = client_->GetResp(ctx_, Url("core/user"), headers, result);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->body.size(), kMaxReplyBytes);

  http_->SetReply({200, "text/plain", std::string(kMaxReplyBytes + 1, 'x')});
  auto over = client_->GetResp(ctx_, Url("core/user"), headers, result);
  ASSERT_FALSE(over.ok());
  // The message names the method and the URL ahead of the reason, the same form that the timeout
  // test expects.
  EXPECT_EQ(over.error().message(), "Get \"" + Url("core/user") + "\": reply larger than 64 MiB");
  EXPECT_EQ(over.error().kind(), ErrorKind::kReply);
}

// In the variants that return the reply, success means that an answer arrived, and its status is
// left for the caller to judge. A 500 is therefore ok here, although the plain call would report
// it as an error. The result is still filled by the usual rules, so it stays untouched.
TEST_F(ApiClientTest, RespVariantsReturnTheReplyWhateverItsStatus) {
  http_->SetReply(CannedReply(500, "application/json", R"({"bad":true})").WithHeader("X-Trace", "t1"));
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result = "untouched";
  auto reply = client_->PatchResp(ctx_, Url("core/user/1"), headers, json::Value{{"a", 1}}, result);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"bad":true})");
  // The server sent X-Trace, so finding it under another spelling shows that reply headers are
  // matched without regard to case.
  EXPECT_EQ(reply->Header("x-trace"), "t1");
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(OnlyRequest().method, "PATCH");

  // Without a token there is no exchange and so no reply to return, and this variant fails like
  // the plain one.
  Headers none = {{kProjectHeader, "nobody"}};
  auto failed = client_->GetResp(ctx_, Url("core/user"), none, result);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "redis: nil");
}

// The same reply succeeds or fails depending on the type the caller passes in. A vector accepts
// the list, whereas a map needs a JSON object and gives a decoding error although the status was
// 200.
TEST_F(ApiClientTest, DestinationTypeDecidesWhetherAListDecodes) {
  http_->SetReply({200, "application/json", R"([{"id":"u1","phone":"139"},{"id":"u2"}])"});
  Headers headers = {{kProjectHeader, "p1"}};
  std::vector<json::Value> users;
  ASSERT_TRUE(client_->FindUserQuery(ctx_, headers, json::Value::object(), users).ok());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["phone"], "139");

  std::map<std::string, json::Value> one;
  Headers again = {{kProjectHeader, "p1"}};
  Status st = client_->FindUserQuery(ctx_, again, json::Value::object(), one);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message(), "");

  // Text that is not JSON fails even for a destination that took the list before.
  http_->SetReply({200, "application/json", "{not json"});
  Headers third = {{kProjectHeader, "p1"}};
  EXPECT_FALSE(client_->FindUserQuery(ctx_, third, json::Value::object(), users).ok());
}

TEST_F(ApiClientTest, BodiesFollowTheKindOfData) {
  struct Case {
    std::string name;
    json::Value data;
    bool want_sent;
    std::string want_body;
  } cases[] = {
      {"object", {{"b", 1}, {"a", "<&>"}}, true, R"({"a":"\u003c\u0026\u003e","b":1})"},
      {"list", json::Value::array({1, 2}), true, "[1,2]"},
      {"text", "plain text", true, "plain text"},
      {"null", nullptr, true, ""},
      {"number", 42, false, ""},
      {"boolean", true, false, ""},
  };
  for (const auto& c : cases) {
    http_->ClearRequests();
    Headers headers = {{kProjectHeader, "p1"}};
    json::Value result;
    Status st = client_->Put(ctx_, Url("core/user/1"), headers, c.data, result);
    EXPECT_EQ(st.ok(), c.want_sent) << c.name << ": " << st.message();
    // Stops the test on a wrong count, so a refused value that was sent anyway is reported here
    // and not as a wrong body.
    ASSERT_EQ(http_->RequestCount(), c.want_sent ? 1u : 0u) << c.name;
    if (c.want_sent) {
      RecordedRequest req = OnlyRequest();
      EXPECT_EQ(req.method, "PUT");
      EXPECT_EQ(req.body, c.want_body) << c.name;
    }
  }
}

// ---- time limits ---------------------------------------------------------

TEST_F(ApiClientTest, AServerThatNeverAnswersEndsTheCallAfterTimeout) {
  // A limit of one second, short enough to wait for and long enough to tell from a call that
  // failed at once.
  auto client = MakeClient({"", http_->host(), 1});
  // The server takes the request but keeps back the reply until Release is called, so the client's
  // own limit is what has to end the call.
  http_->SetReply(CannedReply::Hold());
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  auto start = std::chrono::steady_clock::now();
  Status st = client->Get(ctx_, Url("core/user"), headers, result);
  auto took = std::chrono::steady_clock::now() - start;
  // Comes before the assertions, because a failed ASSERT returns at once and would leave the
  // request held in the server that later tests share.
  http_->Release();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout) << st.message();
  // The request had gone out when the limit struck, so the client cannot know whether the service
  // acted on it. A caller that wants to repeat the call has to allow for that.
  EXPECT_EQ(st.error().reach(), Reach::kMaybeSent);
  EXPECT_TRUE(st.message().starts_with("Get \"" + Url("core/user") + "\": ")) << st.message();
  // The error may be logged, so the token sent with the request must not appear in it.
  EXPECT_EQ(st.message().find("tok-p1"), std::string::npos);
  // The lower bound lies a little under one second to allow for timer rounding. The upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(ApiClientTest, RequestsKeepTheirOwnLimitButStopWhenCancelled) {
  // A caller's deadline does not cut a request short: the client's own limit
  // applies, so a slow service still answers a job that is late.
  http_->SetHandler([](const RecordedRequest&) {
    // The reply takes 600 ms and the caller's deadline is 100 ms, so a call that obeyed the
    // deadline could not succeed.
    std::this_thread::sleep_for(milliseconds(600));
    return CannedReply(200, "application/json", "{}");
  });
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  Status late = client_->Get(ctx_.WithTimeout(milliseconds(100)), Url("core/user"), headers, result);
  EXPECT_TRUE(late.ok()) << late.message();

  // An explicit cancellation ends the call, before sending or while waiting.
  http_->SetReply(CannedReply::Hold());
  // Cancelled before the call starts, which must stop it before a request is sent.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // Drops the record of the slow request above, so the count below covers the cancelled call
  // alone.
  http_->ClearRequests();
  Headers again = {{kProjectHeader, "p1"}};
  Status st2 = client_->Get(cancelled, Url("core/user"), again, result);
  EXPECT_EQ(st2.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(http_->RequestCount(), 0u);

  Context waiting = ctx_.WithCancel();
  // Cancels from a second thread while the main thread waits inside Get. The 200 ms give the
  // request time to reach the server first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    waiting.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Headers third = {{kProjectHeader, "p1"}};
  Status st3 = client_->Get(waiting, Url("core/user"), third, result);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: leaving the function with a thread still joinable ends the
  // program, and the thread refers to the local context.
  canceller.join();
  http_->Release();
  ASSERT_FALSE(st3.ok());
  EXPECT_EQ(st3.error().kind(), ErrorKind::kCanceled);
  // The reply is still held at this point, so a quick return with the cancelled kind shows that
  // Cancel woke the waiting call.
  EXPECT_LT(took, milliseconds(3000));
}

// ---- connections ---------------------------------------------------------

TEST_F(ApiClientTest, ConnectionsAreReusedUnlessTurnedOff) {
  // The server sees the client's source port. Calls over one kept connection show the same port,
  // while a new connection for each call normally gets another one.
  for (bool reuse : {true, false}) {
    auto client = MakeClient({"", http_->host(), 0}, reuse);
    http_->ClearRequests();
    for (int i = 0; i < 3; ++i) {
      Headers headers = {{kProjectHeader, "p1"}};
      json::Value result;
      ASSERT_TRUE(client->Get(ctx_, Url("core/user"), headers, result).ok());
    }
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    // True only when all three ports agree, so without reuse a single differing port is enough to
    // pass.
    bool same = requests[0].remote_port == requests[1].remote_port &&
                requests[1].remote_port == requests[2].remote_port;
    EXPECT_EQ(same, reuse) << "reuse " << reuse;
  }
}

// Several threads share one client while each uses its own project. Neither the token cache nor
// the kept connections may let one thread's token reach another's request.
TEST_F(ApiClientTest, ConcurrentCallsKeepTheirOwnProjects) {
  constexpr int kThreads = 4, kCalls = 25;
  // Each token contains its project's name, so any recorded request can be checked on its own,
  // whatever the order of arrival: project c2 must come with tok-c2.
  for (int t = 0; t < kThreads; ++t)
    PutToken("c" + std::to_string(t), "Bearer", "tok-c" + std::to_string(t), kNow + 3600);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before those
    // variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Headers headers = {{kProjectHeader, "c" + std::to_string(t)}};
        json::Value result;
        // Failures are counted in an atomic and checked after the join, so the threads themselves
        // make no assertions.
        if (!client_->Get(ctx_, Url("core/user"), headers, result).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto requests = http_->Requests();
  // With 4 threads of 25 calls each, 100 requests must arrive, so a lost or repeated one is
  // noticed.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kCalls));
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-" + req.Header("x-request-project"));
  }
}

// ---- URL rules through the operations ------------------------------------

TEST_F(ApiClientTest, UserQueryCarriesTheWritersJSONAsTheQueryParameter) {
  // The characters were chosen because two encodings apply in turn: the JSON writer escapes < and
  // &, then form encoding escapes the backslashes and turns blanks into plus signs.
  json::Value query = {{"filter", {{"name", "a<b & c"}}}, {"project", {{"id", 1}, {"phone", 1}}}};
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  ASSERT_TRUE(client_->FindUserQuery(ctx_, headers, query, result).ok());
  RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/core/user");
  EXPECT_EQ(req.query, FormQuery(query));
  // The comparison above builds its expected text with the project's own encoders. This one is
  // written out by hand, so a change in the encoders' output is noticed as well.
  EXPECT_NE(req.query.find("%5Cu003cb+%5Cu0026+c"), std::string::npos) << req.query;  // a\u003cb \u0026 c
}

// A NaN has no JSON form, so the query cannot be written. That must be found before the token is
// looked up, which the unchanged count of Redis reads and the missing Authorization header show.
TEST_F(ApiClientTest, AnUnencodableQueryFailsBeforeTheTokenLookup) {
  json::Value query = {{"x", std::nan("")}};
  std::int64_t reads = HGetCalls();
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  Status st = client_->FindUserQuery(ctx_, headers, query, result);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("json: unsupported value: ")) << st.message();
  // The same failure through the operation that returns a code: 400 stands for an error made
  // before sending, and the message is the one from the plain operation. No base token is stored
  // here, so the query is evidently encoded before that token is looked for.
  CodeStatus project = client_->FindProjectQuery(ctx_, headers, milliseconds(0), query, result);
  EXPECT_EQ(project.code, 400);
  EXPECT_EQ(project.status.message(), st.message());
  EXPECT_EQ(HGetCalls(), reads);
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_EQ(http_->RequestCount(), 0u);
}

TEST_F(ApiClientTest, IdentifiersFillExactlyOnePathSegment) {
  // A slash, question mark or hash in an identifier is escaped so that it cannot end the path
  // segment; "a/b" becomes a%2Fb. The names "." and ".." are refused instead, because URL rules
  // treat an escaped dot like a plain one and the segment could still be resolved away. An empty
  // identifier is sent and leaves a path ending in a slash.
  struct Case {
    std::string id;
    std::string want_path;  // "" : refused
  } cases[] = {
      {"a b", "/core/user/a%20b"},
      {"a/b", "/core/user/a%2Fb"},
      {"../setting", "/core/user/..%2Fsetting"},
      {"温度", "/core/user/%E6%B8%A9%E5%BA%A6"},
      {"", "/core/user/"},
      {"?x=1#f", "/core/user/%3Fx=1%23f"},
      {".", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    http_->ClearRequests();
    std::int64_t reads = HGetCalls();
    Headers headers = {{kProjectHeader, "p1"}};
    json::Value result;
    Status st = client_->FindUserById(ctx_, headers, c.id, result);
    // An empty expected path marks a refusal, which must come before both the token lookup and the
    // request.
    if (c.want_path.empty()) {
      ASSERT_FALSE(st.ok()) << c.id;
      EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
      EXPECT_EQ(st.message(), "无效的标识:\"" + c.id + "\"");
      EXPECT_EQ(http_->RequestCount(), 0u);
      EXPECT_EQ(HGetCalls(), reads);
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.id << ": " << st.message();
    EXPECT_EQ(OnlyRequest().path, c.want_path);
  }
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  // The same rule in other positions: a table name, the second part of a driver's path, and an
  // operation that reports the refusal as code 400.
  EXPECT_EQ(client_->DelExtById(ctx_, headers, "..", "1", result).error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(client_->DriverConfig(ctx_, headers, "d", ".").error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(client_->FindFlowTaskById(ctx_, headers, "..", result).code, 400);
}

// Every operation sends its method and path. Rows are written from the
// platform's endpoint list, apart from the client's own table.
TEST_F(ApiClientTest, EveryOperationSendsItsMethodAndPath) {
  // These values are fixed by the table of rows below, which contains id-1, tbl and the text of
  // the data written out, so they have to change together.
  const json::Value query = {{"filter", {{"a", 1}}}};
  const json::Value data = {{"k", "v"}};
  const std::string id = "id-1", table = "tbl";
  using Call = std::function<void(Client&, Headers&, json::Value&)>;
  // One callable for each operation, found by its name. They share one signature, so the loop at
  // the end can run operations with quite different parameters.
  std::map<std::string, Call> calls;
// The macros from here on make one lambda for each parameter list, named after the order of the
// arguments. The returned status is dropped on purpose, since this test judges the request the
// server recorded.
#define CALL_QUERY(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, query, r); }
#define CALL_ID(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, id, r); }
#define CALL_DATA(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, data, r); }
#define CALL_ID_DATA(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, id, data, r); }
// The shapes with an archive flag pass true, which the rows expect to see as archive=true.
#define CALL_ARCHIVE_QUERY(n) \
  [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, true, query, r); }
#define CALL_ID_ARCHIVE(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, id, true, r); }
#define CALL_DATA_ARCHIVE(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, data, true, r); }
#define CALL_ID_ARCHIVE_DATA(n) \
  [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, id, true, data, r); }
#define CALL_TABLE_QUERY(n) \
  [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, query, r); }
#define CALL_TABLE_DATA(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, data, r); }
#define CALL_TABLE_ID(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, id, r); }
#define CALL_TABLE_ID_DATA(n) \
  [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, id, data, r); }
#define CALL_TABLE_QUERY_DATA(n) \
  [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, query, data, r); }
#define CALL_TABLE_ANY(n) [&](Client& c, Headers& h, json::Value& r) { (void)c.n(ctx_, h, table, r); }
// Pastes the shape onto CALL_ to pick the matching macro, and uses the operation's name both as
// the map key and as the method to call. The method and path from the client's table are ignored
// here; using them as expected values would compare the table with itself.
#define ADD_CALL(shape, name, method, format) calls[#name] = CALL_##shape(name);
  SMS_API_OPERATIONS(ADD_CALL)
  // The data operations whose body is the query value.
  calls["PostLatest"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.PostLatest(ctx_, h, query, r); };
  // Assigning through the map's index replaces an entry the table may have made under this name,
  // so the count checked later does not change.
  calls["PostQuery"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.PostQuery(ctx_, h, query, r); };
  // Operations from here on are added by hand, among them those with parameters of their own, such
  // as the two names of DriverConfig or the time limit of FindProjectQuery.
  calls["FindFlowTaskById"] = [&](Client& c, Headers& h, json::Value& r) {
    (void)c.FindFlowTaskById(ctx_, h, id, r);
  };
  calls["DriverConfig"] = [&](Client& c, Headers& h, json::Value&) {
    (void)c.DriverConfig(ctx_, h, "drv", "svc");
  };
  calls["FindProjectQuery"] = [&](Client& c, Headers& h, json::Value& r) {
    (void)c.FindProjectQuery(ctx_, h, milliseconds(0), query, r);
  };
  // The operations named after HTTP methods take a full URL instead of building a path from a
  // format.
  const std::string raw = Url("raw/path");
  calls["Get"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.Get(ctx_, raw, h, r); };
  calls["GetResp"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.GetResp(ctx_, raw, h, r); };
  calls["Post"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.Post(ctx_, raw, h, data, r); };
  calls["PostResp"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.PostResp(ctx_, raw, h, data, r); };
  calls["Delete"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.Delete(ctx_, raw, h, r); };
  calls["DeleteResp"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.DeleteResp(ctx_, raw, h, r); };
  calls["Put"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.Put(ctx_, raw, h, data, r); };
  calls["PutResp"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.PutResp(ctx_, raw, h, data, r); };
  calls["Patch"] = [&](Client& c, Headers& h, json::Value& r) { (void)c.Patch(ctx_, raw, h, data, r); };
  calls["PatchResp"] = [&](Client& c, Headers& h, json::Value& r) {
    (void)c.PatchResp(ctx_, raw, h, data, r);
  };

  // URL parameters: "" none, "Q" query, "A" archive=true, "AQ" both.
  // Body: "" none, "D" data, "Q" the query value.
  struct Row {
    // The paths do not all follow one pattern. Updating or replacing a setting goes to the
    // collection without an identifier, a node is read under _id but deleted without it, and
    // "many" comes after the table in SaveManyExt but before it in UpdateManyExt and DelManyExt.
    std::string name, method, path, params, body;
  } rows[] = {
      {"FindEventQuery", "GET", "/event/event", "Q", ""},
      {"FindEventById", "GET", "/event/event/id-1", "", ""},
      {"SaveEvent", "POST", "/event/event", "", "D"},
      {"DelEventById", "DELETE", "/event/event/id-1", "", ""},
      {"UpdateEventById", "PATCH", "/event/event/id-1", "", "D"},
      {"ReplaceEventById", "PUT", "/event/event/id-1", "", "D"},
      {"FindHandlerQuery", "GET", "/event/eventHandler", "Q", ""},
      {"FindHandlerById", "GET", "/event/eventHandler/id-1", "", ""},
      {"SaveHandler", "POST", "/event/eventHandler", "", "D"},
      {"DelHandlerById", "DELETE", "/event/eventHandler/id-1", "", ""},
      {"UpdateHandlerById", "PATCH", "/event/eventHandler/id-1", "", "D"},
      {"ReplaceHandlerById", "PUT", "/event/eventHandler/id-1", "", "D"},
      {"FindModelQuery", "GET", "/core/model", "Q", ""},
      {"FindModelById", "GET", "/core/model/id-1", "", ""},
      {"SaveModel", "POST", "/core/model", "", "D"},
      {"DelModelById", "DELETE", "/core/model/id-1", "", ""},
      {"UpdateModelById", "PATCH", "/core/model/id-1", "", "D"},
      {"ReplaceModelById", "PUT", "/core/model/id-1", "", "D"},
      {"FindNodeQuery", "GET", "/core/node", "Q", ""},
      {"FindNodeById", "GET", "/core/node/_id/id-1", "", ""},
      {"FindTagsById", "GET", "/core/node/tag/id-1", "", ""},
      {"SaveNode", "POST", "/core/node", "", "D"},
      {"DelNodeById", "DELETE", "/core/node/id-1", "", ""},
      {"UpdateNodeById", "PATCH", "/core/node/id-1", "", "D"},
      {"ReplaceNodeById", "PUT", "/core/node/id-1", "", "D"},
      {"FindSettingQuery", "GET", "/core/setting", "Q", ""},
      {"FindSettingById", "GET", "/core/setting/id-1", "", ""},
      {"SaveSetting", "POST", "/core/setting", "", "D"},
      {"DelSettingById", "DELETE", "/core/setting/id-1", "", ""},
      {"UpdateSettingById", "PATCH", "/core/setting", "", "D"},
      {"ReplaceSettingById", "PUT", "/core/setting", "", "D"},
      {"FindTableQuery", "GET", "/ext/table", "Q", ""},
      {"FindTableById", "GET", "/ext/table/id-1", "", ""},
      {"SaveTable", "POST", "/ext/table", "", "D"},
      {"DelTableById", "DELETE", "/ext/table/id-1", "", ""},
      {"UpdateTableById", "PATCH", "/ext/table/id-1", "", "D"},
      {"ReplaceTableById", "PUT", "/ext/table/id-1", "", "D"},
      {"FindUserQuery", "GET", "/core/user", "Q", ""},
      {"FindUserById", "GET", "/core/user/id-1", "", ""},
      {"SaveUser", "POST", "/core/user", "", "D"},
      {"DelUserById", "DELETE", "/core/user/id-1", "", ""},
      {"UpdateUserById", "PATCH", "/core/user/id-1", "", "D"},
      {"ReplaceUserById", "PUT", "/core/user/id-1", "", "D"},
      {"FindWarnQuery", "GET", "/warning/warning", "AQ", ""},
      {"FindWarnById", "GET", "/warning/warning/id-1", "A", ""},
      {"SaveWarn", "POST", "/warning/warning", "A", "D"},
      {"DelWarnById", "DELETE", "/warning/warning/id-1", "A", ""},
      {"UpdateWarnById", "PATCH", "/warning/warning/id-1", "A", "D"},
      {"ReplaceWarnById", "PUT", "/warning/warning/id-1", "A", "D"},
      {"FindGatewayQuery", "GET", "/gateway/gateway", "Q", ""},
      {"FindGatewayById", "GET", "/gateway/gateway/id-1", "", ""},
      {"FindGatewayByType", "GET", "/gateway/gateway/type/id-1", "", ""},
      {"SaveGateway", "POST", "/gateway/gateway", "", "D"},
      {"DelGatewayById", "DELETE", "/gateway/gateway/id-1", "", ""},
      {"UpdateGatewayById", "PATCH", "/gateway/gateway/id-1", "", "D"},
      {"ReplaceGatewayById", "PUT", "/gateway/gateway/id-1", "", "D"},
      {"FindLogQuery", "GET", "/core/log", "Q", ""},
      {"FindLogById", "GET", "/core/log/id-1", "", ""},
      {"SaveLog", "POST", "/core/log", "", "D"},
      {"DelLogById", "DELETE", "/core/log/id-1", "", ""},
      {"UpdateLogById", "PATCH", "/core/log/id-1", "", "D"},
      {"ReplaceLogById", "PUT", "/core/log/id-1", "", "D"},
      {"FindFlowQuery", "GET", "/flow/flow", "Q", ""},
      {"FindFlowById", "GET", "/flow/flow/id-1", "", ""},
      {"SaveFlow", "POST", "/flow/flow", "", "D"},
      {"DelFlowById", "DELETE", "/flow/flow/id-1", "", ""},
      {"UpdateFlowById", "PATCH", "/flow/flow/id-1", "", "D"},
      {"ReplaceFlowById", "PUT", "/flow/flow/id-1", "", "D"},
      {"FindSystemVariableQuery", "GET", "/core/systemVariable", "Q", ""},
      {"FindSystemVariableById", "GET", "/core/systemVariable/id-1", "", ""},
      {"SaveSystemVariable", "POST", "/core/systemVariable", "", "D"},
      {"DelSystemVariableById", "DELETE", "/core/systemVariable/id-1", "", ""},
      {"UpdateSystemVariableById", "PATCH", "/core/systemVariable/id-1", "", "D"},
      {"ReplaceSystemVariableById", "PUT", "/core/systemVariable/id-1", "", "D"},
      {"FindDepartmentById", "GET", "/core/department/id-1", "", ""},
      {"FindFlowTaskQuery", "GET", "/flow/flowTask", "Q", ""},
      {"FindFlowTaskById", "GET", "/flow/flowTask/id-1", "", ""},
      {"SaveFlowTask", "POST", "/flow/flowTask", "", "D"},
      {"DelFlowTaskById", "DELETE", "/flow/flowTask/id-1", "", ""},
      {"UpdateFlowTaskById", "PATCH", "/flow/flowTask/id-1", "", "D"},
      {"ReplaceFlowTaskById", "PUT", "/flow/flowTask/id-1", "", "D"},
      {"GetLatest", "GET", "/core/data/latest", "Q", ""},
      {"PostLatest", "POST", "/core/data/latest", "", "Q"},
      {"GetQuery", "GET", "/core/data/query", "Q", ""},
      {"PostQuery", "POST", "/core/data/query", "", "Q"},
      {"ChangeCommand", "POST", "/driver/driver/id-1/command", "", "D"},
      {"BatchCommand", "POST", "/driver/driver/batchRun", "", "D"},
      {"DriverConfig", "GET", "/driver/driver/drv/svc/config", "", ""},
      {"FindExtQuery", "GET", "/ext/ext/tbl", "Q", ""},
      {"SaveExt", "POST", "/ext/ext/tbl", "", "D"},
      {"SaveManyExt", "POST", "/ext/ext/tbl/many", "", "D"},
      {"FindExtById", "GET", "/ext/ext/tbl/id-1", "", ""},
      {"DelExtById", "DELETE", "/ext/ext/tbl/id-1", "", ""},
      {"DelExtAll", "DELETE", "/ext/ext/tbl", "", ""},
      {"UpdateExtById", "PATCH", "/ext/ext/tbl/id-1", "", "D"},
      {"UpdateManyExt", "PATCH", "/ext/ext/many/tbl", "Q", "D"},
      {"DelManyExt", "DELETE", "/ext/ext/many/tbl", "Q", ""},
      {"ReplaceExtById", "PUT", "/ext/ext/tbl/id-1", "", "D"},
      {"FindProjectQuery", "GET", "/spm/project", "Q", ""},
      {"Get", "GET", "/raw/path", "", ""},
      {"GetResp", "GET", "/raw/path", "", ""},
      {"Post", "POST", "/raw/path", "", "D"},
      {"PostResp", "POST", "/raw/path", "", "D"},
      {"Delete", "DELETE", "/raw/path", "", ""},
      {"DeleteResp", "DELETE", "/raw/path", "", ""},
      {"Put", "PUT", "/raw/path", "", "D"},
      {"PutResp", "PUT", "/raw/path", "", "D"},
      {"Patch", "PATCH", "/raw/path", "", "D"},
      {"PatchResp", "PATCH", "/raw/path", "", "D"},
  };
  // With FindToken, which sends nothing, these are the client's 110 operations.
  ASSERT_EQ(std::size(rows) + 1, 110u);
  // Equal sizes, together with the lookup of each row below, mean that an operation added to the
  // client's table without a row here makes the test fail.
  ASSERT_EQ(calls.size(), std::size(rows));
  // FindProjectQuery takes its token from this field instead of the caller's project. Without it
  // that operation would send nothing and its row would fail.
  PutToken(kBaseTokenField, "Bearer", "tok-base", kNow + 3600);
  const std::string query_param = FormQuery(query);
  // Translates the short codes of the rows into the exact query text; when both parameters are
  // present, archive comes first.
  const std::map<std::string, std::string> param_texts = {
      {"", ""}, {"Q", query_param}, {"A", "archive=true"}, {"AQ", "archive=true&" + query_param}};
  const std::map<std::string, std::string> body_texts = {
      {"", ""}, {"D", R"({"k":"v"})"}, {"Q", *json::Marshal(query)}};
  for (const auto& row : rows) {
    auto call = calls.find(row.name);
    // Stops on an unknown name, because the iterator is used right after this.
    ASSERT_NE(call, calls.end()) << row.name << " is not an operation of the client";
    http_->ClearRequests();
    Headers headers = {{kProjectHeader, "p1"}};
    json::Value result;
    call->second(*client_, headers, result);
    // Also checks that the operation sent exactly one request, so one that failed early or sent
    // twice is caught here.
    RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.method, row.method) << row.name;
    EXPECT_EQ(req.path, row.path) << row.name;
    EXPECT_EQ(req.query, param_texts.at(row.params)) << row.name;
    EXPECT_EQ(req.body, body_texts.at(row.body)) << row.name;
    std::string want_token = row.name == "FindProjectQuery" ? "Bearer tok-base" : "Bearer tok-p1";
    EXPECT_EQ(req.Header("Authorization"), want_token) << row.name;
  }
}

// A flag that is false must be sent as archive=false and not left out. The table above always
// passes true and could not show the difference.
TEST_F(ApiClientTest, WarningOperationsSendArchiveFirst) {
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  ASSERT_TRUE(client_->SaveWarn(ctx_, headers, json::Value{{"w", 1}}, false, result).ok());
  RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/warning/warning");
  EXPECT_EQ(req.query, "archive=false");
  EXPECT_EQ(req.body, R"({"w":1})");
}

// ---- operations with their own sequence ------------------------------------

TEST_F(ApiClientTest, FindFlowTaskByIdPairsStatusAndError) {
  // The code is the reply's status when there was a reply and 400 when the call failed before one.
  // Code and error have to be read together: 201 comes without an error, while 206 carries its own
  // code and an error with the body's text.
  struct Case {
    std::string name, project;
    CannedReply reply;
    int want_code;
    std::string want_message;
  } cases[] = {
      {"no token", "nobody", {200, "application/json", "{}"}, 400, "redis: nil"},
      {"404", "p1", {404, "text/plain", " gone \n"}, 404, "gone"},
      {"200", "p1", {200, "application/json", R"({"id":"t1"})"}, 200, ""},
      {"201", "p1", {201, "application/json", R"({"id":"t2"})"}, 201, ""},
      {"206", "p1", {206, "text/plain", "partial"}, 206, "partial"},
  };
  for (const auto& c : cases) {
    http_->SetReply(c.reply);
    Headers headers = {{kProjectHeader, c.project}};
    json::Value result;
    CodeStatus got = client_->FindFlowTaskById(ctx_, headers, "t1", result);
    EXPECT_EQ(got.code, c.want_code) << c.name;
    EXPECT_EQ(got.status.message(), c.want_message) << c.name;
  }
  // No server behind the address: a sending failure is 400 as well.
  auto nowhere = MakeClient({"", "127.0.0.1:" + std::to_string(testsupport::FreePort()), 2});
  Headers headers = {{kProjectHeader, "p1"}};
  json::Value result;
  // The address has a port that was free a moment ago, so the connection is refused. The code is
  // the same 400 as for a missing token, and only the error's kind tells the two apart.
  CodeStatus got = nowhere->FindFlowTaskById(ctx_, headers, "t1", result);
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.status.error().kind(), ErrorKind::kIO) << got.status.message();
}

TEST_F(ApiClientTest, DriverConfigReturnsTheRawBodyOnlyFor200) {
  // A 200 returns the body exactly as received, blanks included, and an empty body counts as
  // success. Any other status in the table, even 201, is an error whose message holds the status
  // and the trimmed body.
  struct Case {
    CannedReply reply;
    bool want_ok;
    std::string want;
  } cases[] = {
      {{200, "application/json", R"( {"raw": true} )"}, true, R"( {"raw": true} )"},
      {{200, "", ""}, true, ""},
      {{201, "application/json", " {\"a\":1}\n"}, false, "请求状态:201,响应:{\"a\":1}"},
      {{500, "text/plain", ""}, false, "请求状态:500,响应:"},
  };
  for (const auto& c : cases) {
    http_->SetReply(c.reply);
    // Here the caller's content type does not win as it does in other calls: the operation
    // overwrites it with JSON, in the map as well as in the request.
    Headers headers = {{kProjectHeader, "p1"}, {"Content-Type", "text/plain"}};
    auto got = client_->DriverConfig(ctx_, headers, "drv", "svc");
    ASSERT_EQ(got.ok(), c.want_ok);
    // The condition picks the value or the error to look at; the assertion above has already made
    // sure that the chosen one exists.
    EXPECT_EQ(c.want_ok ? *got : got.error().message(), c.want);
    EXPECT_EQ(headers.at("Content-Type"), "application/json");
  }
  // The log was not cleared between rows, so the last entry belongs to the last row.
  RecordedRequest req = http_->Requests().back();
  EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.Header("Request-Type"), "service");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
}

TEST_F(ApiClientTest, FindProjectQueryUsesTheBaseTokenAndOnlyTheCallersHeaders) {
  json::Value result = "untouched";
  Headers empty;
  // No base token is stored yet. The operation then reports 200 without an error although nothing
  // was sent, so that code alone does not show that the result was filled.
  CodeStatus none = client_->FindProjectQuery(ctx_, empty, milliseconds(0), json::Value::object(), result);
  EXPECT_EQ(none.code, 200);
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(http_->RequestCount(), 0u);
  EXPECT_TRUE(empty.empty());

  PutToken(kBaseTokenField, "Bearer", "tok-base", kNow + 3600);
  http_->SetReply({200, "application/json", R"([{"id":"p"}])"});
  // The map is empty again, so the only change from the call above is the stored base token, and
  // this time the request is sent.
  Headers headers;
  CodeStatus ok = client_->FindProjectQuery(ctx_, headers, milliseconds(0), json::Value::object(), result);
  EXPECT_EQ(ok.code, 200);
  EXPECT_TRUE(ok.status.ok()) << ok.status.message();
  EXPECT_EQ(result, json::Value::array({{{"id", "p"}}}));
  RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-base");
  // Unlike the other operations, this one adds no defaults, so a header the caller did not give
  // must not appear.
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("x-request-project"));
  EXPECT_FALSE(req.HasHeader("Request-Type"));
  // Comparing the whole map shows that the token is the one thing written back.
  EXPECT_EQ(headers, (Headers{{"Authorization", "Bearer tok-base"}}));

  // Only 200 with a body that decodes is a success here; 201 is an error with its own code, and a
  // 200 whose body cannot be decoded becomes 500.
  struct Case {
    CannedReply reply;
    int want_code;
    std::string want_message;
  } cases[] = {
      {{201, "text/plain", " made "}, 201, "made"},
      {{404, "text/plain", "no"}, 404, "no"},
      {{200, "application/json", "{bad"}, 500, ""},
  };
  for (const auto& c : cases) {
    http_->SetReply(c.reply);
    // No token is stored for the project "kept", so the call shows that the header is passed on
    // without being used to choose the token.
    Headers own = {{kProjectHeader, "kept"}};
    CodeStatus got = client_->FindProjectQuery(ctx_, own, milliseconds(0), json::Value::object(), result);
    EXPECT_EQ(got.code, c.want_code);
    EXPECT_FALSE(got.status.ok());
    // An empty text in the table means that the message is not compared, as the wording comes from
    // the JSON decoder.
    if (!c.want_message.empty()) {
      EXPECT_EQ(got.status.message(), c.want_message);
    }
    EXPECT_EQ(http_->Requests().back().Header("x-request-project"), "kept");
  }
}

TEST_F(ApiClientTest, FindProjectQueryTimeoutZeroWaitsForTheReply) {
  PutToken(kBaseTokenField, "Bearer", "tok-base", kNow + 3600);
  // The reply takes 300 ms, which lies above the 100 ms limit of the second call below, while the
  // first call sets no limit of its own.
  http_->SetHandler([](const RecordedRequest&) {
    std::this_thread::sleep_for(milliseconds(300));
    return CannedReply{200, "application/json", "[]"};
  });
  auto client = MakeClient({"", http_->host(), 0});
  json::Value result;
  Headers a, b;
  // Zero means that this argument sets no limit. Treated as a limit of zero milliseconds, it would
  // end the call at once.
  EXPECT_EQ(client->FindProjectQuery(ctx_, a, milliseconds(0), json::Value::object(), result).code, 200);
  CodeStatus limited = client->FindProjectQuery(ctx_, b, milliseconds(100), json::Value::object(), result);
  // Running out of time gives 500 here, whereas a query that cannot be encoded gives 400. The kind
  // of the error identifies the timeout, since an undecodable reply also gives 500.
  EXPECT_EQ(limited.code, 500);
  EXPECT_EQ(limited.status.error().kind(), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace sms::api
