// Templating and the reference resolver against a loopback HTTP server that
// stands in for the platform and a real redis-server holding the token.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/api/client.h"
#include "src/api/url.h"
#include "src/flow/document.h"
#include "src/flow/extra.h"
#include "src/flow/template.h"
#include "src/logger/logger.h"
#include "src/redisdb/redisdb.h"
#include "tests/support/http_server.h"
#include "tests/support/redis_peer.h"

namespace sms::flow {
namespace {

using json::Value;
using testsupport::CannedReply;
using testsupport::RecordedRequest;

// The result must fit 32 characters with its terminator; strftime returns 0 for a longer one,
// which would give an empty string.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// The platform's records, by request path.
CannedReply Platform(const RecordedRequest& request) {
  // The filter arrives as form-encoded JSON, so the uid is looked for as a substring: its plain
  // letters pass through the encoding unchanged.
  if (request.path == "/core/systemVariable") {
    if (request.query.find("boom") != std::string::npos) return {500, "text/plain", "variable store down"};
    if (request.query.find("abc") != std::string::npos) {
      return {200, "application/json", R"([{"uid":"abc","type":"string","value":"V"}])"};
    }
    if (request.query.find("num") != std::string::npos) {
      return {200, "application/json", R"([{"uid":"num","type":"number","value":12.5}])"};
    }
    // A record without a value: the resolver is expected to succeed with an empty text form, not
    // to report a missing variable.
    if (request.query.find("nov") != std::string::npos)
      return {200, "application/json", R"([{"uid":"nov"}])"};
    // An unknown uid gets a successful, empty list, so the "未找到" message has to come from the
    // resolver and not from an HTTP status.
    return {200, "application/json", "[]"};
  }
  // The record's uid differs from the id in the path, so a test can tell which of the two was
  // returned.
  if (request.path == "/core/user/u1") {
    return {200, "application/json", R"({"uid":"user-uid","name":"Alice","tags":["a","b"]})"};
  }
  // This uid must not turn up in a result: "#$n.uid" is answered with the reference's own id, n1,
  // without a request.
  if (request.path == "/core/node/_id/n1")
    return {200, "application/json", R"({"uid":"node-uid","name":"Pump"})"};
  if (request.path == "/core/model/m1") return {200, "application/json", R"({"name":"Model M"})"};
  if (request.path == "/core/department/d1") return {200, "application/json", R"({"name":"Sales"})"};
  // The body matters as well as the status: the resolver's errors are expected to end with this
  // text.
  return {404, "text/plain", "no such record"};
}

// The tests share one redis peer, one HTTP server and one API client, built once for the suite.
// The client finds its tokens in redis and sends its requests to the HTTP server, which records
// them and answers through Platform. Clearing the records before each test makes the request
// counts belong to that test.
class FlowTemplate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    // The raw static pointers own the peers from here until TearDownTestSuite deletes them.
    redis_peer_ = std::move(*peer).release();
    // The expiry lies an hour ahead, so the token stays valid for the length of the run.
    std::string token =
        Value{{"tokenType", "Bearer"}, {"accessToken", "tok"}, {"expiresAt", std::time(nullptr) + 3600}}
            .dump();
    // The fields are project ids: p1 is the one in kVariables, and 7 serves the test whose
    // "#project" is a number.
    ASSERT_TRUE(redis_peer_->client()
                    .HSet(Context::Background(), api::kTokenHash, {{"p1", token}, {"7", token}})
                    .ok());
    auto http = testsupport::HttpServer::Start();
    ASSERT_TRUE(http.ok()) << http.error().message();
    http_ = std::move(*http).release();
    http_->SetHandler(&Platform);
    client_ = new std::shared_ptr<api::Client>(
        api::NewClient(redis_peer_->shared_client(), {"", http_->host(), 5}));
  }

  static void TearDownTestSuite() {
    // The client goes first, because it was built on the redis peer's client and the HTTP server's
    // address. Deleting a null pointer does nothing, so this also works after a setup that stopped
    // halfway.
    delete client_;
    delete http_;
    delete redis_peer_;
  }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite only leaves that function. This check then stops the test
    // before http_ or Client() is dereferenced while null.
    ASSERT_NE(client_, nullptr);
    http_->ClearRequests();
  }

  // Turns JSON text into the document form that Lookup and FindExtra read. The text must be valid
  // JSON, as the parsed value is used straight after the check.
  static std::string Doc(const char* variables) {
    auto parsed = json::Parse(variables);
    EXPECT_TRUE(parsed.ok()) << variables;
    return *WriteVariableDocument(*parsed);
  }

  static api::Client& Client() { return **client_; }
  // Built on first use and not as a plain static, because Client() can be dereferenced only once
  // SetUpTestSuite has run. The script runtime is then shared by the tests that need no special
  // one.
  static const Templating& Templates() {
    static script::Runtime* scripts = new script::Runtime();
    static const Templating* templating = new Templating{Client(), *scripts};
    return *templating;
  }

  inline static testsupport::RedisPeer* redis_peer_ = nullptr;
  static inline testsupport::HttpServer* http_ = nullptr;
  static inline std::shared_ptr<api::Client>* client_ = nullptr;
};

// An object with "id" and "_tableName" is a reference to a platform record. The ids "zz" have no
// record and get a 404, "role" is a table the resolver does not serve, and "#$noid" and
// "#$notable" each lack one field. "p" holds another placeholder, and the key "a.b" is reached by
// escaping its dot.
const char* kVariables = R"({
  "#project": "p1", "a": 42, "s": "hello", "o": {"k": "v"}, "n": null, "big": 1e21, "lt": "<&>",
  "a.b": "dotted", "p": "${q}", "q": "Q", "list": [1, 2],
  "#$u": {"id": "u1", "_tableName": "user"}, "#$n": {"id": "n1", "_tableName": "node"},
  "#$m": {"id": "m1", "_tableName": "model"}, "#$d": {"id": "d1", "_tableName": "department"},
  "#$r": {"id": "r1", "_tableName": "role"}, "#$noid": {"_tableName": "user"}, "#$notable": {"id": "u1"},
  "#$gone": {"id": "zz", "_tableName": "user"}, "#$ngone": {"id": "zz", "_tableName": "node"},
  "#$mgone": {"id": "zz", "_tableName": "model"}, "#$dgone": {"id": "zz", "_tableName": "department"},
  "wrap": {"#$u": {"id": "u1", "_tableName": "user"}}
})";

struct TemplateCase {
  const char* text;
  Value expected;
};

TEST_F(FlowTemplate, SubstitutesAndEvaluates) {
  const std::string doc = Doc(kVariables);
  // In "${{a}}" the match ends at the first "}", so "${{a}" is replaced by 42 and the last "}"
  // stays; "42}" is no valid script and is kept as text. In "${a}${a}" the first round replaces
  // both places, and the second finds nothing left to replace. "${p}-${q}" becomes "${q}-${q}" and
  // then "Q-Q", since the text is scanned afresh for each match.
  const TemplateCase cases[] = {
      {"${a}", 42.0},  // a lone placeholder: the typed value, no script
      {"${o}", {{"k", "v"}}},
      {"${n}", nullptr},
      {"${s}", "hello"},
      {"${list}", Value::array({1.0, 2.0})},
      {"${big}", 1e21},
      {"${a} ", 42},  // text form run as a script
      {"${a}${a}", 4242},
      {"${a}+1", 43},
      {"'${s}'", "hello"},
      {"'${big}'", "1000000000000000000000"},
      {"'${lt}'", "<&>"},
      {"'${o}'", R"({"k":"v"})"},
      {"${s} world", "hello world"},  // not a script: the substituted text
      {"${a\\.b}", "dotted"},
      {"${p}-${q}", "Q-Q"},  // a substituted value holding a later placeholder is replaced again
      {"${{a}}", "42}"},
      {"1+1", 2},
      {"true", true},
      {"13800000000", 13800000000LL},
      {"hello world", "hello world"},
      {"", nullptr},
      {"   ", nullptr},
      {"${}", "${}"},
      {"${a\n}", "${a\n}"},
      {"_.sum([1,2])", 3},
      {"_.sum([${a}, 1])", 43},
      {"moment().format('YYYY')", LocalTime("%Y")},
      {"${#$u.name}", "Alice"},
      {"'${#$u.name}'.toUpperCase()", "ALICE"},
      {"${#$u.tags}", Value::array({"a", "b"})},
  };
  for (const auto& c : cases) {
    auto r = TemplateVariableFlowBytes(Context::Background(), Templates(), c.text, doc);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
    // The type is compared as well as the value: a lone "${a}" must give the floating-point 42.0
    // of the document, while "${a} " passes through a script and must give an integer.
    EXPECT_EQ(r->type(), c.expected.type()) << c.text;
  }
}

TEST_F(FlowTemplate, TimePlaceholders) {
  const std::string doc = Doc(kVariables);
  const std::regex date(R"(\d{4}-\d{2}-\d{2})"), date_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  // The third row shows that a further argument after "date" changes nothing. "utc" is checked for
  // its shape alone, not for the hour it gives.
  const std::pair<const char*, const std::regex*> cases[] = {
      {"${#$time}", &date_time},
      {"${#$time,date}", &date},
      {"${#$time,date,x}", &date},
      {"${#$time,utc}", &date_time},
  };
  for (const auto& [text, pattern] : cases) {
    auto r = TemplateVariableFlowBytes(Context::Background(), Templates(), text, doc);
    ASSERT_TRUE(r.ok() && r->is_string()) << text;
    EXPECT_TRUE(std::regex_match(r->get<std::string>(), *pattern)) << text << ": " << *r;
  }
  // The patterns accept any digits, so this call pins the date itself to the local calendar day.
  auto date_now = TemplateVariableFlowBytes(Context::Background(), Templates(), "${#$time,date}", doc);
  EXPECT_EQ(*date_now, LocalTime("%Y-%m-%d"));
  // A variable of that very name wins over the resolver.
  auto own = TemplateVariableFlowBytes(Context::Background(), Templates(), "${#$time}",
                                       Doc(R"({"#$time": "mine"})"));
  // LookupSingle searches the document first and turns to the resolver only for a path it lacks,
  // so a job can shadow the built-in time.
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, "mine");
  // SetUp cleared the records, so this covers the whole test: times are resolved without asking
  // the platform.
  EXPECT_EQ(http_->RequestCount(), 0u);
}

TEST_F(FlowTemplate, Failures) {
  const std::string doc = Doc(kVariables);
  // The number of placeholders decides the message. A lone one without "#$" in its path is refused
  // before the resolver is asked, and a lone reference gets the resolver's error behind a prefix.
  // With several, each path the variables lack goes to the resolver, whose error comes back bare.
  // The stripping differs too: TrimSymbol would make "a" of "${{a}", where StripDelimiters leaves
  // "{a".
  const std::pair<const char*, const char*> cases[] = {
      {"${missing}", "变量值不存在"},
      {"x ${missing}", "变量值不存在"},
      {"${missing} ${a}", "配置格式不正确"},  // several: the resolver answers for a plain path
      {"${a.x} ${a}", "ID变量为空"},
      {"${{a}}${a}", "配置格式不正确"},  // several: the path is "{a"
      {"${#$timestamp}", "查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$time.x}", "查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$r.name}", "查询数据库数据错误: 变量不存在"},
      {"${#$u.name} ${#$r.name}", "变量不存在"},
  };
  for (const auto& [text, error] : cases) {
    auto r = TemplateVariableFlowBytes(Context::Background(), Templates(), text, doc);
    // dump() runs only when the assertion fails, which is when the result does hold a value.
    ASSERT_FALSE(r.ok()) << text << " gave " << r->dump();
    EXPECT_EQ(r.error().message(), error) << text;
  }
}

TEST_F(FlowTemplate, FindExtraResolvesReferences) {
  const std::string doc = Doc(kVariables);
  struct Case {
    const char* path;
    std::string result;  // text form, or the error
    bool ok;
    std::size_t requests;
  };
  // The request count shows where a path was settled: 0 means it was answered or refused from the
  // document alone, 1 that the platform was asked. Segments after a system variable's uid are
  // ignored, and a number indexes a list from 0, so "tags.1" is "b". The unescaped "a.b" does not
  // mean the dotted key: it is read as a field of "a", which is 42 and has no id.
  const Case cases[] = {
      {"#$systemVariable.abc", "V", true, 1},
      {"#$systemVariable.abc.x", "V", true, 1},
      {"#$systemVariable.num", "12.5", true, 1},
      {"#$systemVariable.nov", "", true, 1},
      {"#$systemVariable.zzz", "项目 [p1] 系统变量 [zzz] 未找到", false, 1},
      {"#$systemVariable.boom", "查询资产错误: variable store down", false, 1},
      {"#$systemVariable", "配置格式不正确", false, 0},
      {"plain", "配置格式不正确", false, 0},
      {"#$u.name", "Alice", true, 1},
      {"#$u.uid", "user-uid", true, 1},
      {"#$u.tags.1", "b", true, 1},
      {"#$u.nope", "变量不存在", false, 1},
      {"wrap.#$u.name", "Alice", true, 1},
      {"#$n.uid", "n1", true, 0},  // a node's uid is its id: no request
      {"#$n.name", "Pump", true, 1},
      {"#$m.name", "Model M", true, 1},
      {"#$d.name", "Sales", true, 1},
      {"#$r.name", "变量不存在", false, 0},
      {"#$noid.name", "ID变量为空", false, 0},
      {"#$notable.name", "表名变量为空", false, 0},
      {"a.b", "ID变量为空", false, 0},
      {"#$gone.name", "查询用户错误: no such record", false, 1},
      {"#$ngone.name", "查询资产错误: no such record", false, 1},
      {"#$mgone.name", "查询模型错误: no such record", false, 1},
      {"#$dgone.name", "查询部门错误: no such record", false, 1},
  };
  for (const auto& c : cases) {
    // Cleared for every row, since the count below must cover this one call.
    http_->ClearRequests();
    auto r = FindExtra(Context::Background(), Client(), c.path, doc);
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    // One column serves both outcomes: the text form of a value, or the error's message.
    EXPECT_EQ(r.ok() ? TextForm(*r) : r.error().message(), c.result) << c.path;
    EXPECT_EQ(http_->RequestCount(), c.requests) << c.path;
  }
}

TEST_F(FlowTemplate, FindExtraRequestsCarryTheProjectAndTheQuery) {
  auto r = FindExtra(Context::Background(), Client(), "#$systemVariable.abc", Doc(kVariables));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto requests = http_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("x-request-project"), "p1");
  // Built with the same encoder and marshaller rather than written out, so the comparison covers
  // the filter and the three requested fields without fixing the escaping by hand.
  const std::string expected_query =
      api::FormEncode({{"query", *json::Marshal({{"filter", {{"uid", "abc"}}},
                                                 {"project", {{"type", 1}, {"uid", 1}, {"value", 1}}}})}});
  EXPECT_EQ(requests[0].query, expected_query);

  // An absent, a null and an empty project must all be refused alike. The reference itself is
  // complete in each document, so the project is the one thing that can fail.
  for (const char* doc : {R"({"#$u": {"id": "u1", "_tableName": "user"}})",
                          R"({"#project": null, "#$u": {"id": "u1", "_tableName": "user"}})",
                          R"({"#project": "", "#$u": {"id": "u1", "_tableName": "user"}})"}) {
    auto missing = FindExtra(Context::Background(), Client(), "#$u.name", Doc(doc));
    ASSERT_FALSE(missing.ok()) << doc;
    EXPECT_EQ(missing.error().message(), "项目ID变量为空") << doc;
  }
  // A numeric project and a numeric id have to arrive as the text "7" and "1". The platform has no
  // user 1, so the call fails by design; the recorded request is what counts.
  auto numeric = FindExtra(Context::Background(), Client(), "#$u.name",
                           Doc(R"({"#project": 7, "#$u": {"id": 1, "_tableName": "user"}})"));
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error().message(), "查询用户错误: no such record");
  EXPECT_EQ(http_->Requests().back().Header("x-request-project"), "7");
  EXPECT_EQ(http_->Requests().back().path, "/core/user/1");
}

TEST_F(FlowTemplate, ConvertVariableWalksMapsAndLists) {
  const std::string doc = Doc(kVariables);
  // Covers strings in maps, in lists and in maps inside lists, next to values that are not
  // strings. The key "${a}" has to survive, because the walk collects values and never keys.
  auto config = json::Parse(R"({"a": "${a}", "list": ["${s}", 1, true, null, {"deep": "1+1"}],
                               "keep": 5, "${a}": "key stays", "maps": [{"x": "${o}"}, {"y": "'${s}'"}]})");
  auto converted = ConvertVariable(Context::Background(), Templates(), doc, *config);
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(*converted, json::Parse(R"({"a": 42, "list": ["hello", 1, true, null, {"deep": 2}], "keep": 5,
                                      "${a}": "key stays", "maps": [{"x": {"k": "v"}}, {"y": "hello"}]})")
                            .value());

  // A root that is itself a string is replaced like any other leaf, so "1+1" becomes 2. Numbers,
  // null and booleans come back as they were.
  for (const auto& [input, expected] :
       std::vector<std::pair<Value, Value>>{{"1+1", 2},
                                            {5.0, 5.0},
                                            {nullptr, nullptr},
                                            {true, true},
                                            {Value::array({"${a}"}), Value::array({42.0})}}) {
    auto r = ConvertVariable(Context::Background(), Templates(), doc, input);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, expected) << input;
  }

  // The prefix appears once however deep the string lies, three lists down in the second text: the
  // walk is a flat loop, so no level adds its own.
  for (const char* text : {R"({"ok": "1+1", "bad": "${missing}"})", R"([[["${missing}"]]])"}) {
    auto failed = ConvertVariable(Context::Background(), Templates(), doc, *json::Parse(text));
    ASSERT_FALSE(failed.ok()) << text;
    EXPECT_EQ(failed.error().message(), "替换变量数据错误: 变量值不存在") << text;
  }
}

// The walk keeps its own stack: a configuration at the depth bound, a
// string at the bottom, converts on a thread with the default stack.
TEST_F(FlowTemplate, ConvertVariableWalksConfigurationsAtTheDepthBound) {
  const std::string doc = Doc(kVariables);
  // kMaxDepth - 1 lists around one object make exactly kMaxDepth levels, the deepest this test
  // expects the parser to accept.
  std::string text(json::kMaxDepth - 1, '[');
  text += R"({"s": "${s}", "n": "1+1"})" + std::string(json::kMaxDepth - 1, ']');
  // The lambda may capture the locals by reference because the thread is joined at the end of this
  // statement. A failed ASSERT inside leaves the lambda, not the test function.
  std::thread([&] {
    auto config = json::Parse(text);
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto converted = ConvertVariable(Context::Background(), Templates(), doc, std::move(*config));
    ASSERT_TRUE(converted.ok()) << converted.error().message();
    // Goes down with a loop and compares only the innermost object, so the check adds no recursion
    // over the lists.
    const Value* bottom = &*converted;
    while (bottom->is_array()) bottom = &(*bottom)[0];
    EXPECT_EQ(*bottom, (Value{{"s", "hello"}, {"n", 2}}));
  }).join();
}

// Text that placeholders would make longer than the bound stops before it
// is built, and the walk stops with it.
TEST_F(FlowTemplate, RenderedTextIsBoundedInSize) {
  // Twenty placeholders of 4 bytes are 80 bytes, and x is two placeholders, so each round doubles
  // the text. After 13 rounds it holds 655360 bytes; round 14 would make 1310720, above the bound
  // of 1048576, and is refused.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "${x}";
  // The value is exactly as long as the bound. Two quotes around it are already too much, and so
  // are two copies, while the lone placeholder returns it untouched because the bound applies to
  // replaced text alone.
  const std::string big(kMaxRenderedBytes, 'b');
  const std::string doubling = Doc(R"({"#project": "p1", "x": "${x}${x}"})");
  const std::string large = Doc((R"({"#project": "p1", "x": ")" + big + R"("})").c_str());
  const std::string refused = "the rendered text would be longer than 1048576 bytes";
  struct Case {
    const char* name;
    std::string text;
    // A reference, so that the large document is not copied into each row; doubling and large must
    // outlive the table.
    const std::string& doc;
    bool rendered;
  };
  const Case cases[] = {
      {"doubling placeholders", twenty, doubling, false},
      {"one placeholder in a longer text", "'" + std::string("${x}") + "'", large, false},
      {"a large value in two places", "${x}${x}", large, false},
      {"exactly one placeholder", "${x}", large, true},  // the value itself: nothing is rendered
  };
  for (const auto& c : cases) {
    auto r = ConvertVariable(Context::Background(), Templates(), c.doc, Value{{"k", c.text}});
    ASSERT_EQ(r.ok(), c.rendered) << c.name;
    if (!c.rendered) {
      // The prefix comes from ConvertVariable, through which the rows run.
      EXPECT_EQ(r.error().message(), "替换变量数据错误: " + refused) << c.name;
    }
  }
}

// Scripts share the job's budget: each runs at most for what is left, and
// once nothing is the walk fails with the deadline text.
TEST_F(FlowTemplate, TheJobsBudgetBoundsItsScripts) {
  const std::string doc = Doc(kVariables);
  Value config = Value::array();
  // No such loop ends by itself, so the time taken depends on the bounds alone.
  for (int i = 0; i < 12; ++i) config.push_back("while (true) {}");
  // With 1 s allowed per script, the first loop leaves about 500 ms for the second, and the walk
  // stops before a third.
  const Context job = Context::Background().WithTimeout(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto r = ConvertVariable(job, Templates(), doc, config);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The text carries no prefix: ConvertVariable checks the deadline again before it wraps a
  // string's error.
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  // 12 strings of 1 s each would take 12 s; the budget and one grace period bound them.
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  // With no budget at all the walk stops before its first string, so even a script as short as
  // "1+1" is not evaluated.
  auto spent = ConvertVariable(Context::Background().WithTimeout(std::chrono::milliseconds(0)), Templates(),
                               doc, Value{{"k", "1+1"}});
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().message(), "context deadline exceeded");
}

// An evaluator that cannot run is not a script error: the string's text is
// not taken for its value, the walk fails.
TEST_F(FlowTemplate, AnEvaluatorThatCannotRunFailsTheString) {
  script::Options options;
  options.evaluator = "/nonexistent/sms-js-evaluator";
  // Construction succeeds although the evaluator does not exist; the failure shows when a string
  // is evaluated.
  script::Runtime broken(options);
  const Templating templating{Client(), broken};
  auto r = ConvertVariable(Context::Background(), templating, Doc(kVariables),
                           Value{{"year", "moment().format(\"YYYY\")"}});
  ASSERT_FALSE(r.ok()) << r->dump();
  // Evaluate hands back kIO and kUnavailable errors instead of keeping the text, and the walk adds
  // its prefix. The end of the message is the system's own wording for a missing file.
  EXPECT_EQ(r.error().message(),
            "替换变量数据错误: the script evaluator /nonexistent/sms-js-evaluator cannot be started: No such "
            "file or "
            "directory");
}

// A failed string's error says where it came from: the job's data for what
// the variables lack, the platform when it fails the lookup, the script when
// no evaluator can run it; a string that succeeds has no error.
TEST_F(FlowTemplate, FailuresCarryTheirOrigin) {
  script::Options options;
  options.evaluator = "/nonexistent/sms-js-evaluator";
  script::Runtime broken(options);
  struct Case {
    const char* name;
    const char* text;
    script::Runtime* scripts;  // nullptr: the working runtime
    std::optional<Origin> reason;
  };
  // Every failed lookup passes through the same attribution, yet the outcome depends on the error:
  // a 404 counts as the job's data and a 500 as the platform's. The broken runtime is used in one
  // row, whose text has no placeholder, so that nothing but the evaluation can fail.
  const Case cases[] = {
      {"a missing variable", "${missing}", nullptr, Origin::kJobData},
      {"a reference without its id", "${a.x} ${a}", nullptr, Origin::kJobData},
      {"a record the platform does not have", "${#$gone.name}", nullptr, Origin::kJobData},
      {"the platform answering 500", "${#$systemVariable.boom}", nullptr, Origin::kPlatform},
      {"no evaluator can run", "1 + 1", &broken, Origin::kScript},
      {"a script error keeps the text", "nosuchname.x", nullptr, std::nullopt},
      {"a value found", "${a}", nullptr, std::nullopt},
  };
  const std::string doc = Doc(kVariables);
  for (const Case& c : cases) {
    const Templating templating{Client(), c.scripts ? *c.scripts : Templates().scripts};
    auto value = TemplateVariableFlowBytes(Context::Background(), templating, c.text, doc);
    // A success is compared as nullopt, so one expression covers the rows with an error and those
    // without.
    EXPECT_EQ(value.ok() ? std::nullopt : value.error().origin(), c.reason) << c.name;
  }
}

// A sink that keeps the lines written while it is installed.
class Lines : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The line is a view, so it is copied into a string that can outlive the call.
    lines_.emplace_back(line);
    return OkStatus();
  }
  // Every kept line must be a JSON object text, which is why the test selects the "json" formatter
  // before it installs the sink.
  std::vector<Value> Parsed() {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& line : lines_) out.push_back(*json::Parse(line));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(FlowTemplate, ScriptErrorsAreLoggedAtTheirLevel) {
  const std::string doc = Doc(kVariables);
  // A text with exactly one placeholder logs its script error as a warning; none or several give
  // debug. The messages are beginnings only, which leaves open what the engine adds after them.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"${s} world", "warning", "执行js错误: SyntaxError: Unexpected identifier"},
      {"${s} ${a} world", "debug", "执行js错误: SyntaxError: Unexpected"},
      {"hello world", "debug", "执行js错误: SyntaxError: Unexpected identifier"},
      {"SMS_123", "debug", "执行js错误: ReferenceError: SMS_123 is not defined"},
  };
  for (const auto& [text, level, message] : cases) {
    // A fresh sink for each row, so the count of one line below belongs to this evaluation.
    auto lines = std::make_shared<Lines>();
    logger::SetFormatter("json");
    // The level has to let debug lines through, as three of the four rows expect one.
    logger::SetLevel(5);
    logger::SetOutput(lines);
    auto r = TemplateVariableFlowBytes(Context::Background(), Templates(), text, doc);
    // Put back before the assertions, because a failed ASSERT returns at once and would leave the
    // sink installed for later tests.
    logger::SetOutput(logger::StderrSink());
    ASSERT_TRUE(r.ok()) << text;
    auto parsed = lines->Parsed();
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0]["level"], level) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(parsed[0]["msg"].get<std::string>().rfind(message, 0), 0u) << text << ": " << parsed[0]["msg"];
  }
}

}  // namespace
}  // namespace sms::flow
