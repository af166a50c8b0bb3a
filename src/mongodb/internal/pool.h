// The pool behind mongodb::Client, and the one place that turns driver
// errors into Error values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/metrics/metrics.h"
#include "src/mongodb/internal/wrappers.h"

namespace sms::mongodb::internal {

// Member order matters: the pool refers to the URI, so it is destroyed first.
struct Pool {
  UriPtr uri;
  PoolPtr pool;
  // Texts that must never reach an error or a log line (the URI's user
  // information), longest first.
  std::vector<std::string> secrets;
  // Where FromBson counts the driver's errors; none when empty. Set before
  // the client is shared.
  std::shared_ptr<const metrics::ErrorKindCounters> errors;

  // `text` with every secret that stands on its own (not inside a longer
  // word) replaced by "***".
  std::string Scrub(std::string text) const;
  // A driver error as an Error value, with secrets scrubbed.
  Error FromBson(const bson_error_t& error) const;
};

// The user information of a connection URI ("user:password" before the
// host list) and its parts, raw and percent-decoded; empty without one.
std::vector<std::string> UriSecrets(const std::string& uri);

}  // namespace sms::mongodb::internal
