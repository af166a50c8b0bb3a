// Retry back-off for failed jobs: how long the engine waits before it offers
// a failed job again.
//
// A failure whose cause lies outside the job (a store or a platform service
// unreachable, timing out or answering 5xx, work held by another attempt)
// gets a back-off that doubles with every failure the job shows, with jitter
// and a cap, so that a short outage is outlasted rather than turned into an
// incident. A failure caused by the job's own data gets none: retrying it
// sooner or later changes nothing.
//
// Thread safety: the functions keep no shared state (the jitter source is
// per thread).
#pragma once

#include <chrono>
#include <cstdint>

#include "src/base/error.h"

namespace sms::flow {

// The retries a job starts with unless its process says otherwise; a job with
// fewer has failed that many times before.
inline constexpr std::int32_t kUsualRetries = 3;
// The longest back-off, whatever the base and the failures.
inline constexpr std::chrono::milliseconds kMaxRetryBackoff{300000};
// Each back-off is drawn from [1 - kRetryJitter, 1 + kRetryJitter] times its value.
inline constexpr double kRetryJitter = 0.2;

// True for failures caused outside the job: timeouts, cancellations, broken or
// refused connections, closed clients and peers that cannot serve now.
bool IsOutsideCause(const Error& cause);

// base × 2^(failures seen), the failures seen being kUsualRetries − retries
// (none below zero), with jitter, capped at kMaxRetryBackoff. A base of 0
// gives 0.
std::chrono::milliseconds RetryBackoff(std::chrono::milliseconds base, std::int32_t retries);

// The longest a job that starts with kUsualRetries can live from its first
// activation to its last: every attempt holding its `lease` to the end, and
// every back-off between them drawn at its longest.
std::chrono::milliseconds LongestRetryChain(std::chrono::milliseconds base, std::chrono::milliseconds lease);

}  // namespace sms::flow
