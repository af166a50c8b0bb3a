// The last step of start-up: what the service opens once its configuration,
// logger and script runtime are ready. The running service builds the object
// graph and registers the job worker (CompleteStartup); the lifecycle tests
// run the same program with a start-up that opens nothing (OpenNothing), so
// they need no peers. main() chooses which one.
#pragma once

#include <functional>
#include <memory>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/script/script.h"

namespace sms::app {

// Opens what the service needs and returns the clean-up, which closes what
// was opened in the reverse order. On error, whatever was opened before the
// failing step is already closed.
using Startup =
    std::function<Result<std::function<void()>>(const Context& ctx, std::shared_ptr<script::Runtime> scripts)>;

// Builds the object graph and registers the worker for the configured job type.
Result<std::function<void()>> CompleteStartup(const Context& ctx, std::shared_ptr<script::Runtime> scripts);

// Opens nothing; its clean-up has nothing to close.
Result<std::function<void()>> OpenNothing(const Context& ctx, std::shared_ptr<script::Runtime> scripts);

}  // namespace sms::app
