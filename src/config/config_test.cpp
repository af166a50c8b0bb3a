#include "src/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "src/config/internal/reader.h"

namespace sms::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory holding a "config" folder; removed afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sms-config-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "config");
  }
  void TearDown() override {
    for (const auto& name : env_) unsetenv(name.c_str());
    fs::remove_all(root_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    fs::path path = root_ / "config" / name;
    std::ofstream(path) << text;
    return path.string();
  }
  std::string PathOf(const std::string& name) const { return (root_ / "config" / name).string(); }
  void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  Result<Config> LoadOne(const std::string& path) { return Load({path}); }

  fs::path root_;
  std::vector<std::string> env_;
};

struct FormatCase {
  std::string file;
  std::string text;
};

class FormatTest : public ConfigDir, public ::testing::WithParamInterface<FormatCase> {};

// The same settings written in every format the reader knows.
TEST_P(FormatTest, ReadsEveryFieldKind) {
  auto loaded = LoadOne(Write(GetParam().file, GetParam().text));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "debug");
  EXPECT_EQ(loaded->FlowTypeName, "sms");
  EXPECT_EQ(loaded->Log.Level, 5);
  EXPECT_TRUE(loaded->Zeebe.UsePlaintextConnection);
  EXPECT_EQ(loaded->Mongo.HeartbeatInterval, 15);
  EXPECT_EQ(loaded->Redis.Password, "p w");
  ASSERT_TRUE(loaded->Redis.Addrs.has_value());
  EXPECT_EQ(*loaded->Redis.Addrs, (std::vector<std::string>{"10.0.0.1:6379", "10.0.0.2:6379"}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        FormatCase{
            "sms.json",
            R"({"RunMode":"debug","FlowTypeName":"sms","Log":{"Level":5},"Zeebe":{"UsePlaintextConnection":true},
                       "Mongo":{"HeartbeatInterval":15},"Redis":{"Password":"p w","Addrs":["10.0.0.1:6379","10.0.0.2:6379"]}})"},
        FormatCase{
            "sms.yaml",
            "runMode: debug\nflowTypeName: sms\nlog:\n  level: 5\nzeebe:\n  usePlaintextConnection: true\n"
            "mongo:\n  heartbeatInterval: 15\nredis:\n  password: p w\n  addrs:\n    - 10.0.0.1:6379\n"
            "    - 10.0.0.2:6379\n"},
        FormatCase{
            "sms.yml",
            "runmode: debug\nflowtypename: sms\nlog: {level: '5'}\nzeebe: {usePlaintextConnection: 'true'}\n"
            "mongo: {heartbeatInterval: 15}\nredis: {password: \"p w\", addrs: "
            "'10.0.0.1:6379,10.0.0.2:6379'}\n"},
        FormatCase{"sms.toml",
                   "RunMode = \"debug\"\nFlowTypeName = \"sms\"\n[Log]\nLevel = 5\n[Zeebe]\n"
                   "UsePlaintextConnection = true\n[Mongo]\nHeartbeatInterval = 15\n[Redis]\n"
                   "Password = \"p w\"\nAddrs = [\"10.0.0.1:6379\", \"10.0.0.2:6379\"]\n"},
        FormatCase{"sms.env",
                   "# service\nRUNMODE=debug\nexport FLOWTYPENAME=sms\nLOG.LEVEL=5\n"
                   "ZEEBE.USEPLAINTEXTCONNECTION=true\nMONGO.HEARTBEATINTERVAL=15 # seconds\n"
                   "REDIS.PASSWORD=\"p w\"\nREDIS.ADDRS=10.0.0.1:6379,10.0.0.2:6379\n"},
        FormatCase{
            "sms.dotenv",
            "RunMode=debug\nFlowTypeName=sms\nlog.level=5\nzeebe.usePlaintextConnection=1\n"
            "mongo.heartbeatInterval=15\nredis.password='p w'\nredis.addrs=10.0.0.1:6379,10.0.0.2:6379\n"},
        FormatCase{"sms.properties",
                   "! service\nrunMode = debug\nflowTypeName: sms\nlog.level 5\n"
                   "zeebe.usePlaintextConnection=true\nmongo.heartbeatInterval=1\\\n    5\n"
                   "redis.password=p w\nredis.addrs=10.0.0.1:6379,10.0.0.2:6379\n"},
        FormatCase{"sms.ini",
                   "runMode = debug\nflowTypeName = sms\n; sections\n[log]\nlevel = 5\n[zeebe]\n"
                   "usePlaintextConnection = true\n[mongo]\nheartbeatInterval = 15 ; seconds\n[redis]\n"
                   "password = \"p w\"\naddrs = 10.0.0.1:6379,10.0.0.2:6379\n"}),
    [](const auto& info) {
      std::string name = info.param.file.substr(4);
      return name;
    });

TEST_F(ConfigDir, SearchTriesExtensionsInOrderAndParsesByTheGivenType) {
  Write("sms.json", "runMode: from-json-file\n");  // YAML text in a .json file
  Write("sms.yaml", "runMode: from-yaml-file\n");
  auto loaded = LoadOne(PathOf("sms.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "from-json-file");
}

TEST_F(ConfigDir, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  Write("sms.yaml", "runMode: relative\n");
  fs::path before = fs::current_path();
  fs::current_path(root_);
  auto loaded = LoadOne("config/sms.yaml");
  auto bare = LoadOne("sms.yaml");
  fs::current_path(before);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "relative");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), R"(Fatal error config file: Config File "sms" Not Found in "[]")");
}

TEST_F(ConfigDir, FileNameEndingInADotIsReadAsEnvironmentFile) {
  Write("sms.env", "RUNMODE=env-form\n");
  auto loaded = LoadOne(PathOf("sms."));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "env-form");
}

TEST_F(ConfigDir, FileWithoutExtensionIsTakenLast) {
  Write("sms", "runMode: bare\n");
  auto loaded = LoadOne(PathOf("sms.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "bare");
}

TEST_F(ConfigDir, LoadFailures) {
  Write("bad.yaml", "log: [unclosed\n");
  Write("other.json", "{}");
  Write("hcl.hcl", "a = 1\n");
  Write("list.yaml", "- a\n- b\n");
  Write("json.json", "{\"log\": ");
  std::string dir = (root_ / "config").string();
  struct Case {
    std::string path;
    std::string message;  // expected prefix
  } cases[] = {
      {PathOf("missing.yaml"),
       "Fatal error config file: Config File \"missing\" Not Found in \"[" + dir + "]\""},
      {PathOf("other.xyz"), "Fatal error config file: Unsupported Config Type \"xyz\""},
      {PathOf("other.YAML"), "Fatal error config file: Unsupported Config Type \"YAML\""},
      {PathOf("hcl.hcl"), "Fatal error config file: Unsupported Config Type \"hcl\""},
      {PathOf("bad.yaml"), "Fatal error config file: While parsing config: yaml: line "},
      {PathOf("list.yaml"), "Fatal error config file: While parsing config: the top level is not a mapping"},
      {PathOf("json.json"), "Fatal error config file: While parsing config: parse error"},
      {PathOf("nodot"), "Fatal error config file: Config File \"" + PathOf("nodot") + "\" has no type"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadOne(c.path);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_THAT(loaded.error().message(), StartsWith(c.message)) << c.path;
  }
}

// Files nested deeper than the readers walk are refused with a line, not a
// crash of the start; the parsers that descend once per level are stopped
// before they start.
TEST_F(ConfigDir, DeeplyNestedFilesAreRefused) {
  const int levels = 20'000;
  const std::string lists = std::string(levels, '[') + std::string(levels, ']');
  Write("deep.json", "{\"log\": " + lists + "}");
  Write(
      "maps.json", "{\"log\": " + [&] {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"k\":";
        return text + "1" + std::string(levels, '}') + "}";
      }());
  Write("deep.toml", "log = " + lists + "\n");
  Write("deep.yaml", "log: " + lists + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {"deep.json",
       "Fatal error config file: While parsing config: json: the value nests deeper than 10000 levels"},
      {"maps.json",
       "Fatal error config file: While parsing config: json: the value nests deeper than 10000 levels"},
      {"deep.toml",
       "Fatal error config file: While parsing config: toml: the value nests deeper than 10000 levels"},
      {"deep.yaml", "Fatal error config file: While parsing config: yaml: line 1: "},
  };
  for (const auto& [file, message] : cases) {
    auto loaded = LoadOne(PathOf(file.c_str()));
    ASSERT_FALSE(loaded.ok()) << file;
    EXPECT_THAT(loaded.error().message(), StartsWith(message)) << file;
  }
}

TEST_F(ConfigDir, WrongTypesAreDecodeErrors) {
  struct Case {
    std::string yaml;
    std::string reason;
  } cases[] = {
      {"log: {level: abc}", "cannot parse 'Log.Level' as int: invalid syntax \"abc\""},
      {"log: {level: 4.5}", "cannot parse 'Log.Level' as int: 4.5 is not a whole number"},
      {"log: {level: [1]}", "'Log.Level' expected type 'int', got unconvertible type 'list'"},
      {"redis: text", "'Redis' expected a map, got 'string'"},
      {"redis: {addrs: {a: 1}}", "'Redis.Addrs': source data must be a list, got 'map'"},
      {"mongo: {heartbeatInterval: 70000}", "cannot parse 'Mongo.HeartbeatInterval', 70000 overflows uint16"},
      {"mongo: {poolSize: -1}", "cannot parse 'Mongo.PoolSize', -1 overflows uint"},
      {"printConfig: maybe", "cannot parse 'PrintConfig' as bool: invalid syntax \"maybe\""},
      {"runMode: {a: 1}", "'RunMode' expected type 'string', got unconvertible type 'map'"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadOne(Write("sms.yaml", c.yaml));
    ASSERT_FALSE(loaded.ok()) << c.yaml;
    EXPECT_EQ(loaded.error().message(), "unable to decode into struct: 1 error(s) decoding: * " + c.reason)
        << c.yaml;
  }
}

TEST_F(ConfigDir, LooseConversionsAndUnknownKeys) {
  auto loaded = LoadOne(Write("sms.yaml",
                              "runMode: 12\nprintConfig: 'true'\nunknownKey: whatever\nlog: {level: '0x6', "
                              "rotationCount: '3', hookLevels: 'a,b,,c'}\n"
                              "influx: {timeout: '30'}\nredis: {password: 123456, addrs: ''}\n"
                              "cors: {allowOrigins: 5, enable: 1}\nhttp: {port: true}\nmqtt: {host: 1.5}\n"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RunMode, "12");
  EXPECT_TRUE(loaded->PrintConfig);
  EXPECT_EQ(loaded->Log.Level, 6);
  EXPECT_EQ(loaded->Log.RotationCount, 3u);
  EXPECT_EQ(loaded->Log.HookLevels, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(loaded->Influx.Timeout, 30);
  EXPECT_EQ(loaded->Redis.Password, "123456");
  EXPECT_EQ(loaded->Redis.Addrs, std::vector<std::string>{});
  EXPECT_EQ(loaded->CORS.AllowOrigins, std::vector<std::string>{"5"});
  EXPECT_TRUE(loaded->CORS.Enable);
  EXPECT_EQ(loaded->HTTP.Port, 1);
  EXPECT_EQ(loaded->MQTT.Host, "1.5");
  EXPECT_FALSE(loaded->GZIP.ExcludedPaths.has_value());
  EXPECT_FALSE(loaded->Mongo.Addr.size());
}

TEST_F(ConfigDir, KeysMatchWithoutRegardToCaseOnly) {
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {"FlowTypeName", "job"}, {"flowtypename", "job"}, {"FLOWTYPENAME", "job"}, {"flow_type_name", ""}};
  for (const auto& c : cases) {
    auto loaded = LoadOne(Write("sms.yaml", c.key + ": job\n"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->FlowTypeName, c.expected) << c.key;
  }
}

// Merge keys as common YAML readers take them: the mapping's own keys win,
// and of a list of merged mappings the earlier wins.
TEST(YamlMergeKeys, MergedMappingsFillWhatTheMappingLacks) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"one mapping", "base: &base {addr: h:1, poolsize: 4}\nredis:\n  <<: *base\n  poolsize: 8\n",
       R"({"base":{"addr":"h:1","poolsize":4},"redis":{"addr":"h:1","poolsize":8}})"},
      {"own key before the merge still wins", "base: &base {a: 1, b: 2}\nx:\n  b: 3\n  <<: *base\n",
       R"({"base":{"a":1,"b":2},"x":{"a":1,"b":3}})"},
      {"a list: the earlier wins", "one: &one {a: 1}\ntwo: &two {a: 2, b: 2}\nx:\n  <<: [*one, *two]\n",
       R"({"one":{"a":1},"two":{"a":2,"b":2},"x":{"a":1,"b":2}})"},
      {"nested merges", "a: &a {k: 1}\nb: &b {<<: *a, m: 2}\nc: {<<: *b}\n",
       R"({"a":{"k":1},"b":{"k":1,"m":2},"c":{"k":1,"m":2}})"},
      {"a quoted key is an ordinary key", "x: {\"<<\": {a: 1}}\n", R"({"x":{"<<":{"a":1}}})"},
  };
  for (const auto& c : cases) {
    auto tree = internal::ParseText(c.text, "yaml");
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.error().message();
    EXPECT_EQ(*tree, json::Value::parse(c.want)) << c.name << ": " << tree->dump();
  }
}

TEST_F(ConfigDir, MergeKeysReachTheConfiguration) {
  Write("sms.yaml",
        "common: &common\n  password: shared-secret\n  poolSize: 7\n"
        "redis:\n  <<: *common\n  addrs: [\"h:1\"]\n");
  auto loaded = LoadOne(PathOf("sms.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Redis.Password, "shared-secret");
  EXPECT_EQ(loaded->Redis.PoolSize, 7);
}

TEST_F(ConfigDir, EnvironmentOverridesKeysTheFileHolds) {
  struct Case {
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"redis: {password: file}",
       {{"REDIS.PASSWORD", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, "from-env"); }},
      {"redis: {type: single}",
       {{"REDIS.PASSWORD", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, ""); }},
      {"redis: {password: file}",
       {{"REDIS.PASSWORD", ""}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, "file"); }},
      {"runMode: file", {{"RUNMODE", "env"}}, [](const Config& c) { EXPECT_EQ(c.RunMode, "env"); }},
      {"log: {level: 2}", {{"LOG.LEVEL", "5"}}, [](const Config& c) { EXPECT_EQ(c.Log.Level, 5); }},
      {"redis: {addrs: [x]}",
       {{"REDIS.ADDRS", "a:1,b:2"}},
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"redis: {password: }",
       {{"REDIS.PASSWORD", "null-key"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, "null-key"); }},
      {"Log: {Level: 1}", {{"log.level", "6"}}, [](const Config& c) { EXPECT_EQ(c.Log.Level, 1); }},
  };
  for (auto& c : cases) {
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    auto loaded = LoadOne(Write("sms.yaml", c.yaml));
    for (const auto& [name, value] : c.env) unsetenv(name.c_str());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    SCOPED_TRACE(c.yaml);
    c.check(*loaded);
  }
}

TEST_F(ConfigDir, EnvironmentValueOfTheWrongTypeIsADecodeError) {
  SetEnv("LOG.LEVEL", "loud");
  auto loaded = LoadOne(Write("sms.yaml", "log: {level: 2}\n"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(), StartsWith("unable to decode into struct: "));
  EXPECT_THAT(loaded.error().message(), HasSubstr("'Log.Level'"));
}

TEST(MarshalIndent, WritesEveryFieldInOrderWithSecretsMasked) {
  Config c;
  c.RunMode = "debug<&>";
  c.Redis.Addrs = std::vector<std::string>{"a:1", "b:2"};
  c.Redis.Password = "redis-secret";
  c.Influx.Password = "influx-secret";
  c.MQTT.Password = "mqtt-secret";
  c.JWTAuth.SigningKey = "jwt-secret";
  c.Mongo.Addr = "mongodb://admin:mongo-secret@127.0.0.1:27017/?authSource=admin";
  c.CORS.AllowOrigins = std::vector<std::string>{};
  c.Influx.Timeout = 3;
  auto text = MarshalIndent(c);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text,
              StartsWith("{\n \"RunMode\": \"debug\\u003c\\u0026\\u003e\",\n \"PrintConfig\": false,\n"));
  EXPECT_THAT(*text,
              HasSubstr("\"Redis\": {\n  \"Type\": \"\",\n  \"Addrs\": [\n   \"a:1\",\n   \"b:2\"\n  ],\n"
                        "  \"Password\": \"******\",\n  \"PoolSize\": 0\n },\n"));
  EXPECT_THAT(*text, HasSubstr("\"Addr\": \"mongodb://******@127.0.0.1:27017/?authSource=admin\""));
  EXPECT_THAT(*text, HasSubstr("\"AllowOrigins\": [],\n  \"AllowMethods\": null"));
  EXPECT_THAT(*text, HasSubstr("\"Timeout\": 3\n"));
  EXPECT_THAT(*text, HasSubstr("\"Password\": \"\",\n  \"VHost\""));  // an empty secret stays empty
  EXPECT_THAT(
      *text,
      HasSubstr("\"Zeebe\": {\n  \"GatewayAddress\": \"\",\n  \"UsePlaintextConnection\": false\n }\n}"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(*text, HasSubstr("\"SigningKey\": \"******\""));
  EXPECT_THAT(*text, HasSubstr("\"Username\": \"\",\n  \"Password\": \"******\"\n }"));  // MQTT
  std::vector<std::string> order = {
      "\"RunMode\"", "\"FlowTypeName\"", "\"Log\"",     "\"Mongo\"", "\"Influx\"",      "\"Redis\"",
      "\"HTTP\"",    "\"Root\"",         "\"CORS\"",    "\"GZIP\"",  "\"RateLimiter\"", "\"MQ\"",
      "\"MQTT\"",    "\"RabbitMQ\"",     "\"JWTAuth\"", "\"API\"",   "\"Zeebe\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    std::size_t found = text->find("\n " + key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(MarshalIndent, MasksTheUserPartOfMongoAddresses) {
  struct Case {
    std::string addr, shown;
  } cases[] = {
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"mongodb://u:p@h:1/db", "mongodb://******@h:1/db"},
      {"mongodb://u:p@ss@h1,h2/?replicaSet=rs", "mongodb://******@h1,h2/?replicaSet=rs"},
      {"mongodb://h/?x=a@b", "mongodb://h/?x=a@b"},
      {"", ""},
      // Whatever the password holds, the user information and nothing else is masked.
      {"mongodb://u:p?ss@h:1", "mongodb://******@h:1"},
      {"mongodb://u:p/ss@h:1/db", "mongodb://******@h:1/db"},
      {"mongodb://u:p#s&s=1@h:1", "mongodb://******@h:1"},
      {"mongodb://u:p@h/x@h2:1/db?authSource=admin", "mongodb://******@h2:1/db?authSource=admin"},
      {"mongodb://u@p@@h", "mongodb://******@h"},
      {"mongodb://u:p@[::1]:27017,h2", "mongodb://******@[::1]:27017,h2"},
      {"mongodb://h:1/db@x", "mongodb://h:1/db@x"},
      {"mongodb://h1:1,h2:2/db?replicaSet=a@b;w=1", "mongodb://h1:1,h2:2/db?replicaSet=a@b;w=1"},
      {"mongodb://u:p@", "mongodb://******@"},  // reads neither way: masked to the last "@"
  };
  for (const auto& c : cases) {
    Config config;
    config.Mongo.Addr = c.addr;
    auto text = MarshalIndent(config);
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, HasSubstr("\"Addr\": \"" + c.shown + "\",\n  \"DBName\"")) << c.addr;
  }
}

TEST(Config, DebugModeAndRegion) {
  Config c;
  for (const char* mode : {"", "Debug", "debug ", "release"}) {
    c.RunMode = mode;
    EXPECT_FALSE(c.IsDebugMode()) << mode;
  }
  c.RunMode = "debug";
  EXPECT_TRUE(c.IsDebugMode());
  EXPECT_STREQ(REGIONID, "cn-hangzhou");
}

TEST_F(ConfigDir, MustLoadRunsOnce) {
  MustLoad({Write("sms.yaml", "runMode: first\n")});
  MustLoad({Write("other.yaml", "runMode: second\n")});
  MustLoad({PathOf("missing.yaml")});  // would end the process if it ran
  EXPECT_EQ(C.RunMode, "first");
}

}  // namespace
}  // namespace sms::config

namespace sms::config {
namespace {

TEST(SampleConfiguration, LoadsWithTheLocalDefaults) {
  const char* source = std::getenv("SMS_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "SMS_SOURCE_DIR is not set";
  auto loaded = Load({std::string(source) + "/configs/sms.yaml"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->FlowTypeName, "sms");
  EXPECT_EQ(loaded->Log.Level, 5);
  EXPECT_EQ(loaded->Log.Format, "text");
  EXPECT_EQ(loaded->Log.Output, "stderr");
  EXPECT_EQ(loaded->Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
  EXPECT_NE(loaded->Redis.Type, "cluster");
  EXPECT_EQ(loaded->Mongo.Addr, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(loaded->API.Host, "127.0.0.1:8080");
  EXPECT_EQ(loaded->Zeebe.GatewayAddress, "127.0.0.1:26500");
  EXPECT_TRUE(loaded->Zeebe.UsePlaintextConnection);
}

}  // namespace
}  // namespace sms::config
