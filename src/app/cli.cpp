/*
 * Turns the arguments after the program name into one outcome and then acts on it. Parse does the
 * reading and neither prints nor calls anything, so its result can be checked alone. RunApp maps
 * that result to text on the given stream, a returned error or a call of the action. The action
 * runs for a single outcome, the one that carries a configuration path.
 */
#include "src/app/cli.h"

#include <fmt/format.h>

#include <optional>

namespace sms::cli {
namespace {

enum class FlagKind { kConf, kHelp, kVersion, kUnknown };

// Expects the bare name, with dashes and "=value" already removed. Dash count and name length are
// therefore independent: "-conf" and "--c" both work.
FlagKind Lookup(const std::string& name) {
  if (name == "conf" || name == "c") return FlagKind::kConf;
  if (name == "help" || name == "h") return FlagKind::kHelp;
  if (name == "version" || name == "v") return FlagKind::kVersion;
  return FlagKind::kUnknown;
}

// Accepts exactly these spellings; others, such as "yes" or "tRUE", give nullopt, which Parse
// reports as a usage error.
std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False")
    return false;
  return std::nullopt;
}

ParsedArgs UsageError(std::string reason) {
  return {.outcome = ParsedArgs::Outcome::kUsageError, .conf = {}, .error = std::move(reason)};
}

}  // namespace

// The first malformed flag ends the parse at once, so "-h -x" is a usage error even though help
// was asked for before it.
ParsedArgs Parse(const std::vector<std::string>& args) {
  bool help = false, version = false;
  std::optional<std::string> conf;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag argument ends the flags
    if (arg == "--") break;
    // At most two dashes are removed. "---c" leaves "-c", which the next check refuses, as it does
    // "--=x" with its missing name.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return UsageError("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=", so "conf=a=b.yaml" gives the value "a=b.yaml". The value is copied
    // out before the name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) value = name.substr(eq + 1), name.resize(eq);
    switch (Lookup(name)) {
      case FlagKind::kUnknown:
        return UsageError("flag provided but not defined: -" + name);
      case FlagKind::kConf:
        // The next argument is taken whatever it looks like, so "-c -v" names a file "-v". The
        // increment keeps the loop from reading it again as a flag.
        if (!value && i + 1 < args.size()) value = args[++i];
        if (!value) return UsageError("flag needs an argument: -" + name);
        conf = *value;
        break;
      case FlagKind::kHelp:
      case FlagKind::kVersion: {
        // A switch takes a value only through "=". In "-v false" the switch is on, and "false"
        // then ends the flags.
        std::optional<bool> on = value ? ParseBool(*value) : true;
        // The result is empty only when ParseBool rejected a given text, so the value read for the
        // message is present.
        if (!on)
          return UsageError(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        (Lookup(name) == FlagKind::kHelp ? help : version) = *on;
        break;
      }
    }
  }
  // Help wins over version, and both win over a missing configuration path, so "-h" works without
  // "-c".
  if (help) return {.outcome = ParsedArgs::Outcome::kHelp, .conf = {}, .error = {}};
  if (version) return {.outcome = ParsedArgs::Outcome::kVersion, .conf = {}, .error = {}};
  if (!conf)
    return {
        .outcome = ParsedArgs::Outcome::kMissingFlag, .conf = {}, .error = "Required flag \"conf\" not set"};
  return {.outcome = ParsedArgs::Outcome::kRun, .conf = *conf, .error = {}};
}

std::string HelpText() {
  return fmt::format(
      "NAME:\n"
      "   {0} - {1}\n"
      "\n"
      "USAGE:\n"
      "   {0} [global options] [arguments...]\n"
      "\n"
      "VERSION:\n"
      "   {2}\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
      "   --help, -h              show help\n"
      "   --version, -v           print the version\n",
      kName, kUsage, VERSION);
}

Status RunApp(const std::vector<std::string>& args, std::ostream& out,
              const std::function<Status(const std::string& conf)>& action) {
  ParsedArgs parsed = Parse(args);
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::kHelp:
      out << HelpText() << std::flush;
      return OkStatus();
    case ParsedArgs::Outcome::kVersion:
      out << fmt::format("{} version {}\n", kName, VERSION) << std::flush;
      return OkStatus();
    case ParsedArgs::Outcome::kUsageError:
      // The reason is both printed here and returned, so the caller can log it too.
      out << "Incorrect Usage. " << parsed.error << "\n\n" << HelpText() << std::flush;
      return Error(parsed.error, ErrorKind::kInvalid);
    case ParsedArgs::Outcome::kMissingFlag:
      out << HelpText() << std::flush;
      return Error(parsed.error, ErrorKind::kInvalid);
    case ParsedArgs::Outcome::kRun:
      break;
  }
  // Reached only for kRun, since every other case returns inside the switch.
  return action(parsed.conf);
}

}  // namespace sms::cli
