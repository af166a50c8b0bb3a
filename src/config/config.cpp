#include "src/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/base/text.h"
#include "src/config/internal/reader.h"

namespace sms::config {

Config C;

namespace {

namespace fs = std::filesystem;

// Where and what to look for, gathered from the paths.
struct Search {
  std::string name = "config";
  std::string format = "env";  // the environment-file form unless a path names a type
  std::vector<std::string> directories;
};

Error FileError(std::string_view reason) { return Error("Fatal error config file: " + std::string(reason)); }

std::string AbsoluteDirectory(const std::string& dir) {
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  std::string out = (base / dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Splits each path into directory, base name and type. A file name without
// a dot names no type, and is refused rather than guessed at.
Result<Search> PlanSearch(const std::vector<std::string>& paths) {
  Search search;
  for (const std::string& path : paths) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return FileError(
          fmt::format("Config File {} has no type: expected a name such as sms.yaml", text::Quote(path)));
    }
    if (dot > 0) search.name = file.substr(0, dot);
    if (dot + 1 < file.size()) search.format = file.substr(dot + 1);
    if (dir.empty()) continue;
    std::string absolute = AbsoluteDirectory(dir);
    if (std::find(search.directories.begin(), search.directories.end(), absolute) ==
        search.directories.end()) {
      search.directories.push_back(absolute);
    }
  }
  return search;
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// The first existing file: name.<ext> in the search order, then the bare
// name, directory by directory.
Result<std::string> FindFile(const Search& search) {
  for (const std::string& dir : search.directories) {
    for (std::string_view ext : internal::kKnownExtensions) {
      fs::path candidate = fs::path(dir) / (search.name + "." + std::string(ext));
      if (IsFile(candidate)) return candidate.string();
    }
    if (fs::path bare = fs::path(dir) / search.name; IsFile(bare)) return bare.string();
  }
  std::string listed = "[";
  for (std::size_t i = 0; i < search.directories.size(); ++i) {
    listed += (i ? " " : "") + search.directories[i];
  }
  listed += "]";
  return FileError(
      fmt::format("Config File {} Not Found in {}", text::Quote(search.name), text::Quote(listed)));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return FileError(fmt::format("open {}: {}", path, reason));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSupported(std::string_view format) {
  return format != "hcl" && std::find(internal::kKnownExtensions.begin(), internal::kKnownExtensions.end(),
                                      format) != internal::kKnownExtensions.end();
}

}  // namespace

Result<Config> Load(const std::vector<std::string>& paths) {
  auto search = PlanSearch(paths);
  if (!search.ok()) return search.error();
  auto file = FindFile(*search);
  if (!file.ok()) return file.error();
  if (!IsSupported(search->format)) {
    return FileError(fmt::format("Unsupported Config Type {}", text::Quote(search->format)));
  }
  auto text = ReadFile(*file);
  if (!text.ok()) return text.error();
  auto tree = internal::ParseText(*text, search->format);
  if (!tree.ok()) return FileError(tree.error().message());
  internal::ApplyEnvOverrides(*tree, internal::ProcessEnv());
  Config config;
  if (Status st = internal::DecodeTree(*tree, config); !st.ok()) {
    return Error("unable to decode into struct: " + st.message(), ErrorKind::kInvalid);
  }
  return config;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto loaded = Load(paths);
    if (loaded.ok()) {
      C = std::move(*loaded);
      return;
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp + loaded.error().message() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  });
}

}  // namespace sms::config
