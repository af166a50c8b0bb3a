// A whole local deployment for end-to-end runs of the built `sms` binary:
// redis-server, the document server, the engine gateway stand-in, a stand-in
// for the platform's core service (users) and the SMS provider stand-in, with
// sample data (a project's settings record and its access token).
//
// Thread safety: one Environment belongs to one test (or the demo's main
// thread). The core stand-in answers on its own threads; its settings are
// guarded inside HttpServer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "tests/standins/zeebe/gateway_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/mongo_server.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace sms::e2e {

inline constexpr const char* kProject = "p1";
inline constexpr const char* kAccessKeyId = "demo-id";
inline constexpr const char* kJobType = "sms";

struct User {
  std::string id;
  std::string phone;
};

class Environment {
 public:
  // Starts every peer and seeds the sample data; the service itself is
  // started by StartService.
  static Result<std::unique_ptr<Environment>> Start();
  ~Environment();

  // Writes the configuration and starts the service with `env` added to its
  // environment; waits until its worker polls the gateway.
  Status StartService(int log_level = 5, const std::map<std::string, std::string>& env = {});
  // Enqueues one job and waits for its first CompleteJob or FailJob command:
  // that command, or null when none came within `timeout`; an error when the
  // job could not be enqueued.
  Result<nlohmann::json> RunJob(const nlohmann::json& job, std::chrono::milliseconds timeout);
  // SIGTERM; returns the exit status (waitpid form) or -1.
  int StopService(std::chrono::milliseconds grace = std::chrono::seconds(10));
  testsupport::ChildProcess* service() { return service_.get(); }
  std::string ServiceLog(const std::string& log_name = "sms.log") const;
  // Another instance of the service on the same deployment (same
  // configuration), writing to `log_name` in dir(); not waited for.
  // `env` is added to the instances' environment (see SetServiceEnv).
  Result<std::unique_ptr<testsupport::ChildProcess>> StartInstance(
      const std::string& log_name, int log_level = 5, const std::map<std::string, std::string>& env = {});
  // Environment variables for the service instances started from now on
  // (SMS_* settings); SMS_ALIYUN_ENDPOINT is always set.
  void SetServiceEnv(std::map<std::string, std::string> env) { service_env_ = std::move(env); }
  // Writes the access token to Redis again (after a restart emptied it).
  Status SeedToken();

  // The users the core stand-in returns for any user query.
  void SetUsers(const std::vector<User>& users);
  // The core stand-in's answer to user queries, as it is.
  void SetUsersReply(std::string body);
  // Delays every core-service answer.
  void SetCoreDelay(std::chrono::milliseconds delay);
  // The HTTP status of every core-service answer (200 unless set).
  void SetCoreStatus(int status);
  std::size_t UserQueries() const;
  // The most core-service requests seen in progress at once, and a reset.
  int MaxConcurrentUserQueries() const { return max_core_in_flight_.load(); }
  void ResetConcurrency() { max_core_in_flight_ = core_in_flight_.load(); }
  int InFlightUserQueries() const { return core_in_flight_.load(); }
  std::vector<testsupport::RecordedRequest> CoreRequests() const;

  // The SMS stand-in's recorded requests: [{"params": {...}, "problems": [...], "answer": N}].
  Result<nlohmann::json> SentMessages() const;
  // The SMS stand-in's counts (GET /__stats; byTemplateParam per job).
  Result<nlohmann::json> SmsStats() const;
  // "ok", or {"mode": "refuse", ...}; see the stand-in's usage.
  Status SetSmsMode(const nlohmann::json& mode) const;
  // Stops the SMS stand-in (its port then refuses connections) and starts it
  // again on the same port, with its records and counts empty.
  void StopSmsStandin();
  Status StartSmsStandin();

  // A job of the service's type for project p1 with `config` as its node
  // configuration header and `variables` (p1's "#project" added).
  static nlohmann::json SmsJob(const nlohmann::json& config,
                               nlohmann::json variables = nlohmann::json::object());

  testsupport::GatewayStandin& gateway() { return *gateway_; }
  testsupport::RedisServer& redis() { return *redis_; }
  testsupport::MongoServer& mongo() { return *mongo_; }
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  Environment() = default;
  Status SeedData();
  Status WriteConfig(int log_level) const;
  testsupport::CannedReply AnswerCore() const;
  Result<std::string> SmsControl(const std::string& method, const std::string& path,
                                 const std::string& body) const;

  // Declaration order is start order; members are destroyed in reverse, so
  // the service stops before the peers it talks to.
  mutable std::mutex core_mu_;               // the core stand-in's answer, read on its threads
  std::string users_reply_;                  // guarded by core_mu_
  std::chrono::milliseconds core_delay_{0};  // guarded by core_mu_
  int core_status_ = 200;                    // guarded by core_mu_
  mutable std::atomic<int> core_in_flight_{0};
  mutable std::atomic<int> max_core_in_flight_{0};
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<testsupport::MongoServer> mongo_;
  std::unique_ptr<testsupport::GatewayStandin> gateway_;
  std::unique_ptr<testsupport::HttpServer> core_;
  int sms_port_ = 0;
  std::map<std::string, std::string> service_env_;
  std::unique_ptr<testsupport::ChildProcess> sms_standin_;
  std::unique_ptr<testsupport::ChildProcess> service_;
};

// Paths of the build and the source tree (from SMS_BINARY_DIR and
// SMS_SOURCE_DIR, falling back to the compile-time locations).
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

}  // namespace sms::e2e
