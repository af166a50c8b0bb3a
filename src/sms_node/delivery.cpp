/*
 * Turns the loaded environment record into DeliverySettings. Each variable is read and stored in
 * turn, the first unusable one ends the call with its error, and the marker's lifetime is checked
 * last because it depends on several of the values.
 */
#include "src/sms_node/delivery.h"

#include <fmt/format.h>

#include "src/config/environment.h"
#include "src/flow/retry.h"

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
  // Each name is paired with the address of the member it fills, so a new duration setting needs
  // just one more pair.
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
  if (Status covered = MarkerOutlivesTheJob(s); !covered.ok()) return covered.error();
  return s;
}

// A TTL equal to the chain is enough. With the defaults, 24 h is compared with 918 s and passes.
Status MarkerOutlivesTheJob(const DeliverySettings& s) {
  if (!s.send_marker) return OkStatus();
  const auto chain = flow::LongestRetryChain(s.retry_backoff, s.job_lease);
  if (s.sent_ttl >= chain) return OkStatus();
  // Rounds up to whole seconds for the message: 1500 ms becomes 2499 / 1000 = 2 s.
  auto seconds = [](std::chrono::milliseconds d) { return (d.count() + 999) / 1000; };
  return Error(
      fmt::format("SMS_SEND_MARKER_TTL ({} s) is shorter than the longest life of a job ({} s: "
                  "SMS_JOB_LEASE for each of {} attempts and the longest SMS_RETRY_BACKOFF back-offs "
                  "between them): a job offered again after its marker ended would send again",
                  seconds(s.sent_ttl), seconds(chain), flow::kUsualRetries),
      ErrorKind::kInvalid);
}

}  // namespace sms::sms_node
