// Owning handles for libcurl objects.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace sms::api::curlw {

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init, once per process (never undone: handles may live in
// thread-local caches until the very end).
void GlobalInit();

// Appends one line to a header list; false when curl runs out of memory.
inline bool Append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace sms::api::curlw
