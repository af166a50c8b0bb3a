// End-to-end throughput of the built service against the local deployment:
// jobs per second, the CPU time per job of the service and its script
// evaluators, and their resident memory after 1,000 and after 10,000 jobs (it
// should stay flat).
//
// Usage: sms_e2e_bench [total_jobs=10000] [batch=500]
//
// With SMS_HTTP_ADDR set (host:port), the service serves its operations
// listener there and the bench scrapes /metrics every SMS_BENCH_SCRAPE_MS
// milliseconds (default 1000, far more often than a usual 15 s scrape) from
// a thread of its own: the difference from a run without it is what the
// listener, its readiness checks and the scrapes cost the service.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/environment.h"

using namespace std::chrono_literals;
using nlohmann::json;
using sms::e2e::Environment;

namespace {

// User plus system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The service's script evaluators: its child processes.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// The service and its evaluators together. Evaluators replaced during the
// run (none in this benchmark) would take their CPU time with them.
struct Usage {
  double cpu_seconds = 0;
  long rss_kib = 0;        // the service alone
  long rss_total_kib = 0;  // with its evaluators
  std::size_t evaluators = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u{CpuSeconds(pid), RssKiB(pid), RssKiB(pid), 0};
  for (pid_t child : Children(pid)) {
    u.cpu_seconds += CpuSeconds(child);
    u.rss_total_kib += RssKiB(child);
    ++u.evaluators;
  }
  return u;
}

int Completed(Environment& env) {
  auto state = env.gateway().State();
  return state.ok() ? static_cast<int>((*state)["completed"].size()) : -1;
}

json Job() {
  json config = {{"selectType", "记录选择"},
                 {"users", json::array({{{"id", "u1"}}, {{"id", "u2"}}})},
                 {"code", "SMS_154950909"},
                 {"signName", "平台通知"},
                 {"content", R"({"device":"${device}"})"}};
  return Environment::SmsJob(config, {{"device", "pump-7"}});
}

// Enqueues `count` jobs in batches and waits until `target` jobs are complete.
bool RunJobs(Environment& env, int count, int batch, int target) {
  for (int sent = 0; sent < count; sent += batch) {
    json jobs = json::array();
    for (int i = 0; i < std::min(batch, count - sent); ++i) jobs.push_back(Job());
    if (!env.gateway().Enqueue(jobs).ok()) return false;
    // Keep the queue short so the gateway stand-in does not dominate.
    while (Completed(env) < target - count + sent) std::this_thread::sleep_for(20ms);
  }
  auto until = std::chrono::steady_clock::now() + 300s;
  while (Completed(env) < target) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Scrapes the service's /metrics every `interval` until stopped.
class Scraper {
 public:
  Scraper(const std::string& address, std::chrono::milliseconds interval) {
    const std::size_t colon = address.rfind(':');
    thread_ = std::thread(
        [this, host = address.substr(0, colon), port = std::stoi(address.substr(colon + 1)), interval] {
          httplib::Client client(host, port);
          while (!stop_) {
            auto reply = client.Get("/metrics");
            if (reply && reply->status == 200) ++scrapes_, bytes_ = reply->body.size();
            std::this_thread::sleep_for(interval);
          }
        });
  }
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  int scrapes() const { return scrapes_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> scrapes_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// Every increment and observation the service has counted so far: the sum of
// its counters (process figures aside) and of its histograms' counts.
double UpdatesCounted(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  auto reply = client.Get("/metrics");
  if (!reply || reply->status != 200) return 0;
  double total = 0;
  std::istringstream lines(reply->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line.starts_with("process_")) continue;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (name.ends_with("_total") || name.ends_with("_count"))
      total += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

// The service's CPU seconds for one scrape, measured apart from the jobs'
// noise: `count` scrapes back to back while no job runs, less the service's
// CPU over an idle stretch as long (its worker polling, readiness checks).
double CpuPerScrape(pid_t pid, const std::string& address, int count) {
  const std::size_t colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) (void)client.Get("/metrics");
  const auto took = std::chrono::steady_clock::now() - t0;
  const double cpu1 = CpuSeconds(pid);
  std::this_thread::sleep_for(took);
  const double idle = CpuSeconds(pid) - cpu1;
  return std::max(0.0, (cpu1 - cpu0) - idle) / count;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::stoi(argv[1]) : 10000;
  int batch = argc > 2 ? std::stoi(argv[2]) : 500;
  auto started = Environment::Start();
  if (!started.ok()) return std::fprintf(stderr, "%s\n", started.error().message().c_str()), 1;
  auto env = std::move(*started);
  env->SetUsers({{"u1", "13800000001"}, {"u2", "13800000002"}});
  if (auto st = env->StartService(/*log_level=*/2); !st.ok())
    return std::fprintf(stderr, "%s\n", st.message().c_str()), 1;
  pid_t pid = env->service()->pid();
  std::unique_ptr<Scraper> scraper;
  if (const char* addr = std::getenv("SMS_HTTP_ADDR"); addr && *addr) {
    const char* every = std::getenv("SMS_BENCH_SCRAPE_MS");
    scraper = std::make_unique<Scraper>(addr, std::chrono::milliseconds(every ? std::atoi(every) : 1000));
  }

  const int warmup = std::min(1000, total);
  Usage u0 = UsageOf(pid);
  auto t0 = std::chrono::steady_clock::now();
  if (!RunJobs(*env, warmup, batch, warmup)) return std::fprintf(stderr, "jobs did not finish\n"), 1;
  auto t1 = std::chrono::steady_clock::now();
  Usage u1 = UsageOf(pid);
  if (!RunJobs(*env, total - warmup, batch, total)) return std::fprintf(stderr, "jobs did not finish\n"), 1;
  auto t2 = std::chrono::steady_clock::now();
  Usage u2 = UsageOf(pid);

  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  auto report = [&](const char* what, int jobs, double seconds, const Usage& before, const Usage& after) {
    std::printf(
        "%s %d jobs: %.0f jobs/s, %.2f ms CPU per job (service and evaluators), RSS %ld KiB (service), "
        "%ld KiB (with %zu evaluators)\n",
        what, jobs, jobs / seconds, 1000 * (after.cpu_seconds - before.cpu_seconds) / jobs, after.rss_kib,
        after.rss_total_kib, after.evaluators);
  };
  report("first", warmup, secs(t1 - t0), u0, u1);
  int rest = total - warmup;
  if (rest > 0) {
    report("next ", rest, secs(t2 - t1), u1, u2);
    std::printf("RSS after %d jobs / after %d jobs: %.2f (service), %.2f (with evaluators)\n", total, warmup,
                static_cast<double>(u2.rss_kib) / u1.rss_kib,
                static_cast<double>(u2.rss_total_kib) / u1.rss_total_kib);
  }
  auto sent = env->SentMessages();
  std::printf("SMS requests received by the stand-in: %zu\n", sent.ok() ? sent->size() : 0);
  if (scraper) {
    std::printf("metrics scraped %d times (%zu bytes each)\n", scraper->scrapes(), scraper->bytes());
    std::printf(
        "metric updates per job (counter increments and observations, gauge updates not included): %.1f\n",
        UpdatesCounted(std::getenv("SMS_HTTP_ADDR")) / total);
    const double per_scrape = CpuPerScrape(pid, std::getenv("SMS_HTTP_ADDR"), 2000);
    const double jobs_per_second = rest / secs(t2 - t1);
    std::printf(
        "service CPU per scrape: %.1f us; at %.0f jobs/s and one scrape every 15 s: %.3f us per job\n",
        1e6 * per_scrape, jobs_per_second, 1e6 * per_scrape / (15 * jobs_per_second));
  } else
    std::printf("no operations listener (SMS_HTTP_ADDR unset)\n");
  env->StopService();
  return 0;
}
