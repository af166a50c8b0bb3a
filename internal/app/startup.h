// The last step of start-up: building the object graph and registering the
// job worker. Kept behind this one function so that the graph can grow
// without touching the lifecycle code.
#pragma once

#include <functional>

#include "service/util/ctx/context.h"
#include "service/util/errors/error.h"

namespace sms::app {

// Builds the object graph, registers the worker and returns the graph's
// clean-up, which closes what was opened in the reverse order. On error,
// whatever was opened before the failing step is already closed.
Result<std::function<void()>> CompleteStartup(const Context& ctx);

}  // namespace sms::app
