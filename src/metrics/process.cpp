// The process figures every Prometheus client exposes, from /proc.
#include <unistd.h>

#include <limits>
#include <utility>

#include "src/metrics/internal/procfs.h"
#include "src/metrics/metrics.h"

namespace sms::metrics {
namespace {

// What a figure reads as when /proc cannot tell.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// The CPU and start times in /proc are counted in clock ticks, and dividing by this rate gives
// seconds: 250 ticks at 100 a second are 2.5 s. The double return type keeps the fraction in that
// division.
double TicksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double ResidentBytesOfSelf() {
  auto status = internal::ReadProcFile("/proc/self/status");
  return status ? internal::ParseResidentBytes(*status).value_or(kUnknown) : kUnknown;
}

double CpuSeconds() {
  auto stat = internal::ReadProcFile("/proc/self/stat");
  auto times = stat ? internal::ParseStat(*stat) : std::nullopt;
  return times ? (times->user_ticks + times->system_ticks) / TicksPerSecond() : kUnknown;
}

// Start ticks count from boot, so the boot time from /proc/stat must be added: a boot at
// 1700000000 and 12345 ticks at 100 a second give 1700000123.45. If either file cannot be read or
// parsed, the result is kUnknown.
double StartTimeSeconds() {
  auto stat = internal::ReadProcFile("/proc/self/stat");
  auto times = stat ? internal::ParseStat(*stat) : std::nullopt;
  auto system_stat = internal::ReadProcFile("/proc/stat");
  auto boot = system_stat ? internal::ParseBootTime(*system_stat) : std::nullopt;
  return times && boot ? *boot + times->start_ticks / TicksPerSecond() : kUnknown;
}

}  // namespace

Status AddProcessMetrics(Registry& registry) {
  struct Figure {
    const char* name;
    const char* help;
    bool counter;
    std::function<double()> read;
  };
  // Read once here, since the start time does not change while the process runs. The lambda below
  // captures the value, so a kUnknown found now stays for good.
  double started = StartTimeSeconds();
  const Figure figures[] = {
      {"process_resident_memory_bytes", "Resident memory size in bytes.", false, ResidentBytesOfSelf},
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", true, CpuSeconds},
      {"process_open_fds", "Number of open file descriptors.", false,
       [] { return internal::CountOpenFds().value_or(kUnknown); }},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", false,
       [started] { return started; }},
  };
  for (const Figure& figure : figures) {
    Status status = figure.counter ? registry.AddComputedCounter(figure.name, figure.help, figure.read)
                                   : registry.AddComputedGauge(figure.name, figure.help, figure.read);
    // The first refusal ends the loop; figures added before it stay in the registry.
    if (!status) return status;
  }
  return OkStatus();
}

Status AddResidentMemoryOf(Registry& registry, std::string name, std::string help,
                           std::function<std::vector<pid_t>()> pids) {
  // Checked before the lambda is built, because calling an empty std::function throws. It also
  // comes before `name` is moved away, as the error text needs it.
  if (!pids) return Error("metrics: metric " + name + " has no callback", ErrorKind::kInvalid);
  return registry.AddComputedGauge(std::move(name), std::move(help), [pids = std::move(pids)] {
    double total = 0;
    // The pid list is asked for anew on every reading, so processes may come and go. An empty list
    // gives 0, not kUnknown.
    for (pid_t pid : pids()) total += internal::ResidentBytesOf(pid);
    return total;
  });
}

}  // namespace sms::metrics
