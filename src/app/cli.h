// The command line of the service: one required flag `conf` (alias `c`)
// naming the configuration file, a help switch (`help`, `h`) and a version
// switch (`version`, `v`). Flags are read until the first argument that is
// not one ("--" ends them too), as "-c x", "--conf x", "-c=x" or "--conf=x".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace sms::cli {

inline constexpr char kName[] = "sms";
inline constexpr char kUsage[] = "短信服务";
inline constexpr char VERSION[] = "v3.0.4";

struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kVersion, kUsageError, kMissingFlag };
  Outcome outcome = Outcome::kRun;
  std::string conf;   // kRun: the configuration file path
  std::string error;  // kUsageError, kMissingFlag: the reason
};

// Reads the arguments after the program name.
ParsedArgs Parse(const std::vector<std::string>& args);

std::string HelpText();

// Runs the command line: prints the help, the version ("sms version v3.0.4")
// or the usage error with the help to `out`, or calls `action` with the path
// of `conf`. Returns the parse error, the missing-flag error
// ("Required flag \"conf\" not set") or the action's error.
Status RunApp(const std::vector<std::string>& args, std::ostream& out,
              const std::function<Status(const std::string& conf)>& action);

}  // namespace sms::cli
