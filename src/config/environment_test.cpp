// The environment settings reader: the value forms, unset against empty, the
// error lines, the loaded record, the declarations themselves and their
// agreement with docs/configuration.md.
#include "src/config/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

namespace sms::config {
namespace {

using namespace std::chrono_literals;

// The factors in environment.cpp have internal linkage, so the test table needs its own.
constexpr std::int64_t kS = 1000;

// A table of one variable of each type, with bounds to test against.
constexpr EnvVar kTable[] = {
    {.name = "T_TIME",
     .type = EnvType::kDuration,
     .fallback = "5s",
     .min = 0,
     .max = 300 * kS,
     .takes = "a time from 0 to 300s",
     .doc = "a duration"},
    {.name = "T_LEASE",
     .type = EnvType::kDuration,
     .min = 1 * kS,
     .max = 24 * 3600 * kS,
     .takes = "a time from 1s to 24h",
     .doc = "a duration with a lower bound and no fallback"},
    {.name = "T_COUNT",
     .type = EnvType::kCount,
     .fallback = "4",
     .min = 1,
     .max = 1024,
     .takes = "a whole number from 1 to 1024",
     .doc = "a count"},
    {.name = "T_SWITCH", .type = EnvType::kSwitch, .fallback = "on", .takes = "on or off", .doc = "a switch"},
    {.name = "T_TEXT", .type = EnvType::kText, .doc = "a text"},
    {.name = "T_URL",
     .type = EnvType::kUrl,
     .fallback = "https://example.com/",
     .takes = "an http:// or https:// URL",
     .doc = "a URL"},
    {.name = "T_ADDR", .type = EnvType::kAddress, .takes = "a listen address", .doc = "an address"},
    {.name = "T_MS", .type = EnvType::kMillisCount, .fallback = "45000", .takes = "ms expected", .doc = "ms"},
    {.name = "T_PIN",
     .type = EnvType::kCount,
     .min = 1000,
     .max = 9999,
     .takes = "a four-digit number",
     .doc = "a secret count",
     .secret = true},
};

// Reads kTable instead of the service's declarations, so these tests hold whatever the real
// variables and their bounds become. Names left out of `values` are unset and take their
// fallbacks.
Environment With(std::map<std::string, std::string> values) {
  return Environment::Read(LookupIn(std::move(values)), kTable);
}

// The error text of reading `name` = `value`, or "accepted".
template <class Get>
std::string ErrorOf(const std::string& name, const std::string& value, Get get) {
  Environment env = With({{name, value}});
  auto got = get(env);
  if (got.ok()) {
    EXPECT_TRUE(env.status().ok()) << name;
    return "accepted";
  }
  EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(env.status().message(), got.error().message()) << "the record keeps the same error";
  return got.error().message();
}

// Reads each row into a fresh record and asks for it back through Duration(). T_TIME, bounded from
// 0 to 300s, probes the value forms and the upper edge; T_LEASE, from 1s to 24h, probes the lower
// one, where even a well-formed "0" is refused.
TEST(EnvironmentReader, Durations) {
  struct Case {
    const char* name;
    const char* value;
    std::int64_t ms;  // -1: refused
  } cases[] = {
      {"T_TIME", "1500ms", 1500},
      {"T_TIME", "2s", 2000},
      {"T_TIME", "5m", 300000},
      {"T_TIME", "0", 0},
      {"T_TIME", "0s", 0},
      {"T_TIME", "300s", 300000},
      {"T_TIME", "300001ms", -1},  // just above the bound
      {"T_TIME", "6m", -1},
      {"T_TIME", "5", -1},  // no unit
      {"T_TIME", "1500", -1},
      {"T_TIME", "00", -1},
      {"T_TIME", "-1s", -1},
      {"T_TIME", "-0s", -1},
      {"T_TIME", "+5s", -1},
      {"T_TIME", "1.5s", -1},
      {"T_TIME", "5 s", -1},
      {"T_TIME", " 5s", -1},
      {"T_TIME", "5sec", -1},
      {"T_TIME", "5S", -1},
      {"T_TIME", "2d", -1},
      {"T_TIME", "s", -1},
      {"T_TIME", "99999999999999999999ms", -1},  // beyond 64 bits
      {"T_TIME", "9999999999999999h", -1},       // fits as a number, not as milliseconds
      {"T_LEASE", "24h", 24 * 3600 * kS},
      {"T_LEASE", "1s", 1000},
      {"T_LEASE", "999ms", -1},  // below the lower bound
      {"T_LEASE", "0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // The accessor returns its result by value, so it outlives the temporary record it came from.
    auto got = With({{c.name, c.value}}).Duration(c.name);
    // A negative number can mark a refusal because ParseDuration accepts no sign and so yields no
    // negative duration.
    if (c.ms < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid);
      // The expected line is rebuilt from the row and the `takes` text in kTable; changing that
      // text means changing it here too.
      EXPECT_EQ(got.error().message(),
                std::string(c.name) + " \"" + c.value + "\" is not " +
                    (std::string(c.name) == "T_TIME" ? "a time from 0 to 300s" : "a time from 1s to 24h"));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(), c.ms);
    }
  }
  // The parser alone, as the components use it.
  EXPECT_EQ(ParseDuration("24h"), 24h);
  // chrono compares across units, so the 180000 milliseconds parsed from "3m" equal 3min.
  EXPECT_EQ(ParseDuration("3m"), 3min);
  // Read does not pass empty text on to the parser, so a direct call is needed to show that it is
  // refused and not taken as zero.
  EXPECT_FALSE(ParseDuration("").has_value());
}

// Works in two passes: the rows check acceptance and the exact error through status(), which fits
// every type, and the record after the loop checks the values the accessors give back.
TEST(EnvironmentReader, CountsSwitchesUrlsAddressesAndMilliseconds) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"T_COUNT", "1", ""},
      {"T_COUNT", "1024", ""},
      {"T_COUNT", "0", R"(T_COUNT "0" is not a whole number from 1 to 1024)"},
      {"T_COUNT", "1025", R"(T_COUNT "1025" is not a whole number from 1 to 1024)"},
      {"T_COUNT", "-3", R"(T_COUNT "-3" is not a whole number from 1 to 1024)"},
      {"T_COUNT", "4 ", R"(T_COUNT "4 " is not a whole number from 1 to 1024)"},
      {"T_COUNT", "0x10", R"(T_COUNT "0x10" is not a whole number from 1 to 1024)"},
      {"T_COUNT", "99999999999999999999",
       R"(T_COUNT "99999999999999999999" is not a whole number from 1 to 1024)"},
      {"T_SWITCH", "off", ""},
      {"T_SWITCH", "true", ""},
      {"T_SWITCH", "0", ""},
      {"T_SWITCH", "ON", R"(T_SWITCH "ON" is not on or off)"},
      {"T_SWITCH", "yes", R"(T_SWITCH "yes" is not on or off)"},
      {"T_URL", "http://127.0.0.1:9/", ""},
      {"T_URL", "ftp://127.0.0.1/", R"(T_URL must be an http:// or https:// URL, not "ftp://127.0.0.1/")"},
      {"T_URL", "example.com", R"(T_URL must be an http:// or https:// URL, not "example.com")"},
      {"T_ADDR", "[::1]:9464", ""},
      {"T_ADDR", "9464", R"(T_ADDR "9464" is not a listen address)"},
      {"T_ADDR", "127.0.0.1:65536", R"(T_ADDR "127.0.0.1:65536" is not a listen address)"},
      {"T_MS", "0", ""},
      {"T_MS", "-5", R"(ms expected: "-5" is not a whole number)"},
      {"T_MS", "99999999999999999999", R"(ms expected: "99999999999999999999" is too large)"},
      // A control character is escaped, not written into the log line.
      {"T_TEXT", "line\nbreak", ""},
      {"T_COUNT", "4\n", R"(T_COUNT "4\n" is not a whole number from 1 to 1024)"},
      // A secret's value never shows.
      {"T_PIN", "1234", ""},
      {"T_PIN", "12345", "T_PIN is not a four-digit number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Environment env = With({{c.name, c.value}});
    Status st = env.status();
    // Looks at the first character because `error` is a C string; comparing the pointer with ""
    // would not compare the text.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
    }
  }
  // One record with several variables set shows that entries do not disturb one another. The T_MS
  // value is 2^64 - 1, the largest the unsigned parse takes, so it is capped where the twenty
  // nines in the table above were refused.
  Environment env = With({{"T_COUNT", "64"},
                          {"T_SWITCH", "off"},
                          {"T_URL", "http://127.0.0.1:9/"},
                          {"T_ADDR", "127.0.0.1:1"},
                          {"T_MS", "18446744073709551615"}});
  EXPECT_EQ(*env.Count("T_COUNT"), 64);
  EXPECT_FALSE(*env.Switch("T_SWITCH"));
  EXPECT_EQ(*env.Text("T_URL"), "http://127.0.0.1:9/");
  EXPECT_EQ(*env.Text("T_ADDR"), "127.0.0.1:1");
  EXPECT_EQ(*env.Count("T_MS"), std::numeric_limits<std::int64_t>::max());  // capped, as the client does
}

TEST(EnvironmentReader, UnsetAndEmptyTakeTheFallback) {
  // Both maps must lead to the same expectations. T_LEASE and T_MS are missing from the second one
  // too, so they are unset in both rounds.
  for (const auto& values :
       {std::map<std::string, std::string>{},
        std::map<std::string, std::string>{
            {"T_TIME", ""}, {"T_COUNT", ""}, {"T_SWITCH", ""}, {"T_TEXT", ""}, {"T_URL", ""}}}) {
    SCOPED_TRACE(values.empty() ? "unset" : "empty");
    Environment env = With(values);
    ASSERT_TRUE(env.status().ok()) << env.status().message();
    EXPECT_EQ(*env.Duration("T_TIME"), 5s);
    // Zero lies below T_LEASE's minimum of 1s and is still no error, because bounds are not
    // applied when there is no text to check.
    EXPECT_EQ(*env.Duration("T_LEASE"), 0ms);  // no fallback
    EXPECT_EQ(*env.Count("T_COUNT"), 4);
    EXPECT_TRUE(*env.Switch("T_SWITCH"));
    EXPECT_EQ(*env.Text("T_TEXT"), "");
    EXPECT_EQ(*env.Text("T_URL"), "https://example.com/");
    EXPECT_EQ(*env.Count("T_MS"), 45000);
    EXPECT_FALSE(env.IsSet("T_TEXT"));
    EXPECT_FALSE(env.IsSet("T_URL"));
  }
  Environment set = With({{"T_TEXT", "x"}, {"T_URL", "https://example.com/"}});
  EXPECT_TRUE(set.IsSet("T_TEXT"));
  EXPECT_TRUE(set.IsSet("T_URL"));  // even when it names the fallback
}

TEST(EnvironmentReader, TheFirstRefusalInTableOrderIsTheStatusAndEachAccessorGivesItsOwn) {
  // The order is what makes this case telling: the map sorts T_SWITCH before T_TIME, but kTable
  // declares T_TIME first, so status() must report T_TIME. T_COUNT is valid and has to stay
  // readable beside the two refusals.
  Environment env = With({{"T_SWITCH", "maybe"}, {"T_TIME", "5"}, {"T_COUNT", "8"}});
  EXPECT_EQ(env.status().message(), R"(T_TIME "5" is not a time from 0 to 300s)");
  EXPECT_EQ(env.Switch("T_SWITCH").error().message(), R"(T_SWITCH "maybe" is not on or off)");
  EXPECT_EQ(*env.Count("T_COUNT"), 8);
}

TEST(EnvironmentReader, AccessorsRefuseUndeclaredNamesAndOtherTypes) {
  Environment env = With({});
  // Each result is reduced to its Status so that accessors with different value types fit in one
  // array. None of the declared variables here has a refused value, so the wrong accessor is the
  // sole cause of its error.
  const std::pair<Status, std::string> cases[] = {
      {env.Duration("T_NONE").status(), "T_NONE is not a declared environment variable"},
      {env.Duration("T_COUNT").status(), "T_COUNT is a count setting, not a duration one"},
      {env.Text("T_SWITCH").status(), "T_SWITCH is a switch setting, not a text one"},
      {env.Switch("T_TEXT").status(), "T_TEXT is a text setting, not a switch one"},
  };
  for (const auto& [status, message] : cases) {
    ASSERT_FALSE(status.ok()) << message;
    EXPECT_EQ(status.message(), message);
  }
  EXPECT_FALSE(env.IsSet("T_NONE"));
}

TEST(DeclaredVariables, AreUniqueDocumentedAndTheirDefaultsAreUsable) {
  std::set<std::string_view> names;
  for (const EnvVar& var : Declared()) {
    SCOPED_TRACE(std::string(var.name));
    // insert reports false for a name already present. Find and IsSet stop at the first match, so
    // a second declaration of a name would have no effect on what they return.
    EXPECT_TRUE(names.insert(var.name).second) << "declared twice";
    EXPECT_TRUE(var.name.starts_with("SMS_") || var.name.starts_with("ZEEBE_"));
    EXPECT_FALSE(var.doc.empty());
    // kText is exempt because Check cannot refuse it; for the other types `takes` becomes part of
    // the error line and an empty one would leave it unfinished.
    if (var.type != EnvType::kText) {
      EXPECT_FALSE(var.takes.empty());
    }
    // These are the two types whose bounds Check applies. With the minimum above the maximum, no
    // value at all would pass.
    if (var.type == EnvType::kDuration || var.type == EnvType::kCount) {
      EXPECT_LE(var.min, var.max);
    }
  }
  // With nothing set, Read checks every non-empty fallback against its own type and bounds, so
  // this catches a default that its own declaration would refuse.
  Environment defaults = Environment::Read(LookupIn({}));
  EXPECT_TRUE(defaults.status().ok()) << defaults.status().message();
}

TEST(DeclaredVariables, ErrorLinesOfTheServicesOwnVariables) {
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"SMS_RETRY_BACKOFF", "5",
       R"(SMS_RETRY_BACKOFF "5" is not a time from 0 to 300s (such as 5s; 0s: none))"},
      {"SMS_SCRIPT_TIMEOUT", "1500",
       R"(SMS_SCRIPT_TIMEOUT "1500" is not a time bound from 1ms to 600s (such as 1500ms or 2s))"},
      {"SMS_WORKER_MAX_JOBS", "10001",
       R"(SMS_WORKER_MAX_JOBS "10001" is not a whole number from 1 to 10000)"},
      {"SMS_SEND_MARKER", "maybe", R"(SMS_SEND_MARKER "maybe" is not on or off)"},
      {"SMS_HTTP_ADDR", "9464", R"(SMS_HTTP_ADDR "9464" is not a listen address such as 127.0.0.1:9464)"},
      {"SMS_ALIYUN_ENDPOINT", "dysmsapi.example.com",
       R"(SMS_ALIYUN_ENDPOINT must be an http:// or https:// URL, not "dysmsapi.example.com")"},
  };
  for (const auto& c : cases) {
    // Just one variable is set, and the defaults are usable, so the first error in table order is
    // the one from this row.
    Status st = Environment::Read(LookupIn({{c.name, c.value}})).status();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST(LoadedEnvironment, ReadsTheProcessEnvironmentAndKeepsTheRecord) {
  ::setenv("SMS_WORKER_CONCURRENCY", "7", 1);
  ::setenv("SMS_SCRIPT_MODULE_DIR", "/srv/modules", 1);
  // Loads through the default argument, which is the real process environment. The two variables
  // are removed before the first assertion because a failing ASSERT returns from the test and
  // would leave them set for later ones.
  Status loaded = LoadEnvironment();
  ::unsetenv("SMS_WORKER_CONCURRENCY");
  ::unsetenv("SMS_SCRIPT_MODULE_DIR");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(*Env().Count("SMS_WORKER_CONCURRENCY"), 7);  // kept after the variable is gone
  EXPECT_EQ(*Env().Text("SMS_SCRIPT_MODULE_DIR"), "/srv/modules");

  // A refused load still takes effect: the accessor below returns the same error from the new
  // record, and the 7 loaded earlier gives way to the fallback 4.
  Status refused = LoadEnvironment(LookupIn({{"SMS_JOB_LEASE", "5"}}));
  EXPECT_EQ(refused.message(), R"(SMS_JOB_LEASE "5" is not a time from 1s to 24h (such as 5m))");
  EXPECT_EQ(Env().Duration("SMS_JOB_LEASE").status().message(), refused.message());
  EXPECT_EQ(*Env().Count("SMS_WORKER_CONCURRENCY"), 4);  // a load replaces the whole record

  // The record lives as long as the process, so the test ends by loading plain defaults; otherwise
  // later tests in the same run would find SMS_JOB_LEASE refused.
  ASSERT_TRUE(LoadEnvironment(LookupIn({})).ok());
}

// The rows of docs/configuration.md's tables of variables (those headed
// "| variable |"): name and default cell.
std::map<std::string, std::string> DocumentedVariables(const std::string& text) {
  // Goes line by line with one flag: a matching heading turns it on, and the first line that does
  // not open with a bar turns it off. Each row in between is cut into cells, of which the first
  // and the last are kept. If a name occurs twice, the later row wins.
  std::map<std::string, std::string> rows;
  std::istringstream in(text);
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("| variable |")) {
      in_table = true;
      continue;
    }
    // A table with another heading is left out only if such a line separates it from a preceding
    // table of variables, since its rows open with a bar as well.
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    // Starts past the row's opening bar.
    std::size_t at = 1;
    // A cell ends at a space followed by a bar, so the escaped bar in "a \| b" does not split it:
    // the character before that bar is a backslash. Stepping on by 2 passes both characters of the
    // separator.
    for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      std::string cell = line.substr(at, bar - at);
      const std::size_t start = cell.find_first_not_of(' ');
      // A blank cell is kept as empty text instead of being dropped, so the cells keep their
      // positions.
      cells.push_back(start == std::string::npos ? "" : cell.substr(start));
    }
    if (cells.size() < 2) continue;
    std::string name = cells.front();
    // Backticks come off the name so that it compares with a declaration. The default keeps its
    // own, since MatchTheDocumentation uses them to tell a literal value from prose such as
    // "unset".
    if (name.size() > 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
    rows[name] = cells.back();
  }
  return rows;
}

TEST(DeclaredVariables, MatchTheDocumentation) {
  // SMS_DOCS_FILE is a macro that has to expand to the path of the documentation file when this
  // test is compiled.
  std::ifstream file(SMS_DOCS_FILE);
  ASSERT_TRUE(file.good()) << SMS_DOCS_FILE;
  std::stringstream text;
  text << file.rdbuf();
  const auto documented = DocumentedVariables(text.str());
  // An empty map means no heading was recognized; stopping here gives one clear failure instead of
  // one for each declared variable.
  ASSERT_FALSE(documented.empty());

  std::set<std::string> declared;
  for (const EnvVar& var : Declared()) {
    const std::string name(var.name);
    declared.insert(name);
    auto row = documented.find(name);
    // Records the failure and moves on, so one run lists every undocumented variable. The continue
    // is also needed because the end iterator must not be dereferenced below.
    if (row == documented.end()) {
      ADD_FAILURE() << name << " is declared but not in a table of docs/configuration.md";
      continue;
    }
    const std::string& cell = row->second;
    if (!var.fallback.empty()) {
      // A prefix match lets the cell go on with a remark after the default. The closing backtick
      // keeps it exact: a fallback of 4 does not match a documented `45000`.
      EXPECT_TRUE(cell.starts_with("`" + std::string(var.fallback) + "`"))
          << name << ": the docs give the default " << cell << ", the declaration " << var.fallback;
    } else {
      // Without a fallback the cell has to be prose; a leading backtick would present a default
      // that the declaration lacks.
      EXPECT_FALSE(cell.starts_with("`"))
          << name << ": the docs give the default " << cell << ", the declaration none";
    }
  }
  // The loop above finds declarations without a row, this one finds rows without a declaration.
  // Names with neither prefix are passed over.
  for (const auto& [name, cell] : documented) {
    if (name.starts_with("SMS_") || name.starts_with("ZEEBE_")) {
      EXPECT_TRUE(declared.contains(name)) << name << " is documented but not declared";
    }
  }
}

// The parser itself, on a table of rows as the docs write them.
TEST(DeclaredVariables, DocumentationTablesAreFoundAsWritten) {
  // The sample holds one case for each rule: a table with another heading, an escaped bar inside a
  // cell, a default in prose, and a row that follows plain text and so belongs to no table.
  const auto rows = DocumentedVariables(
      "| Key | Type | Meaning | Default |\n|---|---|---|---|\n| `Level` | int | x | 0 |\n\n"
      "| variable | meaning | default |\n|---|---|---|\n| `SMS_A` | a \\| b | `5s` |\n| `SMS_B` | b | unset "
      "|\n"
      "text\n| `SMS_C` | c | `1` |\n");
  // Comparing whole maps also proves that `Level` and `SMS_C` were left out.
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"SMS_A", "`5s`"}, {"SMS_B", "unset"}}));
}

}  // namespace
}  // namespace sms::config
