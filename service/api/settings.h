// The platform API client's settings: the configuration's "API" section.
#pragma once

#include <cstdint>
#include <string>

namespace sms::api {

struct Settings {
  std::string Schema;        // URL scheme; "http" when empty
  std::string Host;          // host and port of the platform services
  std::int64_t Timeout = 0;  // seconds per request; 60 when 0
};

}  // namespace sms::api
