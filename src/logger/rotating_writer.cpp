#include "src/logger/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace sms::logger {
namespace {

namespace fs = std::filesystem;

// Seconds from 0001-01-01 to 1970-01-01: rounding counts from the former, as
// the platform's other services do, so odd rotation times give the same names.
constexpr std::int64_t kZeroToUnix = 62135596800;

std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, Reason(err)), ErrorKind::kIO);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("write: {}", Reason(errno)), ErrorKind::kIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

// Creates `dir` and its missing parents with permissions 0755 (less the umask);
// a failure shows when the file inside cannot be opened.
void MakeDirectories(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
}

// The order in which generations were written: by period (the stamp), then
// by generation number (so ".10" follows ".9"), then by name for anything else.
struct GenerationKey {
  std::string stamp;
  bool numbered = true;  // no suffix or a decimal one
  std::uint64_t number = 0;
  std::string rest;

  // clang-tidy takes the comparison with the literal 0 in the defaulted
  // operator for a null pointer.
  auto operator<=>(const GenerationKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

GenerationKey KeyOf(std::string_view suffix) {
  GenerationKey key;
  std::size_t dot = suffix.find('.');
  key.stamp = std::string(suffix.substr(0, dot));
  if (dot == std::string_view::npos) return key;
  key.rest = std::string(suffix.substr(dot + 1));
  bool digits = !key.rest.empty() && key.rest.size() <= 18 &&
                std::all_of(key.rest.begin(), key.rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  key.numbered = digits;
  if (digits) key.number = std::stoull(key.rest);
  return key;
}

void DeleteFiles(const std::vector<std::string>& paths) {
  for (const auto& path : paths) ::unlink(path.c_str());  // failures are ignored
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(RotatingWriterOptions options) {
  using std::chrono::minutes;
  options.rotation_time = std::max(options.rotation_time, minutes(0));
  options.max_age = std::max(options.max_age, minutes(0));
  options.rotation_size = std::max<std::int64_t>(options.rotation_size, 0);
  if (options.max_age > minutes(0) && options.rotation_count > 0) {
    return Error("options MaxAge and RotationCount cannot be both set", ErrorKind::kInvalid);
  }
  if (options.max_age == minutes(0) && options.rotation_count == 0) options.max_age = minutes(7 * 24 * 60);
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  if (deleter_.joinable()) deleter_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::FileNameAt(std::chrono::system_clock::time_point when) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&secs, &local);
  // The local wall time counted as if it were UTC, so rounding follows the local clock.
  std::int64_t wall = static_cast<std::int64_t>(timegm(&local)) + kZeroToUnix;
  std::int64_t step = std::chrono::duration_cast<std::chrono::seconds>(options_.rotation_time).count();
  if (step > 0) wall -= wall % step;
  std::time_t rounded = static_cast<std::time_t>(wall - kZeroToUnix);
  std::tm parts{};
  gmtime_r(&rounded, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &parts);
  return options_.base_name + "." + stamp;
}

Status RotatingWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (Status st = PrepareFile(); !st.ok()) return st.error().Wrap("failed to acquire target io.Writer: ");
  return WriteAll(fd_, line);
}

std::string RotatingWriter::CurrentFile() const {
  MutexLock lock(mu_);
  return current_name_;
}

void RotatingWriter::WaitForCleanup() {
  MutexLock lock(mu_);
  if (deleter_.joinable()) deleter_.join();
}

Status RotatingWriter::PrepareFile() {
  std::string base = FileNameAt(options_.clock());
  if (fd_ >= 0 && base == current_base_) {
    struct stat st {};
    bool full = options_.rotation_size > 0 && ::fstat(fd_, &st) == 0 && st.st_size >= options_.rotation_size;
    if (!full) return OkStatus();
    int generation = generation_ + 1;
    while (Exists(fmt::format("{}.{}", base, generation))) ++generation;
    if (Status st2 = BeginFile(fmt::format("{}.{}", base, generation)); !st2.ok()) return st2;
    generation_ = generation;
    return OkStatus();
  }
  if (Status st = BeginFile(base); !st.ok()) return st;
  current_base_ = base;
  generation_ = 0;
  return OkStatus();
}

Status RotatingWriter::BeginFile(const std::string& name) {
  MakeDirectories(fs::path(name).parent_path());
  int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return SysError("open", name, errno).error().Wrap(fmt::format("failed to create a new file {}: ", name));
  }
  if (Status st = Rotate(name); !st.ok())
    std::fprintf(stderr, "failed to rotate: %s\n", st.message().c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_name_ = name;
  return OkStatus();
}

// Points the link at the new file and starts deleting old files, guarded by
// a lock file so that one rotation of the same file runs at a time.
Status RotatingWriter::Rotate(const std::string& name) {
  std::string lock_name = name + "_lock";
  int lock_fd = ::open(lock_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (lock_fd < 0) return SysError("open", lock_name, errno);
  auto release = [lock_fd, lock_name] {
    ::close(lock_fd);
    ::unlink(lock_name.c_str());
  };
  if (Status st = PointLink(name); !st.ok()) {
    release();
    return st;
  }
  std::vector<std::string> doomed = FilesToDelete(name);
  if (doomed.empty()) {
    release();
    return OkStatus();
  }
  if (deleter_.joinable()) deleter_.join();
  deleter_ = std::thread([doomed = std::move(doomed), release] {
    DeleteFiles(doomed);
    release();
  });
  return OkStatus();
}

// Replaces the link as a whole: a new link under a temporary name is renamed
// over the old one. A link beside its file holds the bare file name.
Status RotatingWriter::PointLink(const std::string& name) const {
  if (options_.link_name.empty()) return OkStatus();
  fs::path link(options_.link_name);
  fs::path target(name);
  std::error_code ec;
  std::string dest = target.parent_path() == link.parent_path() ? target.filename().string()
                                                                : fs::absolute(target, ec).string();
  std::string temp = name + "_symlink";
  ::unlink(temp.c_str());
  if (::symlink(dest.c_str(), temp.c_str()) != 0) {
    return Error(fmt::format("failed to create new symlink: symlink {} {}: {}", dest, temp, Reason(errno)));
  }
  MakeDirectories(link.parent_path());
  if (::rename(temp.c_str(), options_.link_name.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Error(
        fmt::format("failed to rename new symlink: rename {} {}: {}", temp, options_.link_name, Reason(err)));
  }
  return OkStatus();
}

// Files named base_name + "." + anything (lock and link temporaries and the
// file being written aside): with a maximum age those last modified at or
// before now - age; with a count, all regular entries but the last `count` in
// the order written (period, then generation number).
std::vector<std::string> RotatingWriter::FilesToDelete(const std::string& current) const {
  fs::path base(options_.base_name);
  fs::path dir = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  std::string prefix = base.filename().string() + ".";
  std::vector<std::pair<GenerationKey, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || file.ends_with("_lock") || file.ends_with("_symlink")) continue;
    std::string path = (base.parent_path() / file).string();
    if (path == current) continue;
    found.emplace_back(KeyOf(std::string_view(file).substr(prefix.size())), std::move(path));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> matches;
  matches.reserve(found.size());
  for (auto& [key, path] : found) matches.push_back(std::move(path));

  auto cutoff = options_.clock() - options_.max_age;
  std::vector<std::string> doomed;
  for (const auto& path : matches) {
    struct stat target {
    }, self{};
    if (::stat(path.c_str(), &target) != 0 || ::lstat(path.c_str(), &self) != 0) continue;
    if (options_.max_age.count() > 0) {
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(target.st_mtim.tv_sec) +
              std::chrono::nanoseconds(target.st_mtim.tv_nsec)));
      if (modified > cutoff) continue;
    }
    if (options_.rotation_count > 0 && S_ISLNK(self.st_mode)) continue;
    doomed.push_back(path);
  }
  if (options_.rotation_count > 0) {
    // The file being written counts as one of those kept.
    std::size_t older_kept = options_.rotation_count - 1;
    if (doomed.size() <= older_kept) return {};
    doomed.resize(doomed.size() - older_kept);
  }
  return doomed;
}

}  // namespace sms::logger
