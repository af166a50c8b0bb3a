// Owning handles for libcurl objects and the one HTTP exchange shared by
// every component that speaks HTTP (the API client, the SMS dispatch, the
// engine client's token fetch).
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/base/thread_affine_stack.h"

namespace sms::curlw {

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct StringDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using String = std::unique_ptr<char, StringDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// The kind of error a failed transfer is: kTimeout when curl's own time limit
// ended it, kIO for everything else. Callers refine it where they know more
// (a cancellation of theirs, a reply over their size bound).
ErrorKind KindOf(CURLcode code);

// Failures that show the request never reached the peer: a URL or scheme
// refused before any connection, no connection, no name or proxy resolved,
// no TLS session. Anything else may have been received.
inline constexpr CURLcode kNeverReachedPeer[] = {CURLE_URL_MALFORMAT,         CURLE_UNSUPPORTED_PROTOCOL,
                                                 CURLE_COULDNT_CONNECT,       CURLE_COULDNT_RESOLVE_HOST,
                                                 CURLE_COULDNT_RESOLVE_PROXY, CURLE_SSL_CONNECT_ERROR};

// curl_global_init, once per process (never undone: handles may live in
// pools until the very end). Thread-safe.
void GlobalInit();

// Appends one line to a header list; false when curl runs out of memory.
inline bool Append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Curl handles that keep their connections (and TLS sessions) between
// exchanges. At most `kept` handles are kept; each keeps its own connection
// cache, so at most `kept` connections to one host stay open. An exchange
// finding every kept handle busy gets a one-off handle whose connection is
// closed afterwards: it never waits. With `kept` 0 every exchange opens and
// closes its own connection. All handles of a pool share one TLS session and
// name cache.
//
// Thread safety: Acquire and the release of a lease may run on any number of
// threads at once (the idle list is guarded by `mu_`, the shared caches by
// their own locks). The pool must outlive its leases.
class HandlePool {
 public:
  explicit HandlePool(std::size_t kept);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // One handle, owned by one exchange at a time; back to the pool when the
  // lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), handle_(std::move(other.handle_)), kept_(other.kept_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    CURL* get() const { return handle_.get(); }
    // The handle keeps its connection for later exchanges.
    bool kept() const { return kept_; }

   private:
    friend class HandlePool;
    Lease(HandlePool* pool, Easy handle, bool kept) : pool_(pool), handle_(std::move(handle)), kept_(kept) {}
    HandlePool* pool_;
    Easy handle_;  // null when curl could not make one
    bool kept_;
  };

  // A handle reset to curl's defaults (a kept one keeps its connections).
  Lease Acquire();
  std::size_t kept() const { return kept_; }

 private:
  void Release(Easy handle);
  Easy NewHandle() const;

  const std::size_t kept_;
  Share share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  Mutex mu_;
  ThreadAffineStack<Easy> idle_ SMS_GUARDED_BY(mu_);
  std::size_t made_ SMS_GUARDED_BY(mu_) = 0;  // kept handles made so far (idle or leased)
};

// One HTTP request.
struct Request {
  // "GET", "POST", ... A request with a body goes out as POST with that body;
  // a verb other than GET or POST is sent as given.
  std::string_view method = "GET";
  std::string url;
  const curl_slist* headers = nullptr;           // the caller's; null: curl's own
  std::optional<std::string_view> body;          // the caller's; nullopt: none
  const char* protocols = nullptr;               // such as "http,https"; null: curl's default
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: no limit
  bool verify_tls = true;                        // the peer's certificate and name
  bool path_as_is = false;                       // send "/../" and "/./" untouched
  bool capture_headers = false;                  // fill Response::headers
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  const Context* cancel = nullptr;  // when set, its cancellation ends the exchange
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, trimmed
};

// What an exchange came to. A request whose body went out on a kept
// connection that then died unanswered is never sent again: it fails with
// CURLE_GOT_NOTHING, as on a fresh connection. Only a request that surely did
// not reach the peer is sent again, on a fresh connection (curl does that for
// a kept connection found dead).
struct Outcome {
  CURLcode code = CURLE_OK;
  std::string detail;           // curl's own account of the failure; may be empty
  bool body_too_large = false;  // the reply body passed max_body (code: CURLE_WRITE_ERROR)
  bool no_handle = false;       // curl could not make a handle (code: CURLE_FAILED_INIT)
  long request_bytes = 0;       // the bytes of the request written to any connection
  Response response;

  bool ok() const { return code == CURLE_OK; }
  // kReply for a body over the bound, else KindOf(code).
  ErrorKind kind() const;
  // kAnswered for a response taken in whole; kNotSent when no connection
  // took a byte of the request (see kNeverReachedPeer); kMaybeSent else,
  // even for a connection refused on a retry after a kept one died.
  Reach reach() const;
  // curl's short text for the code ("Couldn't connect to server").
  const char* text() const { return curl_easy_strerror(code); }
};

// Runs the exchange on a handle of `pool`.
Outcome Perform(HandlePool& pool, const Request& request);

}  // namespace sms::curlw
