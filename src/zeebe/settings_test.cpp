// Client settings from the configuration and the environment, the creation
// errors of NewZeebe, and the failure command FailJob builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "src/config/environment.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe {
namespace {

// Every test starts and ends with none of the client's variables set. The
// environment record is loaded from the values the test sets, not from the
// process environment.
class ZeebeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearAll(); }
  void TearDown() override { ClearAll(); }
  void ClearAll() {
    values_.clear();
    // Settings are read from the loaded record, not from the map, so clearing the map alone would
    // leave the previous values in force.
    Load();
  }
  // Adds to what earlier calls set instead of replacing it. A test that needs a fresh start calls
  // ClearAll first; the OAuth test relies on the values piling up.
  void SetAll(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) values_[k] = v;
    Load();
  }
  // The result is dropped on purpose of the cases with malformed values: they expect the error
  // from SettingsFromEnvironment, not from loading.
  void Load() { static_cast<void>(config::LoadEnvironment(config::LookupIn(values_))); }

 private:
  std::map<std::string, std::string> values_;
};

struct AddressCase {
  std::string name;
  config::Zeebe section;
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
};

// Covers the order of precedence: host or port first, then ZEEBE_ADDRESS, then the section, then
// the built-in default. The host-only case also sets ZEEBE_ADDRESS to show that it loses.
TEST_F(ZeebeEnvTest, AddressAndPlaintextOverrides) {
  // The second field is the plaintext switch, so false means TLS.
  const config::Zeebe tls{"gateway:26500", false};
  const config::Zeebe plain{"gateway:26500", true};
  const std::vector<AddressCase> cases = {
      {"configuration only", tls, {}, "gateway:26500", false},
      {"empty address gets the default", {"", true}, {}, "127.0.0.1:26500", true},
      {"ZEEBE_ADDRESS", tls, {{"ZEEBE_ADDRESS", "zb:1234"}}, "zb:1234", false},
      {"empty values are ignored",
       plain,
       {{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}},
       "gateway:26500",
       true},
      {"host only gets port 26500",
       tls,
       {{"ZEEBE_HOST", "zb"}, {"ZEEBE_ADDRESS", "other:1"}},
       "zb:26500",
       false},
      {"port only gets the local host", tls, {{"ZEEBE_PORT", "26600"}}, "127.0.0.1:26600", false},
      {"host and port", tls, {{"ZEEBE_HOST", "zb"}, {"ZEEBE_PORT", "1"}}, "zb:1", false},
      {"insecure exactly true", tls, {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gateway:26500", true},
      {"insecure TRUE is TLS", plain, {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}}, "gateway:26500", false},
      {"insecure 1 is TLS", plain, {{"ZEEBE_INSECURE_CONNECTION", "1"}}, "gateway:26500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because SetAll merges: without it the ZEEBE_HOST of one case would still decide the
    // address in the next.
    ClearAll();
    SetAll(c.env);
    Result<ClientSettings> settings = SettingsFromEnvironment(c.section);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(settings->gatewayAddress, c.address);
    EXPECT_EQ(settings->usePlaintextConnection, c.plaintext);
    // No case sets credentials, so OAuth has to stay off throughout.
    EXPECT_FALSE(settings->oauth.has_value());
  }
}

// Zero is accepted although the message speaks of a positive number. A sign, a fraction and a
// leading space are each refused as not a whole number, while twenty digits exceed 64 bits and get
// a message of their own.
TEST_F(ZeebeEnvTest, KeepAlive) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
    long long ms;
  };
  const std::string prefix = "keep alive must be expressed as positive number of milliseconds: ";
  const std::vector<Case> cases = {
      {"60000", "", 60000},
      {"0", "", 0},
      {"abc", prefix + "\"abc\" is not a whole number", 0},
      {"-5", prefix + "\"-5\" is not a whole number", 0},
      {"1.5", prefix + "\"1.5\" is not a whole number", 0},
      {" 10", prefix + "\" 10\" is not a whole number", 0},
      {"99999999999999999999", prefix + "\"99999999999999999999\" is too large", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // No ClearAll is needed between rounds, since each one overwrites the same variable.
    SetAll({{"ZEEBE_KEEP_ALIVE", c.value}});
    Result<ClientSettings> settings = SettingsFromEnvironment({"gateway:26500", true});
    if (c.error.empty()) {
      ASSERT_TRUE(settings.ok()) << settings.error().message();
      EXPECT_EQ(settings->keepAlive.count(), c.ms);
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_EQ(settings.error().message(), c.error);
    }
  }
}

TEST_F(ZeebeEnvTest, ReceiveBound) {
  // With the variable unset the bound is 64 << 20, that is 67108864 bytes.
  EXPECT_EQ(SettingsFromEnvironment({"gateway:26500", true})->maxReceiveBytes, 64 << 20);
  const std::string range = " is not a number of bytes from 4194304 to 2147483647";
  // The accepted values are the two ends of the range and the refused numbers lie one beyond each
  // end. The upper end is the largest 32-bit int, the type maxReceiveBytes is cast to. A unit
  // suffix is refused, not interpreted.
  const std::pair<std::string, std::string> cases[] = {
      {"4194304", ""},
      {"2147483647", ""},
      {"4194303", "SMS_ZEEBE_MAX_RECEIVE_BYTES \"4194303\"" + range},
      {"2147483648", "SMS_ZEEBE_MAX_RECEIVE_BYTES \"2147483648\"" + range},
      {"64MB", "SMS_ZEEBE_MAX_RECEIVE_BYTES \"64MB\"" + range},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    SetAll({{"SMS_ZEEBE_MAX_RECEIVE_BYTES", value}});
    Result<ClientSettings> settings = SettingsFromEnvironment({"gateway:26500", true});
    if (error.empty()) {
      ASSERT_TRUE(settings.ok()) << settings.error().message();
      // Compared as text, so that the input string doubles as the expected value.
      EXPECT_EQ(std::to_string(settings->maxReceiveBytes), value);
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_EQ(settings.error().message(), error);
    }
  }
}

// Runs in three steps on one growing environment: the id alone, then the secret added, then the
// optional variables on top.
TEST_F(ZeebeEnvTest, OAuthNeedsBothCredentials) {
  SetAll({{"ZEEBE_CLIENT_ID", "id"}});
  EXPECT_FALSE(SettingsFromEnvironment({"zb.example:26500", false})->oauth.has_value());

  // The id from the first call is still set, so this completes the pair.
  SetAll({{"ZEEBE_CLIENT_SECRET", "s3cret"}});
  auto settings = SettingsFromEnvironment({"zb.example:26500", false});
  ASSERT_TRUE(settings->oauth.has_value());
  EXPECT_EQ(settings->oauth->clientId, "id");
  EXPECT_EQ(settings->oauth->clientSecret, "s3cret");
  // With no audience set, it is the gateway address without its port.
  EXPECT_EQ(settings->oauth->audience, "zb.example");
  EXPECT_EQ(settings->oauth->authorizationServerUrl, "https://login.cloud.camunda.io/oauth/token/");
  EXPECT_EQ(settings->oauth->scope, "");

  // The credentials remain from the calls above; these three variables replace the fallbacks
  // checked before.
  SetAll({{"ZEEBE_TOKEN_AUDIENCE", "aud"},
          {"ZEEBE_TOKEN_SCOPE", "scope"},
          {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://auth.example/token"}});
  settings = SettingsFromEnvironment({"zb.example:26500", false});
  EXPECT_EQ(settings->oauth->audience, "aud");
  EXPECT_EQ(settings->oauth->scope, "scope");
  EXPECT_EQ(settings->oauth->authorizationServerUrl, "https://auth.example/token");
}

// The bad keep-alive fails while the settings are read, the two certificate cases later, when the
// client is created. Both kinds must carry the same prefix.
TEST_F(ZeebeEnvTest, NewZeebeFailures) {
  struct Case {
    std::string name;
    config::Zeebe section;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The certificate cases switch plaintext off, because the CA file is ignored otherwise. The last
  // one needs /etc/hostname to be readable on the test machine: it stands for a file that opens
  // but holds no certificate.
  const std::vector<Case> cases = {
      {"bad keep-alive",
       {"127.0.0.1:1", true},
       {{"ZEEBE_KEEP_ALIVE", "x"}},
       "创建流程引擎客户端错误: keep alive must be expressed as positive number of milliseconds: "
       "\"x\" is not a whole number"},
      {"missing CA file with TLS",
       {"127.0.0.1:1", false},
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       "创建流程引擎客户端错误: open /nonexistent/ca.pem: no such file or directory"},
      {"CA file without certificates",
       {"127.0.0.1:1", false},
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/etc/hostname"}},
       "创建流程引擎客户端错误: credentials: failed to append certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAll();
    SetAll(c.env);
    Opened opened = NewZeebe(c.section);
    ASSERT_FALSE(opened.status.ok());
    EXPECT_EQ(opened.status.message(), c.error);
    EXPECT_EQ(opened.client, nullptr);
    // The cleanup is empty after a failure, so a caller must check the status before calling it.
    EXPECT_FALSE(opened.cleanup);
  }
}

// Uses the same missing path that makes NewZeebe fail under TLS; only the plaintext switch
// differs.
TEST_F(ZeebeEnvTest, CaFileIsIgnoredForPlaintext) {
  SetAll({{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}});
  Opened opened = NewZeebe({"127.0.0.1:1", true});
  ASSERT_TRUE(opened.status.ok()) << opened.status.message();
  ASSERT_NE(opened.client, nullptr);
  opened.cleanup();
}

// Records the failure commands it is given; answers with `answer`.
class RecordingJobClient : public JobClient {
 public:
  Status CompleteJob(const Context&, std::int64_t, const std::string&) override { return OkStatus(); }
  Status FailJob(const Context&, const FailJobCommand& command) override {
    // Recorded before answering, so a command is kept even when the answer is an error.
    sent.push_back(command);
    return answer;
  }
  std::vector<FailJobCommand> sent;
  // Left as constructed it counts as success, which the first FailJob test depends on.
  Status answer;
};

// The first message holds %s, %d and {} to show that it is passed on as it is and never used as a
// format string. Retries of 0 become -1: the subtraction is not clamped.
TEST(FailJobTest, SendsRetriesMinusOneAndTheMessageUnchanged) {
  struct Case {
    int retries;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{3, "变量替换错误: 100%s %d {}"}, {1, "x"}, {0, ""}}) {
    RecordingJobClient client;
    ActivatedJob job;
    // Too large for 32 bits, so a key narrowed on the way would fail the comparison below.
    job.key = 2251799813685249;
    job.retries = c.retries;
    ASSERT_TRUE(FailJob(Context::Background(), client, job, "{}", c.message).ok());
    // Exactly one command per call: FailJob must not send twice.
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].jobKey, job.key);
    EXPECT_EQ(client.sent[0].retries, c.retries - 1);
    EXPECT_EQ(client.sent[0].errorMessage, c.message);
  }
}

// The job key is put in front of the client's message, while the error kind must survive the
// wrapping so that callers can still test for kNotFound.
TEST(FailJobTest, SendErrorNamesTheJob) {
  RecordingJobClient client;
  client.answer = Error("rpc error: code = NotFound desc = gone", ErrorKind::kNotFound);
  ActivatedJob job;
  job.key = 42;
  job.retries = 2;
  Status sent = FailJob(Context::Background(), client, job, "{}", "boom");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.message(), "fail job 42: rpc error: code = NotFound desc = gone");
  EXPECT_TRUE(sent.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace sms::zeebe
