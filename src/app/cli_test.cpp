#include "src/app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace sms::cli {
namespace {

using Outcome = ParsedArgs::Outcome;

TEST(Parse, FlagsSwitchesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Holds the path for kRun and the error text for the other outcomes; help and version leave it
    // empty.
    std::string conf_or_error;
  } cases[] = {
      {{"--conf", "a.yaml"}, Outcome::kRun, "a.yaml"},
      {{"-conf", "a.yaml"}, Outcome::kRun, "a.yaml"},
      {{"-c", "a.yaml"}, Outcome::kRun, "a.yaml"},
      {{"--c", "a.yaml"}, Outcome::kRun, "a.yaml"},
      {{"-c=a.yaml"}, Outcome::kRun, "a.yaml"},
      {{"--conf=a=b.yaml"}, Outcome::kRun, "a=b.yaml"},
      {{"-c", "-v"}, Outcome::kRun, "-v"},  // a value may begin with a dash
      {{"-c", "a.yaml", "--conf", "b.yaml"}, Outcome::kRun, "b.yaml"},
      {{"-c", "a.yaml", "rest", "-x"}, Outcome::kRun, "a.yaml"},  // flags end at the first argument
      {{"--", "-x"}, Outcome::kMissingFlag, "Required flag \"conf\" not set"},
      {{}, Outcome::kMissingFlag, "Required flag \"conf\" not set"},
      {{"file.yaml"}, Outcome::kMissingFlag, "Required flag \"conf\" not set"},
      {{"-v"}, Outcome::kVersion, ""},
      {{"--version"}, Outcome::kVersion, ""},
      {{"-h", "-v"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-v=false"}, Outcome::kMissingFlag, "Required flag \"conf\" not set"},
      {{"-x"}, Outcome::kUsageError, "flag provided but not defined: -x"},
      {{"--unknown=1", "-c", "a"}, Outcome::kUsageError, "flag provided but not defined: -unknown"},
      {{"--conf"}, Outcome::kUsageError, "flag needs an argument: -conf"},
      {{"-c"}, Outcome::kUsageError, "flag needs an argument: -c"},
      {{"---c", "a"}, Outcome::kUsageError, "bad flag syntax: ---c"},
      {{"-v=maybe"}, Outcome::kUsageError, "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since a vector has no stream operator of its own.
    std::string shown = ::testing::PrintToString(c.args);
    ParsedArgs parsed = Parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << shown;
    EXPECT_EQ(c.outcome == Outcome::kRun ? parsed.conf : parsed.error, c.conf_or_error) << shown;
  }
}

// The usage error prints its reason before the help, while the missing flag prints the help alone
// and gives its reason only in the returned status.
TEST(RunApp, PrintsAndReturnsWhatEachOutcomeAsks) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;
    bool action_called;
  } cases[] = {
      {{"-v"}, "sms version v3.0.4\n", "", false},
      {{"-h"}, HelpText(), "", false},
      {{}, HelpText(), "Required flag \"conf\" not set", false},
      {{"-x"},
       "Incorrect Usage. flag provided but not defined: -x\n\n" + HelpText(),
       "flag provided but not defined: -x",
       false},
      {{"-c", "sms.yaml"}, "", "action failed for sms.yaml", true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // Reset for each row, so a call made for one row cannot count for the next.
    bool called = false;
    Status st = RunApp(c.args, out, [&](const std::string& conf) -> Status {
      called = true;
      // The action fails on purpose with the path in its message. One comparison then shows both
      // that the path reached the action and that its error came back unchanged.
      return Error("action failed for " + conf);
    });
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << shown;
    // A successful status is expected to have an empty message, which is why the help and version
    // rows list "".
    EXPECT_EQ(st.message(), c.error) << shown;
    EXPECT_EQ(called, c.action_called) << shown;
  }
  // The table compares the output with HelpText() itself and would follow any change to it, so
  // these two checks pin parts of the literal text.
  EXPECT_THAT(HelpText(), ::testing::HasSubstr("--conf value, -c value  配置文件(.json,.yaml,.toml)"));
  EXPECT_THAT(HelpText(), ::testing::StartsWith("NAME:\n   sms - 短信服务\n"));
}

}  // namespace
}  // namespace sms::cli
