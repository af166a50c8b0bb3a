/*
 * Decides whether a failure earns a back-off and works out how long it lasts. RetryBackoff turns
 * the retries left into a failure count, grows the base with it, and draws a jitter factor before
 * capping. LongestRetryChain puts the largest factor through the same two helpers, so its bound
 * follows the formula of the real draws.
 */
#include "src/flow/retry.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace sms::flow {

bool IsOutsideCause(const Error& cause) {
  switch (cause.kind()) {
    case ErrorKind::kTimeout:
    case ErrorKind::kCanceled:
    case ErrorKind::kIO:
    case ErrorKind::kClosed:
    case ErrorKind::kUnavailable:
      return true;
    default:
      return false;
  }
}

namespace {

// base × 2^failures, capped at kMaxRetryBackoff, before the jitter.
double Grown(std::chrono::milliseconds base, int failures) {
  return std::min(static_cast<double>(base.count()) * static_cast<double>(1 << failures),
                  static_cast<double>(kMaxRetryBackoff.count()));
}

// The back-off for `grown` at jitter `factor`, capped again.
double Jittered(double grown, double factor) {
  return std::min(grown * factor, static_cast<double>(kMaxRetryBackoff.count()));
}

}  // namespace

std::chrono::milliseconds RetryBackoff(std::chrono::milliseconds base, std::int32_t retries) {
  if (base <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  // Retries above kUsualRetries count as no failure. The upper limit keeps the shift in Grown
  // within int: -100 retries would give 103, held at 16.
  const int failures = std::clamp(kUsualRetries - retries, 0, 16);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(1.0 - kRetryJitter, 1.0 + kRetryJitter);
  const double drawn = Jittered(Grown(base, failures), jitter(rng));
  // The cast truncates, so a base of 1 ms at factor 0.8 would become 0; a positive base yields at
  // least 1 ms.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(drawn)));
}

std::chrono::milliseconds LongestRetryChain(std::chrono::milliseconds base, std::chrono::milliseconds lease) {
  std::chrono::milliseconds chain = lease * kUsualRetries;
  if (base <= std::chrono::milliseconds::zero()) return chain;
  // The last attempt's failure ends the job: a back-off follows every
  // attempt but the last.
  for (int failures = 0; failures < kUsualRetries - 1; ++failures) {
    const double longest = Jittered(Grown(base, failures), 1.0 + kRetryJitter);
    // Rounded up where RetryBackoff truncates, so no draw exceeds its term.
    chain += std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(longest)));
  }
  return chain;
}

}  // namespace sms::flow
