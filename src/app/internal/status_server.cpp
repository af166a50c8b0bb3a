#include "src/app/internal/status_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/base/json.h"
#include "src/base/mutex.h"
#include "src/config/environment.h"

namespace sms::app::internal {

struct StatusServer::State {
  std::shared_ptr<const metrics::Registry> registry;
  std::function<void(bool ready)> on_round;
  std::vector<ReadinessCheck> checks;
  std::chrono::milliseconds check_interval{5000};
  httplib::Server http;
  int port = 0;
  std::thread listener;
  std::thread checker;

  Mutex mu;
  std::condition_variable wake;
  bool stopping SMS_GUARDED_BY(mu) = false;
  std::vector<std::string> down SMS_GUARDED_BY(mu);  // names of the checks that failed last
  bool checked SMS_GUARDED_BY(mu) = false;           // false until the first round ran

  void RunChecks();
  void CheckLoop();
  std::string ReadyBody(int* status);
};

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto parsed = config::ParseHostPort(text);
  if (!parsed) {
    return Error("SMS_HTTP_ADDR \"" + std::string(text) + "\" is not a listen address such as 127.0.0.1:9464",
                 ErrorKind::kInvalid);
  }
  return ListenAddress{std::move(parsed->host), parsed->port};
}

void StatusServer::State::RunChecks() {
  std::vector<std::string> failed;
  for (const auto& check : checks) {
    if (!check.up()) failed.push_back(check.name);
  }
  if (on_round) on_round(failed.empty());
  MutexLock lock(mu);
  down = std::move(failed);
  checked = true;
}

void StatusServer::State::CheckLoop() {
  for (;;) {
    RunChecks();
    MutexLock lock(mu);
    if (wake.wait_for(lock.native(), check_interval, [this]() SMS_REQUIRES(mu) { return stopping; })) return;
  }
}

std::string StatusServer::State::ReadyBody(int* status) {
  MutexLock lock(mu);
  json::Value body = json::Value::object();
  const bool ready = checked && down.empty();
  body["ready"] = ready;
  if (!checked) body["down"] = json::Value::array({"unchecked"});
  if (!down.empty()) body["down"] = down;
  *status = ready ? 200 : 503;
  return body.dump();
}

Result<std::unique_ptr<StatusServer>> StatusServer::Start(const ListenAddress& address,
                                                          std::shared_ptr<const metrics::Registry> registry,
                                                          std::vector<ReadinessCheck> checks,
                                                          std::chrono::milliseconds check_interval,
                                                          std::function<void(bool ready)> on_round) {
  auto state = std::make_unique<State>();
  state->registry = std::move(registry);
  state->on_round = std::move(on_round);
  state->checks = std::move(checks);
  state->check_interval = check_interval;
  State* s = state.get();
  s->http.Get("/metrics", [s](const httplib::Request&, httplib::Response& res) {
    res.set_content(s->registry->Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  s->http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  s->http.Get("/readyz", [s](const httplib::Request&, httplib::Response& res) {
    int status = 503;
    res.set_content(s->ReadyBody(&status), "application/json");
    res.status = status;
  });
  // Address reuse for a quick restart, but no port sharing: a second
  // instance on the same address must fail rather than split the scrapes.
  s->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 (tests) takes any free port.
  s->port = address.port == 0 ? s->http.bind_to_any_port(address.host)
                              : (s->http.bind_to_port(address.host, address.port) ? address.port : -1);
  if (s->port <= 0) {
    return Error("SMS_HTTP_ADDR " + address.host + ":" + std::to_string(address.port) + " cannot be bound",
                 ErrorKind::kIO);
  }
  s->listener = std::thread([s] { s->http.listen_after_bind(); });
  // Stop only ends a server that is already listening: wait until it is.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s->http.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s->http.is_running()) {
    s->listener.join();  // listen_after_bind has given up
    return Error("SMS_HTTP_ADDR " + address.host + ":" + std::to_string(s->port) + " cannot be served",
                 ErrorKind::kIO);
  }
  s->checker = std::thread([s] { s->CheckLoop(); });
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(state)));
}

StatusServer::StatusServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

int StatusServer::port() const { return state_->port; }

void StatusServer::Stop() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->http.stop();
  if (state_->listener.joinable()) state_->listener.join();
  if (state_->checker.joinable()) state_->checker.join();
}

StatusServer::~StatusServer() { Stop(); }

}  // namespace sms::app::internal
