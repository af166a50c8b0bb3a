/*
 * Runs an httplib server inside the test process. One listener thread accepts connections, and
 * pool threads turn each routed request into a RecordedRequest and pass it to Answer, which logs
 * it and asks the current handler for the reply. The handler, the log and the two flags sit behind
 * mu_, so a test can change them while requests are in flight. A held reply parks its pool thread
 * on released_cv_ until Release, which Stop calls before it stops the server and joins the
 * listener.
 */
#include "tests/support/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace sms::testsupport {
namespace {

// Threads answering requests; see Start.
constexpr std::size_t kThreads = 128;

// The packaged library listens with a backlog of 5, built in: a burst of new
// connections (a worker at a raised concurrency opening its kept
// connections at once) loses SYNs and waits a second for their
// retransmission. Listening again on the bound socket raises the backlog.
void RaiseListenBacklog(int port) {
  // The caller has a port but no descriptor, so the socket is found by scanning numbers 3 to 4095,
  // past the three standard streams.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    // getsockopt fails for closed numbers and for files that are not sockets, so those drop out
    // here along with connected sockets.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) ::listen(fd, 1024);
  }
}

bool EqualsFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  std::size_t q = req.target.find('?');
  // Without a '?' q is npos and substr takes the whole target. "/a?x=1" gives path "/a" and query
  // "x=1".
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // The server adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) return value;
  }
  // A missing header and one sent empty both give ""; HasHeader tells them apart.
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsFold(h.first, name); });
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) out.push_back(value);
  }
  return out;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  handler_ = [](const RecordedRequest&) { return CannedReply(200, "application/json", "{}"); };
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start() {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->server_->set_keep_alive_max_count(1000000);
  // In seconds: an idle connection gives its pool thread back after this long.
  s->server_->set_keep_alive_timeout(1);
  s->server_->set_tcp_nodelay(true);  // replies are written in pieces; no 40 ms Nagle stalls
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move, and the destructor joins the listener before the members go.
  auto route = [self = s.get()](const httplib::Request& req, httplib::Response& res) {
    CannedReply reply = self->Answer(Record(req));
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
    } else {
      // set_content would add a Content-Type header, so the body is set directly.
      res.body = reply.body;
    }
  };
  // Each kept connection holds one of the server's threads while it stays
  // open: enough threads for a worker at a raised concurrency.
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  const char* any = R"(.*)";
  s->server_->Get(any, route).Post(any, route).Put(any, route).Patch(any, route).Delete(any, route);
  int port = s->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("test HTTP server: cannot bind a port on 127.0.0.1", ErrorKind::kIO);
  s->port_ = port;
  // bind_to_any_port has already put the socket in the listening state, so the scan can recognise
  // it before the accept loop starts.
  RaiseListenBacklog(port);
  s->listener_ = std::thread([server = s->server_.get()] { server->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!s->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpServer::SetReply(CannedReply reply) {
  SetHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
  // A hold reply blocks again after a change of handler, even if Release ran before.
  released_ = false;
}

void HttpServer::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a request that has just checked the flag and is about to sleep cannot miss
    // the notification.
    released_ = true;
  }
  released_cv_.notify_all();
}

void HttpServer::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t HttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

CannedReply HttpServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the handler runs, so a test can see a held request while it is still waiting.
    if (recording_) requests_.push_back(request);
    // The copy is called without the lock: a slow handler does not stall other requests, and a
    // handler may itself call SetReply or Requests without deadlock.
    handler = handler_;
  }
  CannedReply reply = handler(request);
  if (reply.hold) {
    std::unique_lock<std::mutex> lock(mu_);
    released_cv_.wait(lock, [this] { return released_; });
    return CannedReply(504, "text/plain", "released");
  }
  return reply;
}

void HttpServer::Stop() {
  // Not joinable when Start failed before the thread began or when Stop has already run, so a
  // second call does nothing.
  if (!listener_.joinable()) return;
  // Held requests must wake first: the listener thread ends after the pool has drained, and join
  // would wait on them for good.
  Release();
  server_->stop();
  listener_.join();
}

}  // namespace sms::testsupport
