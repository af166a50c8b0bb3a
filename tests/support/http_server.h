// An HTTP server for tests, in this process, on a free 127.0.0.1 port.
//
// It records every request (method, raw path, raw query, headers, body) and
// answers with a chosen reply: a fixed one (SetReply) or one computed per
// request (SetHandler). A reply may also never come (`hold`): the handler
// waits until the server stops or Release() is called, for time-limit tests.
// Connections are kept alive, so clients that reuse connections can.
//
// Thread safety: every member may be called from any thread while the server
// runs; requests are served on the server's own worker threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace httplib {
class Server;
}

namespace sms::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, after "?" ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client side of the connection that carried it

  // The first value of a header (name matched without regard to case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every value sent under a name (without regard to case).
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::string content_type = "application/json";  // "" sends no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hold = false;  // never answer (until Release or Stop)

  CannedReply() = default;
  CannedReply(int status_code, std::string type, std::string text = {})
      : status(status_code), content_type(std::move(type)), body(std::move(text)) {}
  // A request that is never answered.
  static CannedReply Hold() {
    CannedReply reply;
    reply.hold = true;
    return reply;
  }
  CannedReply& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class HttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Listens on a free 127.0.0.1 port; answers 200 "{}" until told otherwise.
  static Result<std::unique_ptr<HttpServer>> Start();
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"

  void SetReply(CannedReply reply);
  void SetHandler(Handler handler);
  // Lets held requests finish (they answer 504) and stops holding new ones.
  void Release();

  // Recording is on at the start; benchmarks turn it off to keep the server's
  // own work per request small.
  void SetRecording(bool on);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();

  void Stop();

 private:
  HttpServer();
  CannedReply Answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  Handler handler_;                        // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  bool released_ = false;                  // guarded by mu_
  bool recording_ = true;                  // guarded by mu_
};

}  // namespace sms::testsupport
