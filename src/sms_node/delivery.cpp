#include "src/sms_node/delivery.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace sms::sms_node {
namespace {

using std::chrono::milliseconds;

// Handler threads and held jobs beyond these would be a typing error rather
// than a plan: each handler is a thread with its own stack.
constexpr int kMaxWorkerConcurrency = 1024;
constexpr int kMaxWorkerJobs = 10000;

struct Bounds {
  milliseconds min;
  milliseconds max;
  const char* text;  // what the variable takes, for the error line
};

Status ReadDuration(const char* name, const Bounds& bounds, milliseconds& out) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return OkStatus();
  auto parsed = ParseDuration(value);
  if (!parsed || *parsed < bounds.min || *parsed > bounds.max) {
    return Error(fmt::format("{} \"{}\" is not {}", name, value, bounds.text), ErrorKind::kInvalid);
  }
  out = *parsed;
  return OkStatus();
}

Status ReadCount(const char* name, int max, int& out) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return OkStatus();
  const std::string_view text(value);
  int parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed < 1 || parsed > max) {
    return Error(fmt::format("{} \"{}\" is not a whole number from 1 to {}", name, text, max),
                 ErrorKind::kInvalid);
  }
  out = parsed;
  return OkStatus();
}

Status ReadSwitch(const char* name, bool& out) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return OkStatus();
  const std::string text(value);
  if (text == "on" || text == "true" || text == "1") {
    out = true;
  } else if (text == "off" || text == "false" || text == "0") {
    out = false;
  } else {
    return Error(fmt::format("{} \"{}\" is not on or off", name, text), ErrorKind::kInvalid);
  }
  return OkStatus();
}

}  // namespace

std::optional<milliseconds> ParseDuration(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty() && value == 0) return milliseconds(0);
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m") scale = 60'000;
  if (unit == "h") scale = 3'600'000;
  if (scale == 0 || value > (std::int64_t{1} << 40) / scale) return std::nullopt;
  return milliseconds(value * scale);
}

Result<DeliverySettings> DeliverySettingsFromEnvironment() {
  using namespace std::chrono_literals;
  DeliverySettings s;
  Status st = ReadSwitch("SMS_SEND_MARKER", s.send_marker);
  if (st.ok())
    st =
        ReadDuration("SMS_SEND_MARKER_TTL", {1min, 720h, "a time from 1m to 720h (such as 24h)"}, s.sent_ttl);
  if (st.ok())
    st = ReadDuration("SMS_RETRY_BACKOFF", {0ms, 300s, "a time from 0 to 300s (such as 5s; 0s: none)"},
                      s.retry_backoff);
  if (st.ok())
    st = ReadDuration("SMS_SHUTDOWN_GRACE", {0ms, 3600s, "a time from 0 to 3600s (such as 30s)"},
                      s.shutdown_grace);
  if (st.ok())
    st = ReadDuration("SMS_JOB_LEASE", {1s, 24h, "a time from 1s to 24h (such as 5m)"}, s.job_lease);
  if (st.ok()) st = ReadCount("SMS_WORKER_CONCURRENCY", kMaxWorkerConcurrency, s.worker_concurrency);
  if (st.ok()) st = ReadCount("SMS_WORKER_MAX_JOBS", kMaxWorkerJobs, s.worker_max_jobs);
  if (!st.ok()) return st.error();
  return s;
}

}  // namespace sms::sms_node
