#include "src/sms_node/delivery.h"

#include "src/config/environment.h"

namespace sms::sms_node {

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  return config::ParseDuration(text);
}

Result<DeliverySettings> DeliverySettingsFromEnvironment() {
  const config::Environment& env = config::Env();
  DeliverySettings s;
  auto send_marker = env.Switch("SMS_SEND_MARKER");
  if (!send_marker) return send_marker.error();
  s.send_marker = *send_marker;
  for (auto [name, out] :
       {std::pair{"SMS_SEND_MARKER_TTL", &s.sent_ttl}, std::pair{"SMS_RETRY_BACKOFF", &s.retry_backoff},
        std::pair{"SMS_SHUTDOWN_GRACE", &s.shutdown_grace}, std::pair{"SMS_JOB_LEASE", &s.job_lease}}) {
    auto value = env.Duration(name);
    if (!value) return value.error();
    *out = *value;
  }
  for (auto [name, out] : {std::pair{"SMS_WORKER_CONCURRENCY", &s.worker_concurrency},
                           std::pair{"SMS_WORKER_MAX_JOBS", &s.worker_max_jobs}}) {
    auto value = env.Count(name);
    if (!value) return value.error();
    *out = static_cast<int>(*value);
  }
  return s;
}

}  // namespace sms::sms_node
