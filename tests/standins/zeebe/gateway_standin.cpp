#include "tests/standins/zeebe/gateway_standin.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace sms::testsupport {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// curl may deliver one reply in several pieces, so each is appended. Returning anything but the
// full byte count would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A file that cannot be opened yields an empty string, so the start-up error that quotes the log
// can still be built.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A zero grpcPort is replaced before the object is built, so address() and later restarts see the
// concrete port.
Result<std::unique_ptr<GatewayStandin>> GatewayStandin::Start(GatewayStandinOptions options) {
  if (options.grpcPort == 0) options.grpcPort = FreePort();
  std::unique_ptr<GatewayStandin> standin(new GatewayStandin(std::move(options)));
  standin->dir_ = std::make_unique<TempDir>("zeebe-standin");
  if (Status started = standin->Launch(); !started) return started.error();
  return standin;
}

Status GatewayStandin::Launch() {
  control_port_ = FreePort();
  ProcessOptions p;
  p.program = SMS_GATEWAY_STANDIN;
  p.args = {"--port", std::to_string(options_.grpcPort), "--control-port", std::to_string(control_port_)};
  if (!options_.tlsCert.empty()) {
    p.args.insert(p.args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
  }
  p.output = dir_->path() / "gateway.log";
  auto process = ChildProcess::Start(p);
  if (!process) return process.error();
  // Stored before the wait, so a process that never starts listening still belongs to this object
  // and can be ended by Kill.
  process_ = std::move(*process);
  // The control port opens after the gRPC port is bound.
  if (!WaitForPort(control_port_, std::chrono::milliseconds(15000))) {
    return Error("gateway stand-in did not start: " + ReadFile(p.output));
  }
  return OkStatus();
}

// A second call finds process_ null and does nothing, which lets Restart follow an explicit Kill.
void GatewayStandin::Kill() {
  if (process_) process_->Stop(std::chrono::milliseconds(0));
  process_.reset();
}

Status GatewayStandin::Restart() {
  Kill();
  return Launch();
}

void GatewayStandin::CurlHandleDeleter::operator()(void* handle) const noexcept { curl_easy_cleanup(handle); }

Result<nlohmann::json> GatewayStandin::Request(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) {
  MutexLock lock(control_mu_);
  if (!control_) control_.reset(curl_easy_init());
  CURL* curl = control_.get();
  // Without the reset, a GET after a POST would still carry the earlier call's body option,
  // pointing at a payload string that no longer exists.
  curl_easy_reset(curl);  // options only: the connection stays
  std::string url = controlUrl() + path;
  std::string payload = body.is_null() ? "" : body.dump();
  std::string reply;
  // curl keeps only a pointer to this list, so it must live until the transfer is done.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK)
    return Error(std::string("stand-in control: ") + curl_easy_strerror(code), ErrorKind::kIO);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The false turns parse exceptions off; a bad or empty body gives a discarded value, which the
  // next check reports together with the raw reply.
  auto json = nlohmann::json::parse(reply, nullptr, false);
  if (status != 200 || json.is_discarded()) {
    return Error("stand-in control: HTTP " + std::to_string(status) + " " + reply, ErrorKind::kReply);
  }
  return json;
}

Result<std::vector<std::int64_t>> GatewayStandin::Enqueue(const nlohmann::json& jobs) {
  auto enqueued = EnqueueTimed(jobs);
  if (!enqueued) return enqueued.error();
  return std::move(enqueued->keys);
}

Result<GatewayStandin::Enqueued> GatewayStandin::EnqueueTimed(const nlohmann::json& jobs) {
  auto reply = Request("POST", "/jobs", jobs);
  if (!reply) return reply.error();
  Enqueued enqueued;
  // Keys arrive as JSON strings and are converted here, so "4242" becomes the integer 4242.
  for (const auto& key : (*reply)["keys"]) enqueued.keys.push_back(std::stoll(key.get<std::string>()));
  enqueued.atMs = (*reply)["atMs"].get<double>();
  return enqueued;
}

Result<nlohmann::json> GatewayStandin::Commands() { return Request("GET", "/commands", nullptr); }
Result<nlohmann::json> GatewayStandin::State() { return Request("GET", "/state", nullptr); }
Result<nlohmann::json> GatewayStandin::Stats() { return Request("GET", "/stats", nullptr); }
Status GatewayStandin::Fault(const nlohmann::json& fault) {
  return Request("POST", "/faults", fault).status();
}
Status GatewayStandin::Auth(const nlohmann::json& settings) {
  return Request("POST", "/auth", settings).status();
}

Result<nlohmann::json> GatewayStandin::CommandsOf(const std::string& rpc) {
  auto all = Commands();
  if (!all) return all;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : *all) {
    if (c["rpc"] == rpc) out.push_back(c);
  }
  return out;
}

// The deadline is checked after a poll, so even a zero timeout asks once. A failed control call is
// simply retried, and last is filled before done runs, so on a timeout it holds the newest list
// received.
bool GatewayStandin::WaitForCommands(const std::function<bool(const nlohmann::json&)>& done,
                                     std::chrono::milliseconds timeout, nlohmann::json* last) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto commands = Commands();
    if (commands) {
      if (last) *last = *commands;
      if (done(*commands)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int CountOf(const nlohmann::json& commands, const std::string& rpc) {
  int n = 0;
  for (const auto& c : commands) n += c["rpc"] == rpc ? 1 : 0;
  return n;
}

}  // namespace sms::testsupport
