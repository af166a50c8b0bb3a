// Runs the gateway stand-in (the gateway-standin program built from this
// folder) as a child process for a test and talks to its control interface.
//
// Thread safety: the control calls may be made from any thread (they take
// turns on one kept HTTP connection); Start, Kill and Restart belong to the
// test's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "tests/support/process.h"

namespace sms::testsupport {

struct GatewayStandinOptions {
  int grpcPort = 0;     // 0: a free port
  std::string tlsCert;  // PEM files: serve TLS instead of plaintext
  std::string tlsKey;
};

class GatewayStandin {
 public:
  static Result<std::unique_ptr<GatewayStandin>> Start(GatewayStandinOptions options = {});
  ~GatewayStandin() = default;

  int grpcPort() const { return options_.grpcPort; }
  std::string address() const { return "127.0.0.1:" + std::to_string(options_.grpcPort); }
  std::string controlUrl() const { return "http://127.0.0.1:" + std::to_string(control_port_); }

  // Kills the process (no clean shutdown: open streams just break).
  void Kill();
  // Starts it again on the same gRPC port with empty state.
  Status Restart();

  // Enqueues jobs (a JSON object or a list of them; see README.md) and
  // returns their keys.
  Result<std::vector<std::int64_t>> Enqueue(const nlohmann::json& jobs);
  struct Enqueued {
    std::vector<std::int64_t> keys;
    double atMs = 0;  // when the stand-in queued them, on the clock of the commands' atMs
  };
  Result<Enqueued> EnqueueTimed(const nlohmann::json& jobs);
  // Every recorded command, oldest first: {rpc, request, code, at, ...}.
  Result<nlohmann::json> Commands();
  Result<nlohmann::json> State();
  // Per job key and in total: activations, lease expiries, completions, fails
  // with their retries and back-offs, commands refused (see zeebe/README.md).
  Result<nlohmann::json> Stats();
  // Injects a fault: {rpc, code, message, count, delayMs, jobKey, apply}.
  Status Fault(const nlohmann::json& fault);
  Status Auth(const nlohmann::json& settings);

  // Recorded commands of one rpc.
  Result<nlohmann::json> CommandsOf(const std::string& rpc);
  // Polls Commands() until `done` holds or `timeout` passes; returns the last
  // commands seen and whether `done` held.
  bool WaitForCommands(const std::function<bool(const nlohmann::json&)>& done,
                       std::chrono::milliseconds timeout, nlohmann::json* last = nullptr);

 private:
  explicit GatewayStandin(GatewayStandinOptions options) : options_(std::move(options)) {}
  Status Launch();
  Result<nlohmann::json> Request(const std::string& method, const std::string& path,
                                 const nlohmann::json& body);

  struct CurlHandleDeleter {
    void operator()(void* handle) const noexcept;
  };

  GatewayStandinOptions options_;
  int control_port_ = 0;
  Mutex control_mu_;
  // Kept between control calls so that a call does not pay for a connection.
  std::unique_ptr<void, CurlHandleDeleter> control_ SMS_GUARDED_BY(control_mu_);
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Counts the commands of `rpc` in a Commands() list.
int CountOf(const nlohmann::json& commands, const std::string& rpc);

}  // namespace sms::testsupport
