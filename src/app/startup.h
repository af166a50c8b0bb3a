// The last step of start-up: what the service opens once its configuration,
// logger, script runtime and metrics are ready. The running service builds
// the object graph and registers the job worker (CompleteStartup); the
// lifecycle tests run the same program with a start-up that opens nothing
// (OpenNothing), so they need no peers. main() chooses which one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/metrics/metrics.h"
#include "src/script/script.h"

namespace sms::app {

// What the lifecycle makes before the start-up and hands to it.
struct Foundations {
  std::shared_ptr<script::Runtime> scripts;
  std::shared_ptr<metrics::Registry> metrics;
  // SMS_HTTP_ADDR, already checked: where the metrics and probes are served;
  // empty when they are off.
  std::string status_address;
};

// Opens what the service needs and returns the clean-up, which closes what
// was opened in the reverse order. On error, whatever was opened before the
// failing step is already closed.
using Startup =
    std::function<Result<std::function<void()>>(const Context& ctx, const Foundations& foundations)>;

// Builds the object graph, registers the worker for the configured job type
// and, when asked, serves the metrics and probes.
Result<std::function<void()>> CompleteStartup(const Context& ctx, const Foundations& foundations);

// Opens nothing; its clean-up has nothing to close.
Result<std::function<void()>> OpenNothing(const Context& ctx, const Foundations& foundations);

}  // namespace sms::app
