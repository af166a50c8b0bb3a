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
  CURL* handle = nullptr;
  int attempts = 0;             // times curl was about to send the request
  bool resend_refused = false;  // curl wanted to send again a request that had gone out
  bool body_too_large = false;
};

// CURLOPT_PREREQFUNCTION for a request with a body: a second attempt within
// one exchange is refused once any of the first went out. curl only makes
// one to send the request again after a kept connection died, and the peer
// may have received it the first time; a first attempt that wrote nothing
// (the connection was found dead at the send) may go again.
int AllowOneAttempt(void* user, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                    int conn_local_port);

// CURLOPT_WRITEFUNCTION: a body beyond the request's max_body ends the transfer.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user);
// CURLOPT_HEADERFUNCTION: keeps the headers of the last response.
std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user);
// CURLOPT_XFERINFOFUNCTION: ends the transfer once the context is cancelled.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace sms::curlw::internal
