// The service's life from start to exit: start options, Run and Init.
//
// Run and Init run on the main thread only; Run blocks the termination
// signals for every thread before anything else starts, and waits for them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/app/startup.h"
#include "src/base/context.h"
#include "src/base/error.h"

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
Status Run(const Context& ctx, const std::vector<Option>& options, const Startup& startup);

// Loads the configuration (ending the process if it cannot), prints it when
// asked, writes the start line, configures the logger, makes the script
// runtime and completes start-up with `startup`. Returns the service
// clean-up: the start-up's, then the logger's.
Result<std::function<void()>> Init(const Context& ctx, const std::vector<Option>& options,
                                   const Startup& startup);

// Configures the logger from the Log section of the configuration.
Result<std::function<void()>> InitLogger();

// The program: parses the command line and runs the service with `startup`.
// Every outcome other than a configuration that cannot be loaded ends with
// status 0.
int Main(int argc, char** argv, const Startup& startup);

}  // namespace sms::app
