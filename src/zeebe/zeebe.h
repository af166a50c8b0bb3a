// The workflow engine's gateway client: job activation through a job worker,
// the completion and failure commands, and the topology query.
//
// Thread safety: a Client is shared by the whole process. Every operation may
// run concurrently: the gRPC channel is thread-safe and the access token, when
// OAuth is on, is guarded by its own lock. A JobWorker runs its poller and
// handler threads itself; Close may be called from any thread except one of
// its own handlers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/sections.h"

namespace sms::zeebe {

// What an activated job is, without its payload. Field names follow the
// gateway protocol.
struct JobInfo {
  std::int64_t key = 0;
  std::string type;
  std::int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  std::int32_t processDefinitionVersion = 0;
  std::int64_t processDefinitionKey = 0;
  std::string elementId;
  std::int64_t elementInstanceKey = 0;
  std::string worker;
  std::int32_t retries = 0;
  std::int64_t deadline = 0;  // lease end, epoch ms
  std::string tenantId;
};

// An activated job as the gateway hands it out: what it is, and its payload.
struct ActivatedJob : JobInfo {
  std::string customHeaders;  // a JSON object of strings
  std::string variables;      // a JSON object
};

// The error message of a job handed back by a stopping worker (retries
// unchanged, no back-off) so that another instance takes it at once.
inline constexpr const char* kWorkerStoppedMessage = "the job worker stopped before it could finish the job";

struct FailJobCommand {
  std::int64_t jobKey = 0;
  std::int32_t retries = 0;
  std::string errorMessage;
  std::chrono::milliseconds retryBackOff{0};
};

class JobClient;

// The gateway's answer to a completion sent with CompleteJobThen.
struct CommandAnswer {
  Status status;
  // When the answer was taken: for a completion a worker's handler thread
  // collected after its next job, that moment, however long it was there.
  std::chrono::steady_clock::time_point at;
  JobClient& client;  // for the job's further commands
};
using AnswerHandler = std::function<void(const CommandAnswer& answer)>;

// The commands a job handler sends for its job. Errors read like the engine
// client's: "rpc error: code = NotFound desc = ...". The context's deadline
// bounds the call; a context already done fails without sending. A command
// refused with UNAVAILABLE or RESOURCE_EXHAUSTED (gateway restarting or under
// back-pressure) is sent again while the deadline leaves room, so that a job
// whose work is done still gets finished.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // `variables` is a JSON object text; empty sends none.
  virtual Status CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) = 0;
  virtual Status FailJob(const Context& ctx, const FailJobCommand& command) = 0;
  // Sends the completion and calls `then` once with the answer, after the
  // same retries as CompleteJob. This client waits for the answer and calls
  // `then` before returning. The client a job worker hands its handler may
  // return as soon as the command is sent: `then` runs later on one of the
  // worker's handler threads, before the worker's Close returns, so it may
  // block and send further commands through `answer.client`; it must not
  // use what the handler kept on its stack.
  // By value: a client that defers the answer keeps the handler.
  virtual void CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                               AnswerHandler then) {  // NOLINT(performance-unnecessary-value-param)
    Status sent = CompleteJob(ctx, jobKey, variables);
    then(CommandAnswer{std::move(sent), std::chrono::steady_clock::now(), *this});
  }
};

// Called once per activated job on one of the worker's handler threads; it
// completes or fails the job itself through the client it is given.
using JobHandler = std::function<void(JobClient& client, const ActivatedJob& job)>;

// Worker settings; the defaults are the engine client's own.
struct JobWorkerConfig {
  std::string jobType;
  JobHandler handler;
  std::string name = "default";
  std::chrono::milliseconds timeout{300000};  // job lease
  int maxJobsActive = 32;
  int concurrency = 4;  // handler threads
  std::chrono::milliseconds pollInterval{100};
  double pollThreshold = 0.3;                       // poll when held jobs <= round(maxJobsActive * threshold)
  std::chrono::milliseconds requestTimeout{10000};  // long poll; the call is abandoned 10 s later
  std::vector<std::string> fetchVariables;          // empty: all
};

class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops activating at once (an open activation call is cancelled rather than
  // waited for), hands buffered jobs and jobs still arriving back (FailJob with
  // their retries unchanged, no back-off and kWorkerStoppedMessage), lets
  // running handlers finish and returns. Idempotent; a second caller waits
  // until the first has finished.
  virtual void Close() = 0;
};

struct BrokerInfo {
  std::int32_t nodeId = 0;
  std::string host;
  std::int32_t port = 0;
  std::string version;
  std::int32_t partitions = 0;
};

struct Topology {
  std::vector<BrokerInfo> brokers;
  std::int32_t clusterSize = 0;
  std::int32_t partitionsCount = 0;
  std::int32_t replicationFactor = 0;
  std::string gatewayVersion;
};

class Client : public JobClient {
 public:
  // Opens a worker that starts polling at once.
  virtual Result<std::shared_ptr<JobWorker>> NewJobWorker(JobWorkerConfig config) = 0;
  virtual Result<Topology> GetTopology(const Context& ctx) = 0;
  // Closes every worker opened by this client (as JobWorker::Close does), then
  // the connection; later commands fail with a kClosed error. A second Close
  // returns "grpc: the client connection is closing".
  virtual Status Close() = 0;
};

// OAuth client credentials; a token is fetched when none is held, when it
// expires within 10 s, and once after an UNAUTHENTICATED reply.
struct OAuthSettings {
  std::string clientId;
  std::string clientSecret;  // secret: never logged
  std::string authorizationServerUrl = "https://login.cloud.camunda.io/oauth/token/";
  std::string audience;  // default: the gateway host
  std::string scope;     // sent only when set
};

struct ClientSettings {
  std::string gatewayAddress = "127.0.0.1:26500";
  bool usePlaintextConnection = false;
  std::string caCertificatePath;  // TLS: PEM roots; empty uses the system's
  std::chrono::milliseconds keepAlive{45000};
  std::optional<OAuthSettings> oauth;
  // The largest reply the client accepts: well above the gateway's usual
  // 4 MB message limit, so that one job with large variables does not make
  // the reply holding it (and the jobs beside it) unreadable.
  int maxReceiveBytes = kDefaultMaxReceiveBytes;
  static constexpr int kDefaultMaxReceiveBytes = 64 << 20;
};

// The settings for the "Zeebe" section after the engine client's environment
// variables (ZEEBE_ADDRESS, ZEEBE_HOST/PORT, ZEEBE_INSECURE_CONNECTION,
// ZEEBE_CA_CERTIFICATE_PATH, ZEEBE_KEEP_ALIVE, ZEEBE_CLIENT_ID/SECRET,
// ZEEBE_AUTHORIZATION_SERVER_URL, ZEEBE_TOKEN_AUDIENCE, ZEEBE_TOKEN_SCOPE)
// and the service's own SMS_ZEEBE_MAX_RECEIVE_BYTES (the reply bound in
// bytes, 4194304 to 2147483647) have been applied; an unusable value is an
// error naming the variable.
Result<ClientSettings> SettingsFromEnvironment(const config::Zeebe& section);

// Creates a client; the connection itself is made lazily by the first call.
Result<std::shared_ptr<Client>> NewClient(const ClientSettings& settings);

// Opens the service's client for the "Zeebe" section. On failure: no client,
// no clean-up and "创建流程引擎客户端错误: " followed by the error. The clean-up closes the client
// and logs a close error as "zb close error: %s".
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  Status status;
};
Opened NewZeebe(const config::Zeebe& section);

// Sends the failure command for `job` with its retries reduced by one (no
// lower bound), `message` as the error message and `retryBackOff` (0: offered
// again at once). On a send error: "fail job %d: %s".
Status FailJobWithMessage(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::string& message,
                          std::chrono::milliseconds retryBackOff = std::chrono::milliseconds(0));

template <class... Args>
Status FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job,
               fmt::format_string<Args...> format, Args&&... args) {
  return FailJobWithMessage(ctx, client, job, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace sms::zeebe
