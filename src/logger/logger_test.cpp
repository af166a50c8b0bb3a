/*
 * Checks the logger from both ends: FormatLine is called directly with a fixed time, so whole
 * lines can be compared, and the public functions are driven through sinks that capture or refuse
 * what they get. Tests that depend on the time zone set TZ for themselves. The destination, level,
 * form and version are process-wide, so LoggerTest sets all four before a test and resets them
 * after it. Captured lines carry the real time, which is why those checks use patterns or compare
 * only part of a line.
 */
#include "src/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <sstream>
#include <thread>

namespace sms::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// 2026-12-15 04:00:00 UTC.
const system_clock::time_point kNoonInShanghai = system_clock::from_time_t(1797307200);

class ZoneTest : public ::testing::Test {
 protected:
  // Zone strings are in POSIX form, where the sign counts hours west of UTC: "CST-8" is UTC+8 and
  // "XYZ+5:30" is UTC-05:30. tzset is called because localtime_r need not read a changed TZ by
  // itself.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ZoneTest, TextForm) {
  SetZone("CST-8");
  // Given out of order on purpose: the map sorts them into tag, trace_id, version. Only "a b"
  // needs quotes, because of its space.
  Fields fields = {{"version", "v3.0.4"}, {"tag", "__main__"}, {"trace_id", "a b"}};
  EXPECT_EQ(FormatLine(false, Level::kInfo, "服务启动", fields, kNoonInShanghai),
            "time=\"2026-12-15T12:00:00+08:00\" level=info msg=\"服务启动\" tag=__main__ trace_id=\"a b\" "
            "version=v3.0.4\n");
  SetZone("UTC0");
  // In the text form an empty message drops "msg" altogether, and a zero offset is written as "Z".
  EXPECT_EQ(FormatLine(false, Level::kWarning, "", {}, kNoonInShanghai),
            "time=\"2026-12-15T04:00:00Z\" level=warning\n");
  // 04:00 UTC less 5:30 is 22:30 on the day before, so the date must move along with the hour.
  SetZone("XYZ+5:30");
  EXPECT_EQ(FormatLine(false, Level::kDebug, "x", {}, kNoonInShanghai),
            "time=\"2026-12-14T22:30:00-05:30\" level=debug msg=x\n");
}

TEST_F(ZoneTest, JsonForm) {
  SetZone("CST-8");
  Fields fields = {{"version", "v3.0.4"}, {"tag", "__main__"}, {"zz", "\"q\"\n"}};
  EXPECT_EQ(FormatLine(true, Level::kError, "a <b> & c", fields, kNoonInShanghai),
            "{\"level\":\"error\",\"msg\":\"a \\u003cb\\u003e \\u0026 c\",\"tag\":\"__main__\","
            "\"time\":\"2026-12-15T12:00:00+08:00\",\"version\":\"v3.0.4\",\"zz\":\"\\\"q\\\"\\n\"}\n");
  // Unlike the text form, JSON keeps "msg" when it is empty.
  EXPECT_EQ(FormatLine(true, Level::kInfo, "", {}, kNoonInShanghai),
            "{\"level\":\"info\",\"msg\":\"\",\"time\":\"2026-12-15T12:00:00+08:00\"}\n");
}

TEST(TextForm, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"plain-._/@^+09AZ", "plain-._/@^+09AZ"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"中文", "\"中文\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    // "k" is the only field and so comes last, which lets the check look at just the end of the
    // line.
    std::string line = FormatLine(false, Level::kInfo, "m", {{"k", c.value}}, kNoonInShanghai);
    EXPECT_THAT(line, ::testing::EndsWith(" k=" + c.shown + "\n")) << c.value;
  }
}

// Collects lines; optionally writes them one byte at a time, yielding in
// between, so that unserialised writers would interleave.
class CaptureSink : public Sink {
 public:
  explicit CaptureSink(bool slow = false) : slow_(slow) {}
  // Appends without a lock of its own and relies on the logger calling Write under its lock.
  Status Write(std::string_view line) override {
    for (char c : line) {
      text += c;
      if (slow_) std::this_thread::yield();
    }
    return OkStatus();
  }
  // Reads the text without a lock, so call it only once the writing threads have been joined. The
  // final "\n" yields no extra empty line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string text;

 private:
  bool slow_;
};

class FailingSink : public Sink {
 public:
  Status Write(std::string_view) override { return Error("disk full"); }
};

class LoggerTest : public ::testing::Test {
 protected:
  // Level 4 is info: debug and trace lines are dropped unless a test raises the level.
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    SetOutput(sink_);
    SetLevel(4);
    SetFormatter("text");
    SetVersion("v3.0.4");
  }
  void TearDown() override {
    // A null sink selects standard error again and lets go of this test's sink.
    SetOutput(nullptr);
    SetLevel(4);
    SetFormatter("text");
    SetVersion("");
  }
  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(LoggerTest, StartsAtInfoInTextFormOnStandardError) {
  SetOutput(nullptr);
  // Compares pointers, so it also needs StderrSink to hand out the same object on each call.
  EXPECT_EQ(Output(), StderrSink());
  EXPECT_FALSE(IsJSONFormat());
  EXPECT_EQ(GetLevel(), 4);
}

TEST_F(LoggerTest, WritesOnlyLinesAtOrBelowTheLevel) {
  // Listed in the order of their numbers, so all[i] is level i, as the check below relies on.
  const Level all[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                       Level::kInfo,  Level::kDebug, Level::kTrace};
  for (int configured = 0; configured <= 6; ++configured) {
    sink_->text.clear();
    SetLevel(configured);
    for (Level level : all) Entry({}).Logf(level, "{}", LevelName(level));
    auto lines = sink_->Lines();
    // Level n lets through levels 0 to n, which is n + 1 lines: at 4 these are the five from panic
    // to info. The assertion also guards the indexing that follows.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(configured + 1));
    for (int i = 0; i <= configured; ++i) {
      EXPECT_THAT(lines[i], HasSubstr(fmt::format("level={} ", LevelName(all[i]))));
    }
  }
}

TEST_F(LoggerTest, ContextEntriesCarryVersionAndPresentValuesOnly) {
  Context root = NewTagContext(Context::Background(), "__main__");
  WithContext(root).Infof("start {}", 1);
  WithContext(Context::Background().WithTraceID("t-1").WithUserID("u-1").WithStack("boom\nat main"))
      .Warnf("with ids");
  Errorf("plain {}", "error");
  Warnf("plain warning");
  Debugf("hidden at info");
  auto lines = sink_->Lines();
  // Five calls, four lines: Debugf is above the configured level.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(time="[^"]+" level=info msg="start 1" tag=__main__ version=v3\.0\.4)"));
  // The line break in the stack is written as a backslash and an "n", so the entry still takes up
  // one line.
  EXPECT_THAT(lines[1],
              HasSubstr(R"(msg="with ids" stack="boom\nat main" trace_id=t-1 user_id=u-1 version=v3.0.4)"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(R"(level=error msg="plain error")"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(R"(level=warning msg="plain warning")"));
  // The plain functions use an entry with no fields, so not even the version appears.
  EXPECT_THAT(lines[2] + lines[3], Not(HasSubstr("version")));
  EXPECT_EQ(FromTagContext(root), "__main__");
  // A missing trace id reads as an empty string, whereas a missing stack is an empty optional.
  EXPECT_EQ(FromTraceIDContext(root), "");
  EXPECT_FALSE(FromStackContext(root).has_value());
}

TEST_F(LoggerTest, VersionIsWrittenEvenWhenEmpty) {
  SetVersion("");
  WithContext(Context::Background()).Infof("x");
  EXPECT_THAT(sink_->text, ::testing::EndsWith(" msg=x version=\n"));
}

TEST_F(LoggerTest, FormatterSwitchesOnlyForLowerCaseJson) {
  for (const char* format : {"JSON", "Json", "text", ""}) {
    SetFormatter(format);
    EXPECT_FALSE(IsJSONFormat()) << format;
  }
  SetFormatter("json");
  WithContext(NewTagContext(Context::Background(), "__main__")).Infof("m");
  // regex_match must cover the whole text, final newline included, so a second line or a stray
  // member would fail it.
  std::regex json_line(
      R"(\{"level":"info","msg":"m","tag":"__main__","time":"[^"]+","version":"v3\.0\.4"\}\n)");
  EXPECT_TRUE(std::regex_match(sink_->text, json_line)) << sink_->text;
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  SetOutput(std::make_shared<FailingSink>());
  ::testing::internal::CaptureStderr();
  Errorf("lost");
  // Errorf returns nothing, so this message is the only sign of the lost line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  // The yields after each byte invite other threads in; without the logger's lock their bytes
  // would mix.
  auto slow = std::make_shared<CaptureSink>(/*slow=*/true);
  SetOutput(slow);
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        WithContext(Context::Background()).Infof("thread {} line {} padding", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = slow->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::regex whole(R"(time="[^"]+" level=info msg="thread \d line \d+ padding" version=v3\.0\.4)");
  // The pattern has to match a line from end to end, so a fragment of another line anywhere in it
  // fails.
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace sms::logger
