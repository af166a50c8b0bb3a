// The shared HTTP exchange against a real HTTP server on loopback: what goes
// out for each request shape, what comes back, how each failure is told,
// and when a connection is kept and reused.
#include "src/base/curl.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/process.h"

namespace sms::curlw {
namespace {

using namespace std::chrono_literals;

// One server serves the whole suite, and SetUp() gives each test an empty request log and the
// default JSON reply. Tests run exchanges through Perform() and then compare the outcome with what
// the server recorded.
class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::HttpServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The static pointer owns the server from here until TearDownTestSuite() deletes it.
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    // A fatal failure here skips the test body, so no test dereferences a null server.
    ASSERT_NE(server_, nullptr);
    server_->ClearRequests();
    server_->SetReply({200, "application/json", R"({"ok":true})"});
  }

  static Request To(std::string path) {
    Request request;
    request.url = "http://" + server_->host() + path;
    request.protocols = "http,https";
    // Bounds each exchange, so a server that stops answering fails the test instead of hanging it.
    request.timeout = 5s;
    return request;
  }

  // The client side port of each recorded request. Requests sent over one connection share a port,
  // so the size of the set tells how many connections were used.
  static std::set<int> Ports() {
    std::set<int> ports;
    for (const auto& r : server_->Requests()) ports.insert(r.remote_port);
    return ports;
  }

  static inline testsupport::HttpServer* server_ = nullptr;
};

struct ShapeCase {
  const char* method;
  std::optional<std::string> body;
  const char* sent_method;
  std::string sent_content_length;  // "" when none is sent
};

TEST_F(ExchangeTest, EachRequestShapeGoesOutAsGiven) {
  // An empty body differs from none: PUT with "" announces a length of 0, while DELETE with
  // nullopt sends no Content-Length at all.
  const ShapeCase cases[] = {
      {"GET", std::nullopt, "GET", ""},
      {"POST", "a=1&b=%20", "POST", "9"},
      {"PUT", "", "PUT", "0"},
      {"PATCH", R"({"x":[1,2]})", "PATCH", "11"},
      {"DELETE", std::nullopt, "DELETE", ""},
      {"POST", std::string(150000, 'z'), "POST", "150000"},
  };
  Slist plain;  // the test server reads form bodies only up to 8 KiB
  ASSERT_TRUE(Append(plain, "Content-Type: text/plain"));
  // All cases run in turn on one kept handle, so an option left over from one would spoil the
  // next. The verb set for DELETE, for example, would also go out with the POST after it, which
  // sets no custom verb, if Acquire() did not reset the handle.
  HandlePool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body ? c.body->size() : 0));
    server_->ClearRequests();
    Request request = To("/shape?q=1");
    request.headers = plain.get();
    request.method = c.method;
    // Only a view is stored; the string stays in the case table, which outlives the exchange.
    if (c.body) request.body = *c.body;
    Outcome outcome = Perform(pool, request);
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.body, R"({"ok":true})");
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.sent_method);
    EXPECT_EQ(requests[0].path, "/shape");
    EXPECT_EQ(requests[0].query, "q=1");
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    EXPECT_EQ(requests[0].Header("Content-Length"), c.sent_content_length);
  }
}

TEST_F(ExchangeTest, HeadersGoOutAndComeBackWhenAskedFor) {
  server_->SetReply(testsupport::CannedReply(200, "text/plain", "hi").WithHeader("X-Reply", " a b "));
  Slist headers;
  ASSERT_TRUE(Append(headers, "X-Caller: one"));
  ASSERT_TRUE(Append(headers, "Accept:"));  // suppresses curl's own
  HandlePool pool(1);
  // Capturing runs first, so the second pass on the same kept handle also checks that the header
  // callback does not carry over.
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    server_->ClearRequests();
    Request request = To("/headers");
    request.headers = headers.get();
    request.capture_headers = capture;
    Outcome outcome = Perform(pool, request);
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("X-Caller"), "one");
    EXPECT_FALSE(requests[0].HasHeader("Accept"));
    bool found = false;
    // The reply was given " a b ": the outer spaces are trimmed and the inner one stays.
    for (const auto& [name, value] : outcome.response.headers) found |= name == "X-Reply" && value == "a b";
    EXPECT_EQ(found, capture);
  }
}

struct FailureCase {
  const char* name;
  // Changes the ordinary request from To() into one that fails in the wanted way.
  std::function<void(Request&)> shape;
  CURLcode code;
  ErrorKind kind;
  bool body_too_large;
  Reach reach;  // whether the request may have reached the server
};

TEST_F(ExchangeTest, FailuresTellTheirCodeAndKind) {
  // Cancelled before any exchange starts, so the abort does not depend on timing. Perform()
  // reports it as kIO, since KindOf() singles out only timeouts; telling a cancellation apart is
  // left to the caller.
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  // The expected reach follows from the code and the bytes written. A refused connection and a
  // refused protocol are in kNeverReachedPeer and write nothing, so they give kNotSent. A
  // cancelled exchange gives kMaybeSent even if nothing was written, because its code is not in
  // that list.
  const FailureCase cases[] = {
      {"reply over the bound", [](Request& r) { r.max_body = 4; }, CURLE_WRITE_ERROR, ErrorKind::kReply, true,
       Reach::kMaybeSent},
      {"time limit", [](Request& r) { r.url += "?hold", r.timeout = 200ms; }, CURLE_OPERATION_TIMEDOUT,
       ErrorKind::kTimeout, false, Reach::kMaybeSent},
      {"cancelled", [&](Request& r) { r.cancel = &cancelled; }, CURLE_ABORTED_BY_CALLBACK, ErrorKind::kIO,
       false, Reach::kMaybeSent},
      {"nobody listening", [&](Request& r) { r.url = closed; }, CURLE_COULDNT_CONNECT, ErrorKind::kIO, false,
       Reach::kNotSent},
      {"protocol not allowed", [](Request& r) { r.protocols = "https"; }, CURLE_UNSUPPORTED_PROTOCOL,
       ErrorKind::kIO, false, Reach::kNotSent},
  };
  // The ten-byte reply is what exceeds the bound of 4 in the first case. The time limit case
  // appends "?hold" to its URL, which makes the query "hold" and leaves it without an answer until
  // its 200ms run out.
  server_->SetHandler([](const testsupport::RecordedRequest& r) {
    return r.query == "hold" ? testsupport::CannedReply::Hold()
                             : testsupport::CannedReply(200, "text/plain", "0123456789");
  });
  HandlePool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = To("/fail");
    c.shape(request);
    Outcome outcome = Perform(pool, request);
    EXPECT_EQ(outcome.code, c.code) << outcome.text();
    EXPECT_EQ(outcome.kind(), c.kind);
    EXPECT_EQ(outcome.body_too_large, c.body_too_large);
    EXPECT_EQ(outcome.reach(), c.reach);
    EXPECT_FALSE(outcome.detail.empty());
  }
  server_->Release();
}

TEST_F(ExchangeTest, KeptHandlesReuseTheirConnectionAndOthersDoNot) {
  // A pool of 0 never marks a lease as kept, so Perform() forbids reuse and each exchange opens
  // its own connection: three requests, three ports.
  HandlePool kept(1), fresh(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Perform(kept, To("/kept")).ok());
  EXPECT_EQ(Ports().size(), 1u);

  server_->ClearRequests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Perform(fresh, To("/fresh")).ok());
  EXPECT_EQ(Ports().size(), 3u);

  // With the one kept handle lent out, exchanges get one-off connections;
  // once it is back, its connection serves again.
  server_->ClearRequests();
  ASSERT_TRUE(Perform(kept, To("/again")).ok());
  const int kept_port = server_->Requests().at(0).remote_port;
  {
    // Takes the idle handle without running an exchange on it, so its connection stays open and
    // unused. The pool has now made its one kept handle and has none idle, so the requests to
    // "/overflow" get one-off handles. The lease must end with this block, or "/back" would get a
    // one-off handle too.
    HandlePool::Lease busy = kept.Acquire();
    EXPECT_TRUE(busy.kept());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Perform(kept, To("/overflow")).ok());
  }
  ASSERT_TRUE(Perform(kept, To("/back")).ok());
  auto requests = server_->Requests();
  // In order: "/again" on the kept connection, two to "/overflow" on a new connection each, and
  // "/back" on the kept one again.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].remote_port, kept_port);
  EXPECT_NE(requests[2].remote_port, kept_port);
  EXPECT_NE(requests[1].remote_port, requests[2].remote_port);
  EXPECT_EQ(requests[3].remote_port, kept_port);
}

}  // namespace
}  // namespace sms::curlw
