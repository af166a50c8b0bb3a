// The service's life from start to exit: start options, Run and Init.
//
// Run and Init run on the main thread only; Run blocks the termination
// signals for every thread before anything else starts, and waits for them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/util/ctx/context.h"
#include "service/util/errors/error.h"

namespace sms::app {

// The start options record.
struct Options {
  std::string ConfigFile;
  std::string Version;
};

// Sets one field of the start options.
using Option = std::function<void(Options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Subscribes to hang-up, interrupt, terminate and quit, then starts the
// service (Init). Returns only when start-up fails; otherwise waits for a
// stop signal, runs the clean-up, writes the exit line, waits one second and
// ends the process with status 0. Hang-up is logged and ignored.
Status Run(const Context& ctx, const std::vector<Option>& options);

// Loads the configuration (ending the process if it cannot), prints it when
// asked, writes the start line, configures the logger and completes start-up.
// Returns the service clean-up: the object graph's, then the logger's.
Result<std::function<void()>> Init(const Context& ctx, const std::vector<Option>& options);

// Configures the logger from the Log section of the configuration.
Result<std::function<void()>> InitLogger();

}  // namespace sms::app
