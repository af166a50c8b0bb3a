// How the SMS node guards its sends, spaces its retries and stops: settings
// from SMS_* environment variables, as the loaded environment record holds
// them (src/config/environment.h, docs/configuration.md).
//
//   SMS_SEND_MARKER      on|off: the per-job send marker in Redis (default on)
//   SMS_SEND_MARKER_TTL  how long a "sent" marker is kept (default 24h)
//   SMS_RETRY_BACKOFF    the base of the retry back-off for failures caused
//                        outside the job (default 5s; 0: immediate retries)
//   SMS_SHUTDOWN_GRACE   how long a stop waits for jobs in flight (default 30s)
//   SMS_JOB_LEASE        the lease the worker asks for its jobs (default 5m)
//   SMS_WORKER_CONCURRENCY  jobs handled at once, one thread each (default 4)
//   SMS_WORKER_MAX_JOBS  jobs the worker holds activated at most (default 32)
//
// Durations are a number with a unit: ms, s, m or h ("1500ms", "2s", "24h"),
// or a bare "0".
//
// Thread safety: a plain value, copied where it is needed.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "src/base/error.h"

namespace sms::sms_node {

struct DeliverySettings {
  bool send_marker = true;
  std::chrono::milliseconds sent_ttl{std::chrono::hours(24)};
  std::chrono::milliseconds retry_backoff{std::chrono::seconds(5)};
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(30)};
  std::chrono::milliseconds job_lease{std::chrono::minutes(5)};
  int worker_concurrency = 4;
  int worker_max_jobs = 32;
};

// A duration "<n>ms|s|m|h" (or a bare "0"); nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The settings from the loaded environment record (config::Env()): the
// declared defaults with the variables that are set applied. A value that
// cannot be used is an error (kInvalid) naming the variable and what it takes.
// The marker check below is part of it.
Result<DeliverySettings> DeliverySettingsFromEnvironment();

// A send marker must outlive every re-delivery of its job: with the marker
// on, SMS_SEND_MARKER_TTL must cover the job lease of every attempt and the
// longest back-offs between them (flow::LongestRetryChain), or this is an
// error (kInvalid) saying so.
Status MarkerOutlivesTheJob(const DeliverySettings& settings);

}  // namespace sms::sms_node
