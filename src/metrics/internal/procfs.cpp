/*
 * Extracts process figures from the text of /proc files. Small helpers split text into words and
 * find a line by its key; the parsers then pick words by position and convert them strictly. A
 * missing or malformed figure comes back as an empty optional, which ResidentBytesOf turns into 0.
 */
#include "src/metrics/internal/procfs.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace sms::metrics::internal {
namespace {

// The whole text must be a number: "12kB" and an empty word both fail.
std::optional<double> ToNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words are views into `text` and must not outlive it. Runs of blanks give no empty words.
std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t\n", at)) != std::string_view::npos) {
    std::size_t end = text.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The words after `key` on the line that starts with it.
std::optional<std::vector<std::string_view>> LineAfter(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The key counts only at the start of a line, and the first such line wins.
    if (line.starts_with(key)) return SplitSpaces(line.substr(key.size()));
    // If the last line has no newline, this goes one past the size and ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatTimes> ParseStat(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name come field 3 (state) onwards: utime is field 14, stime 15
  // and starttime 22.
  std::vector<std::string_view> fields = SplitSpaces(stat.substr(close + 1));
  constexpr std::size_t kFirst = 3, kUser = 14, kSystem = 15, kStart = 22;
  // The highest index used is 22 - 3 = 19, so 20 words are needed; this covers the lower indexes
  // too.
  if (fields.size() <= kStart - kFirst) return std::nullopt;
  auto user = ToNumber(fields[kUser - kFirst]);
  auto system = ToNumber(fields[kSystem - kFirst]);
  auto start = ToNumber(fields[kStart - kFirst]);
  if (!user || !system || !start) return std::nullopt;
  return StatTimes{.user_ticks = *user, .system_ticks = *system, .start_ticks = *start};
}

std::optional<double> ParseBootTime(std::string_view proc_stat) {
  auto words = LineAfter(proc_stat, "btime ");
  if (!words || words->empty()) return std::nullopt;
  return ToNumber(words->front());
}

std::optional<double> ParseResidentBytes(std::string_view status) {
  auto words = LineAfter(status, "VmRSS:");
  // Another unit is refused, not scaled wrongly. "2048 kB" gives 2097152.
  if (!words || words->size() != 2 || (*words)[1] != "kB") return std::nullopt;
  auto kilobytes = ToNumber((*words)[0]);
  if (!kilobytes) return std::nullopt;
  return *kilobytes * 1024;
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // Reads to the end of the stream, because /proc files commonly report a size of 0.
  text << file.rdbuf();
  return std::move(text).str();
}

double ResidentBytesOf(pid_t pid) {
  auto status = ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  return ParseResidentBytes(*status).value_or(0);
}

std::optional<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers.
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  return entries - 1;
}

}  // namespace sms::metrics::internal
