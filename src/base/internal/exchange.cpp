/*
 * Steers one curl transfer from inside its callbacks. WriteHeader, WriteBody and AllowOneAttempt
 * get the Transfer as their user pointer; the first two fill its Response, and a flag records why
 * a transfer was ended. CheckCancel alone expects a Context there.
 */
#include "src/base/internal/exchange.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sms::curlw::internal {

int AllowOneAttempt(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->attempts++ == 0) return CURL_PREREQFUNC_OK;
  long sent = 0;  // request bytes written in this exchange so far
  // Only a successful query that reports zero bytes permits another attempt; a failed query counts
  // as sent.
  if (curl_easy_getinfo(transfer->handle, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0) {
    return CURL_PREREQFUNC_OK;
  }
  transfer->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string& body = transfer->response->body;
  // Tested before appending: with max_body 10 and 8 bytes held, a chunk of 3 is refused whole,
  // while one of 2 still fits.
  if (body.size() + size * count > transfer->request->max_body) {
    transfer->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  body.append(data, size * count);
  return size * count;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = &static_cast<Transfer*>(user)->response->headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100 Continue)
    return size * count;
  }
  std::size_t colon = line.find(':');
  // The blank line that ends the headers lands here. Returning less than the full size would make
  // curl abort.
  if (colon == std::string_view::npos) return size * count;
  headers->emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return size * count;
}

int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->CancelErr().ok() ? 0 : 1;
}

}  // namespace sms::curlw::internal
