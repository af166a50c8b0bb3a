// The HTTP exchange under the platform API client: one request, one reply,
// over libcurl.
//
// Connections: with reuse on, the transport keeps up to `kept` curl
// handles (each with its connection cache and TLS sessions) and sends every
// request on one of them, so keep-alive connections are reused; a request
// finding them all busy gets a connection of its own. With reuse off every
// request opens and closes its own connection.
//
// Thread safety: a Transport may be shared; Send may run on any number of
// threads at once (the kept handles are lent out one exchange at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/curl.h"
#include "src/base/error.h"

namespace sms::api {

struct HttpRequest {
  Method method = Method::kGet;
  std::string url;
  const Headers* headers = nullptr;      // sent as given, plus "Accept" (see Send)
  std::optional<std::string> body;       // nullopt: no body
  std::chrono::milliseconds timeout{0};  // whole exchange; 0: no limit
};

// The largest reply body accepted from a platform service.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// Handles kept for reuse at the least: enough for the job worker's default
// handler threads and whatever else calls the platform at the same time.
inline constexpr std::size_t kKeptConnections = 16;

// "application/json", "text/json; charset=utf-8", "application/vnd.x+json"...
bool IsJSONType(std::string_view content_type);

class Transport {
 public:
  // `kept` handles kept for reuse; 0: a fresh connection for every request.
  explicit Transport(std::size_t kept);

  // Sends the request. When the headers have no "Accept" and their
  // "Content-Type" is a JSON type, "Accept" carries that value. The time limit
  // is the request's, shortened to the context's deadline; cancelling the
  // context ends the exchange. Errors: `<Method> "<url>": <reason>` with kind
  // kTimeout, kCanceled or kIO; refused header names or values are kInvalid;
  // a body beyond kMaxReplyBytes ends the exchange with `<Verb> "<url>":
  // reply larger than 64 MiB` (kReply).
  Result<Reply> Send(const Context& ctx, const HttpRequest& request) const;

 private:
  mutable curlw::HandlePool handles_;
};

}  // namespace sms::api
