// Owning handles for libcurl objects.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace sms::zeebe::internal {

// unique_ptr skips the deleter for a null handle.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// Strings allocated by libcurl have to go back through curl_free, not free or delete.
struct CurlStringDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

}  // namespace sms::zeebe::internal
