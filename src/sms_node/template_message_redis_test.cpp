// SendSmsTemplateMessage with the project's settings in a real redis-server
// and the provider stand-in named by SMS_ALIYUN_ENDPOINT.
#include <gtest/gtest.h>

#include "src/config/environment.h"
#include "src/provider/dispatch.h"
#include "src/sms_node/template_message.h"
#include "tests/standins/sms/sms_standin.h"
#include "tests/support/redis_peer.h"

namespace sms::sms_node {
namespace {

constexpr const char* kKeyId = "p1-key-id";
constexpr const char* kSecret = "p1-secret-Never-Shown";

// Loads the environment record with SMS_ALIYUN_ENDPOINT alone set to `url`.
void UseEndpoint(const std::string& url) {
  static_cast<void>(config::LoadEnvironment(config::LookupIn({{provider::kEndpointEnv, url}})));
}

class TemplateMessageTest : public ::testing::Test {
 public:  // the case tables below arrange state through the fixture
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    redis_peer_ = std::move(*peer).release();
    auto standin = testsupport::SmsStandin::Start(SMS_STANDIN_BINARY, {std::string(kKeyId) + ":" + kSecret});
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(*standin).release();
  }

  static void TearDownTestSuite() {
    UseEndpoint("");
    delete standin_;
    delete redis_peer_;
  }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite returns early and leaves these pointers null; stopping
    // here avoids dereferencing them below.
    ASSERT_NE(standin_, nullptr);
    ASSERT_NE(redis_peer_, nullptr);
    UseEndpoint(standin_->url());
    standin_->Reset();
    standin_->SetMode(R"({"mode": "ok"})");
    // Without the cached hash each test starts on a miss, and a lock left by an earlier load
    // cannot affect it.
    ASSERT_TRUE(Redis().Del(ctx_, {"p1/setting", "p1/setting/lock"}).ok());
    // Captures the fixture and reads its members when called, so a test can set stored_documents_
    // or source_status_ after SetUp has run.
    documents_ = [this](const Context&, const std::string&, const std::string&,
                        std::vector<json::Value>& out) {
      out = stored_documents_;
      return source_status_;
    };
  }

  static redisdb::Client& Redis() { return redis_peer_->client(); }

  // The first field is the project, which selects the hash: "p1" leads to "p1/setting".
  inline static const TemplateMessage kMessage{"p1", "SMS_154950909", R"({"code":"1234"})", "物联网平台"};

  void PutSetting(const std::string& text) {
    // A failed ASSERT here leaves only this helper; the calling test records the failure and runs
    // on.
    ASSERT_TRUE(Redis().HSet(ctx_, "p1/setting", {{"s1", text}}).ok());
  }

  Status Send(const std::string& phones = "13800000000") {
    // Passes no earlier settings read, so the call has to read redis itself.
    return SendSmsTemplateMessage(ctx_, {Redis(), documents_}, kMessage, phones);
  }

  inline static testsupport::RedisPeer* redis_peer_ = nullptr;
  inline static testsupport::SmsStandin* standin_ = nullptr;

  Context ctx_ = Context::Background();
  cache::DocumentSource documents_;
  std::vector<json::Value> stored_documents_;
  Status source_status_;
};

// The email section is there to show that sections unrelated to SMS do not disturb the send.
const std::string kSetting = std::string(R"({"id": "s1", "name": "p1", "sms": {"appKey": ")") + kKeyId +
                             R"(", "appSecret": ")" + kSecret + R"("}, "email": {"port": 25}})";

TEST_F(TemplateMessageTest, SendsWithTheProjectsKeyPair) {
  PutSetting(kSetting);
  Status sent = Send("13800000000,13900000000");
  ASSERT_TRUE(sent.ok()) << sent.message();
  json::Value requests = standin_->Requests();
  // Two comma-separated numbers go out as one request, not one request per number.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["problems"], json::Value::array()) << requests[0].dump();
  const json::Value& params = requests[0]["params"];
  EXPECT_EQ(params["AccessKeyId"], kKeyId);
  EXPECT_EQ(params["RegionId"], "cn-hangzhou");
  EXPECT_EQ(params["PhoneNumbers"], "13800000000,13900000000");
  EXPECT_EQ(params["TemplateCode"], "SMS_154950909");
  EXPECT_EQ(params["TemplateParam"], R"({"code":"1234"})");
  EXPECT_EQ(params["SignName"], "物联网平台");
}

TEST_F(TemplateMessageTest, SettingsLoadedOnAMissAreUsed) {
  // Nothing is put into redis, so the key pair can only come from the document source.
  stored_documents_ = {json::Value::parse(kSetting)};
  ASSERT_TRUE(Send().ok());
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

// A settings read made before the call (with the send's claim) is used as
// the call's own read would be: its fields are the settings, no fields is a
// miss that loads from the document store, and its failure fails the send.
TEST_F(TemplateMessageTest, ASettingsReadMadeBeforeIsUsedInsteadOfReadingAgain) {
  struct Case {
    const char* name;
    Result<redisdb::FieldValues> read;
    std::string key_id;  // the AccessKeyId sent; empty: nothing sent
    std::string error;
  } cases[] = {
      {"fields read before", redisdb::FieldValues{{"s1", kSetting}}, kKeyId, ""},
      {"no fields: a miss", redisdb::FieldValues{}, kKeyId, ""},
      {"a failed read", Error("READONLY You can't write against a read only replica.", ErrorKind::kReply), "",
       "获取系统配置缓存失败:READONLY You can't write against a read only replica."},
  };
  // Not const, because c.read is moved into the call; its emptiness has to be checked before that.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    ASSERT_TRUE(Redis().Del(ctx_, {"p1/setting", "p1/setting/lock"}).ok());
    // A read of its own would find a key pair the provider refuses.
    PutSetting(R"({"sms": {"appKey": "in-redis-now", "appSecret": "x"}})");
    stored_documents_ = {json::Value::parse(kSetting)};
    if (c.read.ok() && c.read->empty()) {
      // With the hash gone too, the accepted key pair in the empty-read case can only come from
      // stored_documents_.
      ASSERT_TRUE(Redis().Del(ctx_, {"p1/setting"}).ok());
    }
    Status sent =
        SendSmsTemplateMessage(ctx_, {Redis(), documents_}, kMessage, "13800000000", std::move(c.read));
    json::Value requests = standin_->Requests();
    if (c.key_id.empty()) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.message(), c.error);
      EXPECT_EQ(requests.size(), 0u);
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.message();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["params"]["AccessKeyId"], c.key_id);
  }
}

TEST_F(TemplateMessageTest, UnreadableSettingsFailBeforeAnySend) {
  struct Case {
    const char* name;
    std::function<void(TemplateMessageTest&)> arrange;
    std::string error_start;
  } cases[] = {
      {"cached value is not JSON", [](TemplateMessageTest& t) { t.PutSetting("{oops"); },
       "获取系统配置缓存失败:"},
      {"sms section of the wrong kind", [](TemplateMessageTest& t) { t.PutSetting(R"({"sms": "x"})"); },
       "获取系统配置缓存失败:json: cannot unmarshal string into field sms"},
      {"document store fails on a miss",
       [](TemplateMessageTest& t) { t.source_status_ = Error("server selection timeout"); },
       "获取系统配置缓存失败:server selection timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Redis().Del(ctx_, {"p1/setting", "p1/setting/lock"}).ok());
    // Cleared before arranging, so that a store error set by one case stays within that case.
    source_status_ = OkStatus();
    c.arrange(*this);
    Status sent = Send();
    ASSERT_FALSE(sent.ok());
    // Compares just the start, since the JSON parser's own wording may follow the prefix.
    EXPECT_TRUE(sent.message().starts_with(c.error_start)) << sent.message();
  }
  EXPECT_EQ(standin_->Requests().size(), 0u);
}

TEST_F(TemplateMessageTest, RefusalsComeBackAsErrors) {
  struct Case {
    const char* name;
    const char* mode;
    std::string setting;  // "" : none stored, the collection is empty
    std::string expected;
  } cases[] = {
      {"empty settings send empty credentials", R"({"mode": "ok"})", "",
       "HTTP status 400, Code: MissingAccessKeyId"},
      {"business refusal with 200",
       R"({"mode": "refuse", "code": "isv.MOBILE_NUMBER_ILLEGAL", "message": "非法手机号"})", kSetting,
       "SendSms refused: Code: isv.MOBILE_NUMBER_ILLEGAL, Message: 非法手机号, RequestId: "},
      {"gateway refusal", R"({"mode": "status", "status": 404, "code": "x.NotFound", "message": "gone"})",
       kSetting, "HTTP status 404, Code: x.NotFound, Message: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Redis().Del(ctx_, {"p1/setting", "p1/setting/lock"}).ok());
    // With no setting stored and stored_documents_ empty, the send goes out with empty credentials
    // and the provider itself answers 400.
    if (!c.setting.empty()) PutSetting(c.setting);
    standin_->SetMode(c.mode);
    Status sent = Send();
    ASSERT_FALSE(sent.ok());
    // Searches for a part of the message because it can end in a request id that differs per call.
    EXPECT_NE(sent.message().find(c.expected), std::string::npos) << sent.message();
    // The key secret must not show up in an error text, whichever way the send was refused.
    EXPECT_EQ(sent.message().find(kSecret), std::string::npos);
  }
}

TEST_F(TemplateMessageTest, UnusableEndpointVariableIsAnError) {
  // Valid settings leave the endpoint as the only cause of the failure.
  PutSetting(kSetting);
  UseEndpoint("dysmsapi.example");
  Status sent = Send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(standin_->Requests().size(), 0u);
}

}  // namespace
}  // namespace sms::sms_node
