// Owning handles for libcurl objects, shared by every component that speaks
// HTTP (the API client, the SMS dispatch, the engine client's token fetch).
#pragma once

#include <curl/curl.h>

#include <memory>

#include "src/base/error.h"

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

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using String = std::unique_ptr<char, StringDeleter>;

// The kind of error a failed transfer is: kTimeout when curl's own time limit
// ended it, kIO for everything else. Callers refine it where they know more
// (a cancellation of theirs, a reply over their size bound).
ErrorKind KindOf(CURLcode code);

// Failures that show the request never reached the peer: no connection, no
// name or proxy resolved, no TLS session. Anything else may have been received.
inline constexpr CURLcode kNeverReachedPeer[] = {CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST,
                                                 CURLE_COULDNT_RESOLVE_PROXY, CURLE_SSL_CONNECT_ERROR};

// curl_global_init, once per process (never undone: handles may live in
// thread-local caches until the very end). Thread-safe.
void GlobalInit();

// Appends one line to a header list; false when curl runs out of memory.
inline bool Append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace sms::curlw
