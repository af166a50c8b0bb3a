// Configures the process logger from the configuration's Log section.
#pragma once

#include <functional>

#include "src/base/error.h"
#include "src/config/sections.h"

namespace sms::logger {

// Sets the level and the form, and chooses the output by `Output` compared
// exactly: "stdout", "stderr", or "file" with a non-empty `OutputFile` (a
// rotating writer on OutputFile + ".YYYYmmddHHMM", linked from OutputFile);
// anything else leaves the output as it was. Returns the clean-up function
// (it does nothing), or the rotating writer's error, in which case the level
// and the form stay changed and the output stays as it was.
//
// Meant for start-up on the main thread; the changes are atomic, so threads
// that already log see either the old or the new settings.
Result<std::function<void()>> NewLogger(const config::Log& c);

}  // namespace sms::logger
