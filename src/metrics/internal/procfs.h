// Figures of a process read from Linux's /proc. The parsers take the files'
// text so they can be checked on any input; the readers open the files.
//
// Thread safety: stateless functions, callable from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace sms::metrics::internal {

// From /proc/<pid>/stat, in clock ticks.
struct StatTimes {
  double user_ticks = 0;
  double system_ticks = 0;
  double start_ticks = 0;  // since boot
};

// The command name (field 2) may hold spaces and parentheses: fields are
// counted from the last ')'.
std::optional<StatTimes> ParseStat(std::string_view stat);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<double> ParseBootTime(std::string_view proc_stat);
// The "VmRSS:" line of /proc/<pid>/status, in bytes; absent for a zombie or a
// kernel thread.
std::optional<double> ParseResidentBytes(std::string_view status);

std::optional<std::string> ReadProcFile(const std::string& path);
// The resident memory of process `pid`; 0 when it has gone or shows none.
double ResidentBytesOf(pid_t pid);
// Entries of /proc/self/fd, less the one this count opens to list them.
std::optional<double> CountOpenFds();

}  // namespace sms::metrics::internal
