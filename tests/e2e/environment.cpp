#include "tests/e2e/environment.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "src/base/context.h"
#include "src/mongodb/mongodb.h"
#include "src/redisdb/redisdb.h"

namespace sms::e2e {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;

namespace {

constexpr const char* kAccessKeySecret = "demo-secret";  // the stand-in's test key, not a real one

// A variable that is set but empty counts as unset, so `SMS_BINARY_DIR=` still gives the fallback.
std::filesystem::path EnvPath(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

// Drops the value and keeps the outcome, with `what` put before the error message to tell which
// step failed.
template <class T>
Status Check(const Result<T>& result, const std::string& what) {
  if (result.ok()) return OkStatus();
  return Error(what + ": " + result.error().message());
}

// Keeps a started peer, or names the one that did not start.
template <class Peer>
Status Keep(Result<std::unique_ptr<Peer>> started, const char* what, std::unique_ptr<Peer>& into) {
  if (!started.ok()) return Error(std::string(what) + ": " + started.error().message());
  // Assigned on success alone, so a peer that failed to start leaves its member null.
  into = std::move(*started);
  return OkStatus();
}

}  // namespace

std::filesystem::path BinaryDir() { return EnvPath("SMS_BINARY_DIR", SMS_DEFAULT_BINARY_DIR); }
std::filesystem::path SourceDir() { return EnvPath("SMS_SOURCE_DIR", SMS_DEFAULT_SOURCE_DIR); }

Result<std::unique_ptr<Environment>> Environment::Start() {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Environment> env(new Environment());
  env->dir_ = std::make_unique<testsupport::TempDir>("sms-e2e");

  // Each peer starts only if the ones before it did, so `st` holds the first failure. On the early
  // return `env` is destroyed and takes the peers already started with it.
  Status st = Keep(testsupport::RedisServer::Start(), "redis-server", env->redis_);
  if (st.ok()) st = Keep(testsupport::MongoServer::Start(), "document server", env->mongo_);
  if (st.ok()) st = Keep(testsupport::GatewayStandin::Start(), "gateway stand-in", env->gateway_);
  if (st.ok()) st = Keep(testsupport::HttpServer::Start(), "core stand-in", env->core_);
  if (!st.ok()) return st.error();
  env->SetUsers({});
  // The handler outlives this function, while `env` is moved out to the caller. The object itself
  // stays at the same heap address, so the raw pointer remains valid, whereas a reference to `env`
  // would dangle.
  Environment* self = env.get();
  env->core_->SetHandler([self](const testsupport::RecordedRequest&) { return self->AnswerCore(); });

  if (st = env->StartSmsStandin(); !st.ok()) return st.error();
  if (st = env->SeedData(); !st.ok()) return st.error();
  return env;
}

Environment::~Environment() {
  // `service_` is null if the service was never started, for example when Start gave up halfway.
  if (service_) service_->Stop(10s);
}

void Environment::StopSmsStandin() { sms_standin_.reset(); }

Status Environment::StartSmsStandin() {
  if (sms_port_ == 0) sms_port_ = testsupport::FreePort();
  ProcessOptions options;
  options.program = (BinaryDir() / "tests/standins/sms/sms-standin").string();
  options.args = {"--port", std::to_string(sms_port_), "--key",
                  std::string(kAccessKeyId) + ":" + kAccessKeySecret};
  options.output = dir() / "sms_standin.log";
  auto child = ChildProcess::Start(options);
  if (!child.ok()) return Error("SMS stand-in: " + child.error().message());
  // Stored before the wait, so the Environment owns the process even if the port never opens.
  sms_standin_ = std::move(*child);
  if (!testsupport::WaitForPort(sms_port_, 10s)) return Error("SMS stand-in did not listen");
  return OkStatus();
}

// The project's settings record (with its key pair) in the document store and
// its access token in the token hash, as the platform would have them.
Status Environment::SeedData() {
  config::Mongo mongo_settings;
  mongo_settings.Addr = mongo_->uri();
  mongo_settings.PoolSize = 4;
  mongo_settings.HeartbeatInterval = 10;
  mongo_settings.MaxConnIdleTime = 60;
  auto mongo = mongodb::NewMongoDB(mongo_settings);
  if (!mongo.status.ok()) return mongo.status;
  nlohmann::json setting = {{"id", "s1"},
                            {"name", "settings"},
                            {"sms", {{"appKey", kAccessKeyId}, {"appSecret", kAccessKeySecret}}}};
  Context ctx = Context::Background().WithTimeout(10s);
  auto saved = mongodb::SaveOne(ctx, mongodb::CollectionOf(*mongo.client, kProject, "setting"), setting);
  // Comes before the result is checked, so the client is released whether or not the save worked.
  mongo.cleanup();
  if (Status st = Check(saved, "seed settings"); !st.ok()) return st;
  return SeedToken();
}

// Opens a client of its own for each call, so it also works after Redis has been restarted.
Status Environment::SeedToken() {
  Context ctx = Context::Background().WithTimeout(10s);
  config::Redis redis_settings;
  redis_settings.Addrs = std::vector<std::string>{redis_->address()};
  redis_settings.PoolSize = 2;
  auto redis = redisdb::NewRedisDB(redis_settings);
  if (!redis.status.ok()) return redis.status;
  // `expiresAt` is in Unix seconds, 86400 s or one day ahead, so the token outlasts a test run.
  // Seeding again moves the expiry forward.
  nlohmann::json token = {
      {"tokenType", "Bearer"}, {"expiresAt", std::time(nullptr) + 86400}, {"accessToken", "e2e-token"}};
  // The hash field is the project id and its value is the token as JSON text.
  auto set = redis.client->HSet(ctx, "authToken", {{kProject, token.dump()}});
  redis.cleanup();
  return Check(set, "seed token");
}

Status Environment::WriteConfig(int log_level) const {
  std::ofstream out(dir() / "sms.yaml");
  out << "RunMode: e2e\n"
      << "FlowTypeName: " << kJobType << "\n"
      << "Log:\n  Level: " << log_level << "\n  Format: text\n  Output: stderr\n"
      << "Mongo:\n  Addr: " << mongo_->uri()
      << "\n  PoolSize: 8\n  HeartbeatInterval: 10\n  MaxConnIdleTime: 60\n"
      << "Redis:\n  Type: single\n  Addrs:\n    - " << redis_->address() << "\n  PoolSize: 8\n"
      << "API:\n  Schema: http\n  Host: " << core_->host() << "\n  Timeout: 60\n"
      << "Zeebe:\n  GatewayAddress: " << gateway_->address() << "\n  UsePlaintextConnection: true\n";
  return out.good() ? OkStatus() : Status(Error("cannot write the configuration"));
}

Status Environment::StartService(int log_level, const std::map<std::string, std::string>& env) {
  auto child = StartInstance("sms.log", log_level, env);
  if (!child.ok()) return child.error();
  // Stored before the wait, so an instance that never polls is still stopped by the destructor. An
  // instance held from an earlier call is replaced here, after the new one has been launched.
  service_ = std::move(*child);
  // Started means: the worker has asked the gateway for jobs.
  bool polling = gateway_->WaitForCommands(
      [](const nlohmann::json& commands) { return testsupport::CountOf(commands, "ActivateJobs") > 0; }, 20s);
  if (!polling) return Error("sms did not poll the gateway; log:\n" + ServiceLog());
  return OkStatus();
}

Result<std::unique_ptr<ChildProcess>> Environment::StartInstance(
    const std::string& log_name, int log_level, const std::map<std::string, std::string>& env) {
  // The instances share one sms.yaml, rewritten on each call with that call's log level.
  if (Status st = WriteConfig(log_level); !st.ok()) return st.error();
  ProcessOptions options;
  options.program = (BinaryDir() / "sms").string();
  options.args = {"--conf", (dir() / "sms.yaml").string()};
  options.env = service_env_;
  for (const auto& [name, value] : env) options.env[name] = value;
  options.env["SMS_ALIYUN_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(sms_port_) + "/";
  options.output = dir() / log_name;
  auto child = ChildProcess::Start(options);
  if (!child.ok()) return Error("sms: " + child.error().message());
  return std::move(*child);
}

Result<nlohmann::json> Environment::SmsStats() const {
  auto text = SmsControl("GET", "/__stats", "");
  if (!text.ok()) return text.error();
  // With exceptions turned off, bad input gives a discarded value, which becomes an error quoting
  // the text.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return Error("SMS stand-in: not JSON: " + *text);
  return parsed;
}

Result<nlohmann::json> Environment::RunJob(const nlohmann::json& job, std::chrono::milliseconds timeout) {
  auto keys = gateway_->Enqueue(job);
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return Error("the gateway stand-in enqueued no job");
  // Commands carry the key as a string, and a JSON number never equals a JSON string, so key 7 has
  // to be compared as "7".
  const std::string key = std::to_string(keys->front());
  nlohmann::json outcome;
  // The return value is not needed: `outcome` stays null on a timeout. Commands for other jobs are
  // passed over, and if the job failed several times the first FailJob in the list is taken.
  gateway_->WaitForCommands(
      [&](const nlohmann::json& commands) {
        for (const auto& c : commands) {
          if ((c["rpc"] == "CompleteJob" || c["rpc"] == "FailJob") && c["request"]["jobKey"] == key) {
            outcome = c;
            return true;
          }
        }
        return false;
      },
      timeout);
  return outcome;
}

int Environment::StopService(std::chrono::milliseconds grace) {
  if (!service_) return -1;
  // `service_` is kept, so service() still returns the stopped process; the -1 above means that
  // none was started.
  int status = service_->Stop(grace);
  return status;
}

std::string Environment::ServiceLog(const std::string& log_name) const {
  std::ifstream in(dir() / log_name);
  std::stringstream text;
  // A log that does not exist gives an empty string, not an error.
  text << in.rdbuf();
  return text.str();
}

void Environment::SetUsers(const std::vector<User>& users) {
  nlohmann::json reply = nlohmann::json::array();
  for (const auto& user : users) reply.push_back({{"id", user.id}, {"phone", user.phone}});
  std::lock_guard lock(core_mu_);
  users_reply_ = reply.dump();
}

void Environment::SetUsersReply(std::string body) {
  std::lock_guard lock(core_mu_);
  users_reply_ = std::move(body);
}

void Environment::SetCoreDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(core_mu_);
  core_delay_ = delay;
}

testsupport::CannedReply Environment::AnswerCore() const {
  std::string body;
  std::chrono::milliseconds delay;
  int status = 200;
  {
    std::lock_guard lock(core_mu_);
    body = users_reply_;
    delay = core_delay_;
    status = core_status_;
  }
  int now = ++core_in_flight_;
  // Raises the maximum without a lock. With `now` 3 and `seen` 2 it tries to swap 2 for 3; if
  // another thread has stored 4 meanwhile, the failed exchange loads 4 into `seen` and the loop
  // ends.
  int seen = max_core_in_flight_.load();
  while (now > seen && !max_core_in_flight_.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(delay);
  --core_in_flight_;
  return testsupport::CannedReply(status, "application/json", body);
}

void Environment::SetCoreStatus(int status) {
  std::lock_guard lock(core_mu_);
  core_status_ = status;
}

std::size_t Environment::UserQueries() const { return core_->RequestCount(); }

std::vector<testsupport::RecordedRequest> Environment::CoreRequests() const { return core_->Requests(); }

Result<std::string> Environment::SmsControl(const std::string& method, const std::string& path,
                                            const std::string& body) const {
  std::vector<std::string> args = {"-s", "-X", method,
                                   "http://127.0.0.1:" + std::to_string(sms_port_) + path};
  if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
  }
  auto result = testsupport::RunCommand("curl", args, 10s);
  if (!result.ok()) return result.error();
  // curl runs without `-f`, so it exits with 0 on an HTTP error status too. Success here means
  // that an answer arrived, not that it was a 200.
  if (result->exit_code != 0) return Error("curl failed: " + result->output);
  return result->output;
}

Result<nlohmann::json> Environment::SentMessages() const {
  auto text = SmsControl("GET", "/__requests", "");
  if (!text.ok()) return text.error();
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return Error("SMS stand-in: not JSON: " + *text);
  return parsed;
}

Status Environment::SetSmsMode(const nlohmann::json& mode) const {
  // dump() keeps the quotes of a plain string, so the mode "ok" is sent as valid JSON.
  auto text = SmsControl("POST", "/__mode", mode.dump());
  return text.ok() ? OkStatus() : Status(text.error());
}

// `variables` is taken by value, so adding "#project" leaves the caller's object alone; a project
// already present is kept. A `config` that is a string goes into the header unchanged, which
// allows text that is not JSON, while other values are serialized.
nlohmann::json Environment::SmsJob(const nlohmann::json& config, nlohmann::json variables) {
  if (!variables.contains("#project")) variables["#project"] = kProject;
  return {{"type", kJobType},
          {"bpmnProcessId", "sms-process"},
          {"elementId", "sms-task"},
          {"retries", 3},
          {"customHeaders", {{"config", config.is_string() ? config.get<std::string>() : config.dump()}}},
          {"variables", variables}};
}

}  // namespace sms::e2e
