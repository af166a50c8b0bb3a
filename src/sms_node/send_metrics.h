// The SMS node's figures for operators: its SMS requests by outcome, the
// provider's refusals by Code, and the time of one request.
//
// Thread safety: registered once by the object graph, then only read; every
// update is a lock-free increment on a handle into the registry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/metrics/metrics.h"

namespace sms::sms_node {

struct SendMetrics {
  std::optional<metrics::Counter> sends_accepted;
  std::optional<metrics::Counter> sends_refused;
  std::optional<metrics::Counter> sends_transport_error;
  std::optional<metrics::Counter> sends_skipped_sent;
  std::optional<metrics::Histogram> send_duration;
  // Refused SMS requests by the provider's Code, from a fixed list of the
  // codes it documents ("other" for the rest); every child made at
  // registration.
  std::map<std::string, metrics::Counter, std::less<>> refusals;

  // Registers the figures; the handles keep `registry` alive.
  static Result<std::shared_ptr<const SendMetrics>> Register(std::shared_ptr<metrics::Registry> registry);

  std::shared_ptr<const metrics::Registry> registry;  // the handles point into it

  // Counts one SMS request: accepted, refused (with its Code) or failed on the way.
  void CountSend(const Status& sent, double seconds) const;
  // Counts one refused SMS request under the provider's Code it carries.
  void CountRefusal(const Error& refusal) const;
};

}  // namespace sms::sms_node
