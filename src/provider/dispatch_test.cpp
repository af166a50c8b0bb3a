// Drives SendSms against the provider stand-in (tests/standins/sms), which
// checks each request and recomputes its signature with its own code.
#include "src/provider/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <thread>

#include "src/base/json.h"
#include "src/config/environment.h"
#include "tests/standins/sms/sms_standin.h"
#include "tests/support/process.h"

namespace sms::provider {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyId = "test-key-id";
constexpr const char* kSecret = "s3cr3t-Never-Shown";

class SmsDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto standin = testsupport::SmsStandin::Start(SMS_STANDIN_BINARY, {std::string(kKeyId) + ":" + kSecret});
    // A failed assertion returns from this function only and leaves `standin_` null. The check in
    // SetUp then fails each test instead of letting it dereference null.
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it. Deleting
    // is also harmless when the start failed, as the pointer is still null then.
    standin_ = std::move(*standin).release();
  }
  static void TearDownTestSuite() { delete standin_; }

  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    // Both fields are named because tests change either one: the refusal cases set the mode, while
    // the time-out test leaves a delay of 1.5 behind.
    SetMode(R"({"mode": "ok", "delay": 0})");
  }

  static void SetMode(const std::string& mode) { standin_->SetMode(mode); }
  static json::Value Requests() { return standin_->Requests(); }

  static Endpoint Local() {
    Endpoint endpoint;
    endpoint.url = standin_->url();
    endpoint.allow_http = true;
    return endpoint;
  }

  // The values stress the percent-encoding behind the signature. In `A B*C~D+E&F` the signer must
  // produce `A%20B%2AC~D%2BE%26F`: a space never becomes "+", "*" is escaped and "~" is not. The
  // Chinese sign name adds multi-byte UTF-8, encoded byte by byte.
  static SendSmsRequest Request() {
    return {"13800000000,13900000000", "物联网平台", "SMS_154950909",
            R"({"code":"1234","name":"A B*C~D+E&F"})"};
  }

  // Connections that carried SendSms requests since the stand-in's last reset.
  static int Connections() { return standin_->Stats()["totals"]["connections"].get<int>(); }

  // Gives each send a recognizable body, such as {"n":7} for 7, so that a recorded request can be
  // matched to the send that made it.
  static SendSmsRequest Numbered(int n) {
    SendSmsRequest request = Request();
    request.TemplateParam = "{\"n\":" + std::to_string(n) + "}";
    return request;
  }

  static inline testsupport::SmsStandin* standin_ = nullptr;
};

TEST_F(SmsDispatchTest, AcceptedSendCarriesExactlyTheParameters) {
  auto reply = SendSms({kKeyId, kSecret}, Request(), Local());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->HttpStatus, 200);
  EXPECT_EQ(reply->Code, "OK");
  EXPECT_FALSE(reply->BizId.empty());
  EXPECT_FALSE(reply->RequestId.empty());

  json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& recorded = requests[0];
  EXPECT_EQ(recorded["problems"], json::Value::array()) << recorded.dump();
  const json::Value& params = recorded["params"];
  EXPECT_EQ(params["PhoneNumbers"], "13800000000,13900000000");
  EXPECT_EQ(params["SignName"], "物联网平台");
  EXPECT_EQ(params["TemplateCode"], "SMS_154950909");
  EXPECT_EQ(params["TemplateParam"], R"({"code":"1234","name":"A B*C~D+E&F"})");
  EXPECT_EQ(params["AccessKeyId"], kKeyId);
  EXPECT_EQ(params.size(), 14u) << params.dump();
}

TEST_F(SmsDispatchTest, EveryRequestHasItsOwnNonceAndTemplateTextPassesUntouched) {
  SendSmsRequest request = Request();
  // Deliberately not JSON, since the text must travel as is. The literal `%41` has to go out as
  // `%2541`; if its "%" were left unescaped, it would arrive as "A".
  request.TemplateParam = "not json { 短信 %41 ";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendSms({kKeyId, kSecret}, request, Local()).ok());
  json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["problems"], json::Value::array()) << r.dump();
    EXPECT_EQ(r["params"]["TemplateParam"], "not json { 短信 %41 ");
  }
}

struct RefusalCase {
  const char* name;
  const char* mode;  // stand-in mode, JSON
  Credentials credentials;
  std::string phones;
  std::vector<std::string> expected;  // parts of the error text
};

TEST_F(SmsDispatchTest, RefusalsAreErrorsWithTheProvidersDetails) {
  const RefusalCase cases[] = {
      {"business refusal with 200",
       R"({"mode": "refuse", "code": "isv.BUSINESS_LIMIT_CONTROL", "message": "触发分钟级流控Permits:1"})",
       {kKeyId, kSecret},
       "13800000000",
       {"SendSms refused: Code: isv.BUSINESS_LIMIT_CONTROL, Message: 触发分钟级流控Permits:1, RequestId: "}},
      {"gateway status 400",
       R"({"mode": "status", "status": 400, "code": "isv.InvalidParameter", "message": "bad"})",
       {kKeyId, kSecret},
       "13800000000",
       {"SendSms failed: HTTP status 400, Code: isv.InvalidParameter, Message: bad, RequestId: "}},
      {"gateway status 503",
       R"({"mode": "status", "status": 503, "code": "ServiceUnavailable", "message": "busy"})",
       {kKeyId, kSecret},
       "13800000000",
       {"HTTP status 503, Code: ServiceUnavailable"}},
      {"unknown access key",
       R"({"mode": "ok"})",
       {"other-id", kSecret},
       "13800000000",
       {"HTTP status 404, Code: InvalidAccessKeyId.NotFound, Message: Specified access key is not found."}},
      {"wrong secret",
       R"({"mode": "ok"})",
       {kKeyId, "wrong-secret-value"},
       "13800000000",
       {"HTTP status 400, Code: SignatureDoesNotMatch"}},
      {"empty credentials",
       R"({"mode": "ok"})",
       {"", ""},
       "13800000000",
       {"HTTP status 400, Code: MissingAccessKeyId"}},
      {"empty phone text",
       R"({"mode": "ok"})",
       {kKeyId, kSecret},
       "",
       {"HTTP status 400, Code: MissingPhoneNumbers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, as the mode outlasts a request: without it the 503 of one case would
    // also answer the next.
    SetMode(c.mode);
    SendSmsRequest request = Request();
    request.PhoneNumbers = c.phones;
    auto reply = SendSms(c.credentials, request, Local());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), ErrorKind::kReply);
    const std::string& text = reply.error().message();
    for (const auto& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
    // The status and the Code travel as values too.
    EXPECT_EQ(reply.error().reach(), Reach::kAnswered);
    EXPECT_FALSE(reply.error().peer_code().empty());
    // The comma closes the match, so a shortened code cannot pass: "isv.Invalid" would not be
    // found in "Code: isv.InvalidParameter,".
    EXPECT_NE(text.find("Code: " + reply.error().peer_code() + ","), std::string::npos) << text;
    // A refusal under HTTP 200 is the provider's business answer; any other
    // status is named in the text.
    const int status = reply.error().status();
    if (status == 200) {
      // `rfind` with position 0 can match only at the very start, which makes this a prefix check.
      EXPECT_EQ(text.rfind("SendSms refused: ", 0), 0u) << text;
    } else {
      EXPECT_NE(text.find("HTTP status " + std::to_string(status) + ","), std::string::npos) << text;
    }
    // The id has 36 characters, the length of a hyphenated UUID, and must end the text.
    EXPECT_TRUE(std::regex_search(text, std::regex("RequestId: [0-9A-F-]{36}$"))) << text;
    for (const char* secret : {kSecret, "wrong-secret-value"})
      EXPECT_EQ(text.find(secret), std::string::npos);
  }
  // The empty phone text went out as an empty parameter, not as a missing one.
  json::Value requests = Requests();
  ASSERT_FALSE(requests.empty());
  // The last recorded request belongs to the empty phone case only while that case stays last in
  // the table.
  EXPECT_EQ(requests.back()["params"]["PhoneNumbers"], "");
}

TEST_F(SmsDispatchTest, TransportFailures) {
  Endpoint closed = Local();
  // The port was just reported free, so the connection should be refused at once, well before any
  // time limit.
  closed.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  auto unreachable = SendSms({kKeyId, kSecret}, Request(), closed);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::kIO) << unreachable.error().message();

  Endpoint https_only = Local();
  // The URL is still plain http, so the send must fail on its scheme although a willing server
  // listens there.
  https_only.allow_http = false;
  auto refused = SendSms({kKeyId, kSecret}, Request(), https_only);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIO);
  EXPECT_EQ(Requests().size(), 0u);

  SetMode(R"({"delay": 1.5})");
  Endpoint hasty = Local();
  // The answer is held back for 1.5 s and the whole exchange may take 0.3 s, so the client gives
  // up first. This must be told apart from kIO.
  hasty.timeout = 300ms;
  auto slow = SendSms({kKeyId, kSecret}, Request(), hasty);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::kTimeout) << slow.error().message();
  EXPECT_EQ(slow.error().message().find(kSecret), std::string::npos);
}

struct ReuseCase {
  const char* name;
  std::size_t kept;
  int senders;  // threads sending at once
  int sends;    // by each sender
  // Both bounds are inclusive. With several senders the lower one is 1, because one thread may
  // finish before the next begins and hand its connection on. With none kept, 5 sends need exactly
  // 5 connections.
  int min_connections, max_connections;
};

TEST_F(SmsDispatchTest, KeptConnectionsAreReusedWithinTheirBound) {
  const ReuseCase cases[] = {
      {"one kept, one sender", 1, 1, 12, 1, 1},
      {"as many kept as senders", 4, 4, 8, 1, 4},
      {"fewer kept than senders", 2, 2, 8, 1, 2},
      {"none kept", 0, 1, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connections are counted from the last reset, so each case needs its own reset, made before
    // its Dispatch opens anything.
    standin_->Reset();
    const Dispatch dispatch(c.kept);
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < c.senders; ++t) {
      // `t` is copied because the loop changes it while threads run. The rest is captured by
      // reference, which holds only because all threads are joined before the case ends.
      // Multiplying by 1000 keeps bodies distinct: sender 3's sixth send is 3005.
      senders.emplace_back([&, t] {
        for (int i = 0; i < c.sends; ++i) {
          if (!dispatch.Send({kKeyId, kSecret}, Numbered(t * 1000 + i), Local()).ok()) ++failures;
        }
      });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(failures.load(), 0);
    const json::Value totals = standin_->Stats()["totals"];
    EXPECT_EQ(totals["accepted"], c.senders * c.sends) << totals.dump();
    // Checked besides the accepted count, so that a resend cannot hide behind the right number of
    // successes.
    EXPECT_EQ(totals["requests"], c.senders * c.sends) << totals.dump();
    EXPECT_GE(Connections(), c.min_connections);
    EXPECT_LE(Connections(), c.max_connections);
  }
}

TEST_F(SmsDispatchTest, AProviderRestartBetweenSendsStillSendsOnceEach) {
  const Dispatch dispatch(1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto sent = dispatch.Send({kKeyId, kSecret}, Numbered(round), Local());
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    json::Value requests = Requests();
    // One request in every round, not a growing number: the record starts empty again after a
    // restart. Rounds 1 and 2 begin with a kept connection that is already dead, which must be
    // replaced without failing or doubling the send.
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0]["params"]["TemplateParam"], Numbered(round).TemplateParam);
    EXPECT_EQ(requests[0]["answer"], 200);
    ASSERT_TRUE(standin_->Restart().ok());  // closes the kept connection
  }
}

TEST_F(SmsDispatchTest, AProviderGoneBehindAKeptConnectionIsSurelyNotSent) {
  const Dispatch dispatch(1);
  ASSERT_TRUE(dispatch.Send({kKeyId, kSecret}, Numbered(1), Local()).ok());
  standin_->Stop();
  auto refused = dispatch.Send({kKeyId, kSecret}, Numbered(2), Local());
  ASSERT_TRUE(standin_->Restart().ok());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIO);
  EXPECT_EQ(refused.error().message(),
            "SendSms: request to " + Local().url + " failed: Couldn't connect to server");
  EXPECT_EQ(refused.error().reach(), Reach::kNotSent);
  EXPECT_TRUE(SurelyNotSent(refused.error()));
  // The failure must not spoil the Dispatch: the same object connects again once the provider is
  // back.
  auto again = dispatch.Send({kKeyId, kSecret}, Numbered(3), Local());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Requests().size(), 1u);
}

// The provider reads a request, then closes the connection without an
// answer: it may have sent the SMS. Over a kept connection as over a fresh
// one the send fails the same way and is never repeated by the HTTP layer.
TEST_F(SmsDispatchTest, AConnectionClosedAfterTheRequestIsNeverSentTwice) {
  for (std::size_t kept : {0u, 1u}) {
    SCOPED_TRACE(kept);
    standin_->Reset();
    const Dispatch dispatch(kept);
    ASSERT_TRUE(dispatch.Send({kKeyId, kSecret}, Numbered(1), Local()).ok());  // the connection to keep
    // Drops a single request, which is why the last send of this round succeeds without another
    // mode change.
    SetMode(R"({"drop": 1})");
    auto dropped = dispatch.Send({kKeyId, kSecret}, Numbered(2), Local());
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind(), ErrorKind::kIO);
    EXPECT_EQ(dropped.error().message(), "SendSms: request to " + Local().url +
                                             " failed: Server returned nothing (no headers, no data)");
    // The request was written and no answer came, so nobody can tell whether the message went out.
    // A caller must not treat this like a failed connect.
    EXPECT_EQ(dropped.error().reach(), Reach::kMaybeSent);
    EXPECT_FALSE(SurelyNotSent(dropped.error()));
    json::Value requests = Requests();
    // The accepted send and the dropped one. A silent retry by the HTTP layer would make it 3.
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    EXPECT_EQ(requests[1]["dropped"], true);
    ASSERT_TRUE(dispatch.Send({kKeyId, kSecret}, Numbered(3), Local()).ok());  // on a fresh connection
    EXPECT_EQ(Requests().size(), 3u);
  }
}

// Resend safety is read from how far the request got and from the Code the
// provider answered with, never from the error's text.
TEST(SurelyNotSent, DecidesByReachAndTheProvidersCode) {
  // The texts are bait: this one speaks of a failed connect and the next of throttling, yet both
  // must count as possibly sent until reach or code says otherwise. Each case works on a copy, so
  // these two stay without a reach.
  const Error io("SendSms: request to x failed: Couldn't connect to server", ErrorKind::kIO);
  const Error reply("SendSms refused: Code: Throttling.User, Message: m, RequestId: r", ErrorKind::kReply);
  struct Case {
    const char* name;
    Error error;
    bool surely_not_sent;
  } cases[] = {
      {"nothing written", Error(io).Reached(Reach::kNotSent), true},
      {"written, no answer (whatever the text says)", Error(io).Reached(Reach::kMaybeSent), false},
      {"a request's error of unknown reach", io, false},
      {"the gateway's rate limit", Error(reply).Reached(Reach::kAnswered, 200, "Throttling.User"), true},
      {"the gateway's rate limit with an HTTP status",
       Error(reply).Reached(Reach::kAnswered, 400, "Throttling"), true},
      {"a business refusal whose message quotes the rate limit",
       Error("SendSms refused: Code: isv.X, Message: Code: Throttling", ErrorKind::kReply)
           .Reached(Reach::kAnswered, 200, "isv.X"),
       false},
      {"the rate limit in the text only", reply, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SurelyNotSent(c.error), c.surely_not_sent) << c.name;
}

// Loads the environment record from `values` alone.
void UseEnvironment(std::map<std::string, std::string> values) {
  // The result is dropped because the tests judge the environment through EndpointFromEnvironment,
  // where a bad URL has to surface.
  static_cast<void>(config::LoadEnvironment(config::LookupIn(std::move(values))));
}

TEST(SmsEndpointTest, EnvironmentNamesTheEndpoint) {
  UseEnvironment({});
  auto fallback = EndpointFromEnvironment();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->url, "https://dysmsapi.aliyuncs.com/");
  EXPECT_FALSE(fallback->allow_http);
  EXPECT_EQ(fallback->region, "cn-hangzhou");
  EXPECT_EQ(fallback->connect_timeout, 5000ms);
  EXPECT_EQ(fallback->timeout, 10000ms);

  UseEnvironment({{kEndpointEnv, "http://127.0.0.1:9/"}});
  auto local = EndpointFromEnvironment();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->url, "http://127.0.0.1:9/");
  // Plain http is allowed because the variable's own URL asks for it; the public default above
  // keeps it off.
  EXPECT_TRUE(local->allow_http);

  // An unsupported scheme must be an error and not fall back to the public endpoint, where a test
  // could send real messages.
  UseEnvironment({{kEndpointEnv, "ftp://127.0.0.1/"}});
  auto bad = EndpointFromEnvironment();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalid);
  // The loaded record outlives the test, so the ftp URL is cleared for whatever runs next.
  UseEnvironment({});
}

}  // namespace
}  // namespace sms::provider
