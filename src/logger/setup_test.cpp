/*
 * Checks how configuration values end up in the logger's global level, form and output. That state
 * is shared by the whole process, so the fixture installs a marker sink before a test and sets
 * fixed values again afterwards. An output that was left alone is recognised by comparing it with
 * the marker. Log files go under a temporary directory made for the test.
 */
#include "src/logger/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/logger/logger.h"
#include "src/logger/rotating_writer.h"

namespace sms::logger {
namespace {

namespace fs = std::filesystem;

// Discards its lines; the tests only compare its address.
class Marker : public Sink {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = std::make_shared<Marker>();
    SetOutput(marker_);
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/sms-initlog-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    // The test's sink is replaced before the directory goes, so later lines are not sent to a
    // writer whose files were deleted.
    SetOutput(nullptr);
    SetLevel(4);
    SetFormatter("text");
    fs::remove_all(dir_);
  }
  std::shared_ptr<Sink> marker_;
  fs::path dir_;
};

TEST_F(NewLoggerTest, ChoosesTheOutputByExactName) {
  struct Case {
    std::string output;
    bool with_file;
    std::function<bool(const std::shared_ptr<Sink>&)> expected;
    std::string what;
  } cases[] = {
      {"stdout", false, [](const auto& s) { return s == StdoutSink(); }, "standard output"},
      {"stderr", false, [](const auto& s) { return s == StderrSink(); }, "standard error"},
      {"Stdout", false, [this](const auto& s) { return s == marker_; }, "unchanged"},
      {"STDERR", false, [this](const auto& s) { return s == marker_; }, "unchanged"},
      {"file", false, [this](const auto& s) { return s == marker_; }, "unchanged without a file"},
      {"", true, [this](const auto& s) { return s == marker_; }, "unchanged"},
      {"file", true, [](const auto& s) { return std::dynamic_pointer_cast<RotatingWriter>(s) != nullptr; },
       "the rotating writer"},
  };
  for (const auto& c : cases) {
    // Without this reset, the sink chosen by the case before would make an "unchanged" case fail.
    SetOutput(marker_);
    config::Log log;
    log.Level = 4;
    log.Output = c.output;
    if (c.with_file) log.OutputFile = (dir_ / "sms.log").string();
    auto cleanup = NewLogger(log);
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().message();
    (*cleanup)();  // does nothing, and may be called
    EXPECT_TRUE(c.expected(Output())) << "Output=\"" << c.output << "\" should give " << c.what;
  }
}

TEST_F(NewLoggerTest, FileOutputWritesLinesThroughTheLink) {
  config::Log log;
  log.Level = 5;
  log.Format = "json";
  log.Output = "file";
  // Nothing here creates the "logs" directory, so the test passes only if opening the log does.
  log.OutputFile = (dir_ / "logs" / "sms.log").string();
  log.RotationTime = 60;
  ASSERT_TRUE(NewLogger(log).ok());
  Debugf("to the file");
  // The writer is still open at this point, so the line must have reached the file by the time
  // Debugf returns.
  std::ifstream in(log.OutputFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::StartsWith("{\"level\":\"debug\",\"msg\":\"to the file\",\"time\":\""));
  EXPECT_TRUE(fs::is_symlink(log.OutputFile));
}

TEST_F(NewLoggerTest, SetsLevelAndForm) {
  // Level 6 with "JSON" shows that the form is matched by exact case, and -1 shows the clamp to 0.
  struct Case {
    std::int64_t level;
    std::string format;
    int want_level;
    bool want_json;
  } cases[] = {{0, "", 0, false}, {5, "json", 5, true}, {6, "JSON", 6, false}, {-1, "text", 0, false}};
  for (const auto& c : cases) {
    config::Log log;
    log.Level = c.level;
    log.Format = c.format;
    ASSERT_TRUE(NewLogger(log).ok());
    EXPECT_EQ(GetLevel(), c.want_level) << c.level;
    EXPECT_EQ(IsJSONFormat(), c.want_json) << c.format;
  }
}

TEST_F(NewLoggerTest, BothFileLimitsFailButKeepLevelAndForm) {
  config::Log log;
  log.Level = 2;
  log.Format = "json";
  log.Output = "file";
  log.OutputFile = (dir_ / "sms.log").string();
  log.MaxAge = 10;
  log.RotationCount = 5;
  // The two limits make RotatingWriter::New fail, by which time level and form have been applied.
  auto cleanup = NewLogger(log);
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().message(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(GetLevel(), 2);
  EXPECT_TRUE(IsJSONFormat());
  EXPECT_EQ(Output(), marker_);
  EXPECT_FALSE(fs::exists(log.OutputFile));
}

}  // namespace
}  // namespace sms::logger
