/*
 * Runs RotatingWriter against real files in a temporary directory, with a settable clock in place
 * of the system one. The fixture fixes the time zone, and its options put the link beside the
 * dated files. A typical test moves the clock or writes until a limit is reached, then compares
 * the directory listing, the link and the file contents. Old files are deleted on a background
 * thread, so tests about deletion call WaitForCleanup before they look.
 */
#include "src/logger/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sms::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Local times below are in UTC+8 ("CST-8" needs no zone database).
system_clock::time_point Local(int year, int month, int day, int hour, int minute, int second = 0) {
  // mktime reads these parts in the zone set by TZ, so this may be called only after SetUp. Years
  // count from 1900 and months from 0; tm_isdst = -1 leaves daylight saving for mktime to work
  // out.
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/sms-rotate-XXXXXX";
    dir_ = mkdtemp(pattern);
    now_ = Local(2026, 12, 15, 13, 5);
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    // The writers are locals of the test bodies and are gone by now; their destructor joins the
    // deletion thread, so nothing else is still removing files here.
    fs::remove_all(dir_);
  }

  RotatingWriterOptions Options() {
    RotatingWriterOptions o;
    o.base_name = Base();
    // The link is the bare base name. Having no "." after it, it does not match the prefix by
    // which old files are found.
    o.link_name = Base();
    // The clock holds a pointer to the fixture, so a writer must not outlive its test.
    o.clock = [this] { return system_clock::time_point(now_.load()); };
    return o;
  }
  std::shared_ptr<RotatingWriter> Make(RotatingWriterOptions o) {
    auto writer = RotatingWriter::New(std::move(o));
    EXPECT_TRUE(writer.ok()) << writer.error().message();
    return *writer;
  }
  std::string Base() const { return (dir_ / "logs" / "sms.log").string(); }
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Names in the log directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) names.push_back(e.path().filename().string());
    // The iterator gives no fixed order. Sorting is by byte, which puts ".10" before ".9" in the
    // expected lists, unlike the order in which the files were written.
    std::sort(names.begin(), names.end());
    return names;
  }
  void Touch(const std::string& name, system_clock::time_point modified) const {
    fs::create_directories(dir_ / "logs");
    std::string path = (dir_ / "logs" / name).string();
    // The temporary stream is closed at the end of this statement, before the time is set below; a
    // later flush would change the modification time again.
    std::ofstream(path) << "old\n";
    timespec times[2];
    auto ns = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  fs::path dir_;
  // The writer reads the clock on whichever thread is writing, so the time is kept as an atomic
  // tick count.
  struct AtomicTime {
    std::atomic<system_clock::duration::rep> ticks{0};
    void operator=(system_clock::time_point t) { ticks = t.time_since_epoch().count(); }
    system_clock::duration load() const { return system_clock::duration(ticks.load()); }
  } now_;
};

TEST_F(RotatingWriterTest, NamesRoundDownOnTheLocalClock) {
  // Rounding takes the remainder off the local wall time: at 60 minutes, 13:05 loses 300 seconds
  // and becomes 13:00. A rotation time of 0 does no rounding, but the stamp has no seconds, so it
  // gives the same names as 1.
  struct Case {
    int rotation_minutes;
    system_clock::time_point at;
    std::string suffix;
  } cases[] = {
      {0, Local(2026, 12, 15, 13, 59, 59), ".202612151359"},
      {1, Local(2026, 12, 15, 13, 59, 59), ".202612151359"},
      {30, Local(2026, 12, 15, 13, 59), ".202612151330"},
      {60, Local(2026, 12, 15, 13, 5), ".202612151300"},
      {60, Local(2026, 12, 15, 0, 0), ".202612150000"},
      {1440, Local(2026, 12, 15, 7, 30), ".202612150000"},  // 23:30 UTC the day before
      {1440, Local(2026, 12, 15, 23, 59), ".202612150000"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    o.rotation_time = minutes(c.rotation_minutes);
    EXPECT_EQ(Make(o)->FileNameAt(c.at), Base() + c.suffix) << c.rotation_minutes;
  }
}

TEST_F(RotatingWriterTest, SwitchesFileByTimeAndMovesTheLink) {
  auto o = Options();
  o.rotation_time = minutes(60);
  auto writer = Make(o);
  EXPECT_TRUE(writer->CurrentFile().empty());  // nothing opened before the first write
  // Creating the writer touches nothing on disk; the directory is made when the first file is
  // begun.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));

  ASSERT_TRUE(writer->Write("a 13:05\n").ok());
  now_ = Local(2026, 12, 15, 13, 59, 59);
  ASSERT_TRUE(writer->Write("b 13:59\n").ok());
  // File and link share a directory, so the link holds the bare file name and not a full path.
  EXPECT_EQ(fs::read_symlink(Base()), "sms.log.202612151300");
  now_ = Local(2026, 12, 15, 14, 0);
  ASSERT_TRUE(writer->Write("c 14:00\n").ok());

  EXPECT_EQ(Read(Base() + ".202612151300"), "a 13:05\nb 13:59\n");
  EXPECT_EQ(Read(Base() + ".202612151400"), "c 14:00\n");
  EXPECT_EQ(fs::read_symlink(Base()), "sms.log.202612151400");
  EXPECT_EQ(Read(Base()), "c 14:00\n");
  EXPECT_EQ(writer->CurrentFile(), Base() + ".202612151400");
  // The exact list also shows that no "_lock" or "_symlink" file was left behind.
  EXPECT_THAT(Files(), ElementsAre("sms.log", "sms.log.202612151300", "sms.log.202612151400"));
  // mkdir takes the umask off 0755, so the expectation is worked out from the mask that umask
  // returns.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(umask(022)));
}

TEST_F(RotatingWriterTest, SwitchesToGenerationsWhenTheSizeIsReached) {
  auto o = Options();
  o.rotation_time = minutes(60);
  // The size is checked before a line is written, not after. A file with 7 bytes is still below 10
  // and takes a second line; at 14 it is full and the next line begins a new generation. So six
  // lines need three files of two lines each.
  o.rotation_size = 10;
  auto writer = Make(o);
  Touch("sms.log.202612151300.2", system_clock::now());  // an existing name is skipped
  const std::string line = "123456\n";                   // 7 bytes
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer->Write(line).ok());
  EXPECT_EQ(Read(Base() + ".202612151300"), line + line);
  EXPECT_EQ(Read(Base() + ".202612151300.1"), line + line);
  EXPECT_EQ(Read(Base() + ".202612151300.3"), line + line);
  EXPECT_EQ(fs::read_symlink(Base()), "sms.log.202612151300.3");

  now_ = Local(2026, 12, 15, 14, 0);  // a new hour starts again without a generation
  ASSERT_TRUE(writer->Write(line).ok());
  EXPECT_EQ(writer->CurrentFile(), Base() + ".202612151400");
}

TEST_F(RotatingWriterTest, DeletesFilesByAge) {
  auto real_now = system_clock::now();
  // New files get their modification time from the system, so here the writer's clock must agree
  // with real time.
  now_ = real_now;
  // A file whose age equals the limit is deleted too: with 1440 minutes the 24-hour file goes and
  // the 23-hour one stays. "other.log.d" and "sms.logx" are too old but do not begin with
  // "sms.log.", so they are left alone.
  struct Case {
    std::chrono::minutes max_age;
    std::vector<std::pair<std::string, hours>> files;  // name, age
    std::vector<std::string> kept;
  } cases[] = {
      {minutes(1440),
       {{"sms.log.a", hours(48)},
        {"sms.log.b", hours(24)},
        {"sms.log.c", hours(23)},
        {"other.log.d", hours(48)},
        {"sms.logx", hours(48)}},
       {"other.log.d", "sms.log.c", "sms.logx"}},
      {minutes(0),  // neither limit set: seven days
       {{"sms.log.a", hours(24 * 8)}, {"sms.log.b", hours(24 * 6)}},
       {"sms.log.b"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    for (const auto& [name, age] : c.files) Touch(name, real_now - age);
    auto o = Options();
    o.max_age = c.max_age;
    auto writer = Make(o);
    ASSERT_TRUE(writer->Write("x\n").ok());
    writer->WaitForCleanup();
    std::vector<std::string> expected = c.kept;
    // The link and the file just begun are present in addition to the files that were kept.
    expected.push_back("sms.log");
    expected.push_back(fs::path(writer->CurrentFile()).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected) << c.max_age.count();
  }
}

TEST_F(RotatingWriterTest, DeletesAllButTheLastFilesByName) {
  for (const char* name :
       {"sms.log.202612100000", "sms.log.202612110000", "sms.log.202612120000", "sms.log.202612130000"}) {
    Touch(name, system_clock::now());
  }
  // A count limit passes over symbolic links: the alias is neither deleted nor counted, and it
  // stays even though its target goes.
  fs::create_symlink("sms.log.202612100000", dir_ / "logs" / "sms.log.alias");
  auto o = Options();
  // The file being written counts as one of the two, so one older file is kept and the first three
  // of the four dated ones go.
  o.rotation_count = 2;
  auto writer = Make(o);
  ASSERT_TRUE(writer->Write("x\n").ok());
  writer->WaitForCleanup();
  EXPECT_THAT(Files(),
              ElementsAre("sms.log", "sms.log.202612130000", "sms.log.202612151305", "sms.log.alias"));
}

// With one line per file, deletion must follow the order written (".10"
// after ".9") and never take the file being written, within a period and
// across periods.
TEST_F(RotatingWriterTest, KeepsTheLastGenerationsInTheOrderWritten) {
  auto o = Options();
  o.rotation_time = minutes(60);
  // One byte already fills a file, so each line begins a new one.
  o.rotation_size = 1;
  o.rotation_count = 3;
  auto writer = Make(o);
  auto write_and_check = [&](const std::string& line) {
    ASSERT_TRUE(writer->Write(line).ok());
    // Without the wait, files due for deletion could still be in the listings below.
    writer->WaitForCleanup();
    EXPECT_EQ(Read(writer->CurrentFile()), line) << "the file being written lost its line";
  };
  // Twelve lines make the plain name and generations 1 to 11, of which the last three stay.
  // Sorting by plain text would rank ".9" as the newest and keep the wrong files.
  for (int i = 0; i < 12; ++i) write_and_check(fmt::format("13h line {}\n", i));
  EXPECT_THAT(Files(), ElementsAre("sms.log", "sms.log.202612151300.10", "sms.log.202612151300.11",
                                   "sms.log.202612151300.9"));
  EXPECT_EQ(Read(Base()), "13h line 11\n");

  now_ = Local(2026, 12, 15, 14, 0);
  for (int i = 0; i < 2; ++i) write_and_check(fmt::format("14h line {}\n", i));
  // The count spans periods: the current 1400.1 and the two files written before it, 1400 and
  // 1300.11.
  EXPECT_THAT(Files(), ElementsAre("sms.log", "sms.log.202612151300.11", "sms.log.202612151400",
                                   "sms.log.202612151400.1"));
  for (int i = 2; i < 14; ++i) write_and_check(fmt::format("14h line {}\n", i));
  EXPECT_THAT(Files(), ElementsAre("sms.log", "sms.log.202612151400.11", "sms.log.202612151400.12",
                                   "sms.log.202612151400.13"));
  EXPECT_EQ(Read(Base()), "14h line 13\n");
}

TEST_F(RotatingWriterTest, RefusesBothLimitsTogether) {
  auto o = Options();
  o.max_age = minutes(10);
  o.rotation_count = 5;
  auto writer = RotatingWriter::New(o);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().message(), "options MaxAge and RotationCount cannot be both set");
  // Negative ages are raised to 0 before the two limits are compared, so only the count is left.
  o.max_age = minutes(-10);  // a negative age counts as none
  EXPECT_TRUE(RotatingWriter::New(o).ok());
}

TEST_F(RotatingWriterTest, LinkFailureIsReportedAndWritingGoesOn) {
  // A symbolic link cannot be renamed over a directory, so the link step fails after the log file
  // has been opened.
  fs::create_directories(fs::path(Base()) / "occupied");  // the link name is a non-empty directory
  auto writer = Make(Options());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer->Write("kept\n").ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("failed to rotate: failed to rename new symlink: "));
  EXPECT_EQ(Read(writer->CurrentFile()), "kept\n");
  // The lock must be released on failure as well: it is created with O_EXCL, so a leftover would
  // block the next rotation to the same name.
  EXPECT_FALSE(fs::exists(writer->CurrentFile() + "_lock"));
}

TEST_F(RotatingWriterTest, FileThatCannotBeBegunFailsTheWrite) {
  fs::create_directories(dir_ / "logs");
  // With a regular file where a directory is needed, neither mkdir nor open can succeed, whatever
  // the user's permissions.
  std::ofstream(dir_ / "logs" / "blocker") << "a file, not a directory";
  auto o = Options();
  o.base_name = (dir_ / "logs" / "blocker" / "sms.log").string();
  o.link_name = o.base_name;
  auto writer = Make(o);
  Status st = writer->Write("lost\n");
  ASSERT_FALSE(st.ok());
  // Each layer puts its own text in front, so the outermost comes first. The match stops after
  // "open " and leaves out the rest, which includes the system's error text.
  EXPECT_THAT(st.message(),
              ::testing::StartsWith("failed to acquire target io.Writer: failed to create a new file " +
                                    o.base_name + ".202612151305: open "));
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepLinesWhole) {
  auto o = Options();
  // A line is 19 bytes, so a file is full after 216 lines (4104 bytes) and 2000 lines begin ten
  // files. The clock stands still, so only the size causes a switch.
  o.rotation_size = 4096;
  auto writer = Make(o);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(writer->Write(fmt::format("thread-{} line-{:04}\n", t, i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (const auto& name : Files()) {
    // Reading through the link would count the lines of the current file twice.
    if (name == "sms.log") continue;
    std::istringstream in(Read((dir_ / "logs" / name).string()));
    for (std::string line; std::getline(in, line); ++total)
      ASSERT_THAT(line, ::testing::MatchesRegex("thread-[0-9] line-[0-9]+"));
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_GT(Files().size(), 3u);  // the size limit split the lines over several files
}

}  // namespace
}  // namespace sms::logger
