// The callbacks behind curlw::Perform: the request body handed out, the reply
// body and headers taken in, and the cancellation check. Each exchange owns
// one Transfer for the duration of its curl_easy_perform.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string_view>

#include "src/base/curl.h"

namespace sms::curlw::internal {

struct Transfer {
  const Request* request;
  Response* response;
  std::string_view upload;      // the request body still to hand to curl
  std::size_t uploaded = 0;     // body bytes handed to curl so far
  bool resend_refused = false;  // curl wanted to send a body that had gone out once
  bool body_too_large = false;
};

// CURLOPT_READFUNCTION / CURLOPT_SEEKFUNCTION: the body, handed out once.
// Rewinding a body that curl has already taken is refused: curl only does
// that to send the request again after a kept connection died, and the peer
// may have received it the first time.
std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user);
int SeekBody(void* user, curl_off_t offset, int origin);

// CURLOPT_WRITEFUNCTION: a body beyond the request's max_body ends the transfer.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user);
// CURLOPT_HEADERFUNCTION: keeps the headers of the last response.
std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user);
// CURLOPT_XFERINFOFUNCTION: ends the transfer once the context is cancelled.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace sms::curlw::internal
