// The optional HTTP listener for operators (SMS_HTTP_ADDR): Prometheus
// metrics, a liveness probe and a readiness probe.
//
//   GET /metrics  the registry in the text exposition format 0.0.4
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 {"ready":true} when every readiness check passes;
//                 503 {"ready":false,"down":["gateway","redis"]} otherwise
//
// Thread safety: the server answers on threads of its own, never on a job
// thread. The readiness checks run on the server's checker thread every
// `check_interval` (each must bound its own time); requests only read their
// last results. Stop (or the destructor) joins every thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/metrics/metrics.h"

namespace sms::app::internal {

// A named check of one dependency: true while it answers.
struct ReadinessCheck {
  std::string name;
  std::function<bool()> up;
};

// "host:port" with a numeric port from 1 to 65535 and a host that is an IPv4
// address, a name, or an IPv6 address in brackets ("[::1]:9464").
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

class StatusServer {
 public:
  // Binds `address` and starts answering; an error when the address cannot be
  // bound. The server keeps `registry` alive. `on_round`, when set, is told
  // after each round of checks whether all passed (the sms_ready gauge).
  static Result<std::unique_ptr<StatusServer>> Start(const ListenAddress& address,
                                                     std::shared_ptr<const metrics::Registry> registry,
                                                     std::vector<ReadinessCheck> checks,
                                                     std::chrono::milliseconds check_interval,
                                                     std::function<void(bool ready)> on_round = {});
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The port it listens on (useful when started on port 0 in tests).
  int port() const;
  void Stop();

  struct State;

 private:
  explicit StatusServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sms::app::internal
