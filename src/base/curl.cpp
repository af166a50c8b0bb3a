#include "src/base/curl.h"

#include <mutex>

namespace sms::curlw {

ErrorKind KindOf(CURLcode code) {
  return code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIO;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace sms::curlw
