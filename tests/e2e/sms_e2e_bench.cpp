// End-to-end figures of the built service against the local deployment.
//
// Throughput (the default): jobs per second, the CPU time per job of the
// service and its script evaluators, and their resident memory after 1,000,
// after 10,000 and after all jobs (it should stay flat).
// Latency (--rate=N): N jobs a second, each enqueued alone; the time from
// the moment the gateway holds a job to the moment its CompleteJob reaches
// the gateway, both on the gateway's clock, median and 99th percentile. (The
// bench's own control request that enqueues the job is not part of it.)
//
// Usage: sms_e2e_bench [--job=bench|library] [--sms-delay=MS] [--core-delay=MS]
//                      [--concurrency=N] [--rate=N] [total_jobs=10000] [batch=500]
//   --job=library     a job with one library call and one plain expression
//                     instead of the bench job (whose strings need no run)
//   --sms-delay, --core-delay   the SMS and core stand-ins answer after MS
//   --concurrency=N   SMS_WORKER_CONCURRENCY=N (and SMS_WORKER_MAX_JOBS=2N, at least 32)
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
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

struct Settings {
  std::string job = "bench";
  int sms_delay_ms = 0;
  int core_delay_ms = 0;
  int concurrency = 0;  // 0: the service's default
  int rate = 0;         // jobs a second in the latency mode; 0: throughput
  int total = 10000;
  int batch = 500;
};

bool ParseArguments(int argc, char** argv, Settings& s) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg.rfind(name + "=", 0) != 0) return std::nullopt;
      return arg.substr(name.size() + 1);
    };
    if (auto v = value("--job")) {
      s.job = *v;
    } else if (auto v = value("--sms-delay")) {
      s.sms_delay_ms = std::stoi(*v);
    } else if (auto v = value("--core-delay")) {
      s.core_delay_ms = std::stoi(*v);
    } else if (auto v = value("--concurrency")) {
      s.concurrency = std::stoi(*v);
    } else if (auto v = value("--rate")) {
      s.rate = std::stoi(*v);
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 0) s.total = std::stoi(positional[0]);
  if (positional.size() > 1) s.batch = std::stoi(positional[1]);
  return (s.job == "bench" || s.job == "library") && s.total > 0 && s.batch > 0;
}

// The bench job: every string is a lone identifier or a text that does not
// compile, so none of them runs. The library job runs one library call and
// one plain expression besides.
json Job(const std::string& kind) {
  json config = {{"selectType", "记录选择"},
                 {"users", json::array({{{"id", "u1"}}, {{"id", "u2"}}})},
                 {"code", "SMS_154950909"},
                 {"signName", "平台通知"},
                 {"content", R"({"device":"${device}"})"}};
  if (kind == "library") {
    config["code"] = R"("SMS_" + (154950900 + 9))";
    config["content"] = R"(JSON.stringify({device: "${device}", day: moment.utc(0).format("YYYY-MM-DD")}))";
  }
  return Environment::SmsJob(config, {{"device", "pump-7"}});
}

// Waits until `target` jobs are complete; false when `limit` passes first or
// the service is gone.
bool WaitForCompleted(Environment& env, int target, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Completed(env) < target) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!env.service()->Running()) return std::fprintf(stderr, "the service exited\n"), false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Enqueues `count` jobs in batches and waits until `target` jobs are complete;
// `batch_done` is called with the jobs complete so far each time the bench
// waits for a batch.
bool RunJobs(Environment& env, const std::string& kind, int count, int batch, int target,
             const std::function<void(int)>& batch_done = {}) {
  for (int sent = 0; sent < count; sent += batch) {
    json jobs = json::array();
    for (int i = 0; i < std::min(batch, count - sent); ++i) jobs.push_back(Job(kind));
    if (!env.gateway().Enqueue(jobs).ok()) return false;
    // Keep the queue short so the gateway stand-in does not dominate.
    if (!WaitForCompleted(env, target - count + sent, 300s)) return false;
    if (batch_done) batch_done(target - count + sent);
  }
  return WaitForCompleted(env, target, 300s);
}

// The resident memory of the service and its evaluators, sampled once a
// batch. The evaluators' memory rises and falls with their collections, so a
// single reading lands anywhere on that saw; the peak over a window of jobs
// does not, and growth shows as a higher peak later in the run.
class RssPeaks {
 public:
  explicit RssPeaks(pid_t pid) : pid_(pid) {}
  void Sample(int jobs_done) { samples_.emplace_back(jobs_done, UsageOf(pid_)); }
  // The highest readings (service, and with evaluators) of the samples taken
  // after `from` and up to `to` jobs; zero when there is none.
  Usage Peak(int from, int to) const {
    Usage peak;
    for (const auto& [jobs, usage] : samples_) {
      if (jobs <= from || jobs > to) continue;
      peak.rss_kib = std::max(peak.rss_kib, usage.rss_kib);
      peak.rss_total_kib = std::max(peak.rss_total_kib, usage.rss_total_kib);
    }
    return peak;
  }

 private:
  pid_t pid_;
  std::vector<std::pair<int, Usage>> samples_;  // jobs complete, readings
};

// The latency mode: one job every 1/rate s; the time from each job's
// queueing at the gateway to its CompleteJob there.
int MeasureLatency(Environment& env, const Settings& s) {
  std::map<std::int64_t, double> enqueued;  // job key -> epoch ms, the gateway's clock
  const pid_t pid = env.service()->pid();
  const Usage before = UsageOf(pid);
  const auto period = std::chrono::duration<double>(1.0 / s.rate);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < s.total; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    auto queued = env.gateway().EnqueueTimed(json::array({Job(s.job)}));
    if (!queued.ok() || queued->keys.size() != 1) return std::fprintf(stderr, "enqueue failed\n"), 1;
    enqueued[queued->keys[0]] = queued->atMs;
  }
  WaitForCompleted(env, s.total, 60s);
  const Usage after = UsageOf(pid);
  auto completions = env.gateway().CommandsOf("CompleteJob");
  if (!completions.ok()) return std::fprintf(stderr, "%s\n", completions.error().message().c_str()), 1;
  std::vector<double> latencies;
  for (const auto& c : *completions) {
    auto found = enqueued.find(std::stoll(c["request"]["jobKey"].get<std::string>()));
    if (found != enqueued.end()) latencies.push_back(c["atMs"].get<double>() - found->second);
  }
  if (latencies.size() != enqueued.size()) return std::fprintf(stderr, "jobs did not finish\n"), 1;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
  };
  std::printf("%s job, %d jobs at %d jobs/s: enqueue -> CompleteJob p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              s.job.c_str(), s.total, s.rate, at(0.5), at(0.99), latencies.back());
  std::printf("%.3f ms CPU per job (service and evaluators, idle time between jobs included)\n",
              1000 * (after.cpu_seconds - before.cpu_seconds) / s.total);
  return 0;
}

int MeasureThroughput(Environment& env, const Settings& s, double* jobs_per_second) {
  const pid_t pid = env.service()->pid();
  std::vector<int> checkpoints = {std::min(1000, s.total)};
  if (s.total > 10000) checkpoints.push_back(10000);
  if (checkpoints.back() < s.total) checkpoints.push_back(s.total);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  auto report = [&](int from, int to, double seconds, const Usage& before, const Usage& after) {
    const int jobs = to - from;
    std::printf(
        "jobs %d-%d: %.0f jobs/s, %.3f ms CPU per job (service and evaluators), RSS %ld KiB (service), "
        "%ld KiB (with %zu evaluators)\n",
        from + 1, to, jobs / seconds, 1000 * (after.cpu_seconds - before.cpu_seconds) / jobs, after.rss_kib,
        after.rss_total_kib, after.evaluators);
  };
  std::vector<Usage> usage = {UsageOf(pid)};
  RssPeaks peaks(pid);
  int done = 0;
  for (int checkpoint : checkpoints) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunJobs(env, s.job, checkpoint - done, s.batch, checkpoint, [&](int jobs) { peaks.Sample(jobs); }))
      return std::fprintf(stderr, "jobs did not finish\n"), 1;
    const double seconds = secs(std::chrono::steady_clock::now() - start);
    usage.push_back(UsageOf(pid));
    report(done, checkpoint, seconds, usage[usage.size() - 2], usage.back());
    *jobs_per_second = (checkpoint - done) / seconds;
    done = checkpoint;
  }
  for (std::size_t i = 2; i < usage.size(); ++i) {
    std::printf("RSS after %d jobs / after %d jobs: %.2f (service), %.2f (with evaluators)\n",
                checkpoints[i - 1], checkpoints[0], static_cast<double>(usage[i].rss_kib) / usage[1].rss_kib,
                static_cast<double>(usage[i].rss_total_kib) / usage[1].rss_total_kib);
  }
  // The peak over the last window of the run against the peak over the
  // window after the first checkpoint, both as long, when they differ.
  if (checkpoints.size() > 2) {
    const int first = checkpoints[0], window = checkpoints[1] - checkpoints[0];
    const Usage early = peaks.Peak(first, first + window);
    const Usage late = peaks.Peak(s.total - window, s.total);
    if (early.rss_kib > 0 && late.rss_kib > 0) {
      std::printf(
          "RSS peak over jobs %d-%d / over jobs %d-%d: %.2f (service, %ld / %ld KiB), %.2f (with evaluators, "
          "%ld / %ld KiB)\n",
          s.total - window + 1, s.total, first + 1, first + window,
          static_cast<double>(late.rss_kib) / early.rss_kib, late.rss_kib, early.rss_kib,
          static_cast<double>(late.rss_total_kib) / early.rss_total_kib, late.rss_total_kib,
          early.rss_total_kib);
    }
  }
  return 0;
}

// A client of the operations listener at "host:port".
httplib::Client ClientOf(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return httplib::Client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
}

// Scrapes the service's /metrics every `interval` until stopped.
class Scraper {
 public:
  Scraper(const std::string& address, std::chrono::milliseconds interval) {
    thread_ = std::thread([this, address, interval] {
      httplib::Client client = ClientOf(address);
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        auto reply = client.Get("/metrics");
        if (reply && reply->status == 200) ++scrapes_, bytes_ = reply->body.size();
        lock.lock();
        wake_.wait_for(lock, interval, [this] { return stop_; });
      }
    });
  }
  ~Scraper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int scrapes() const { return scrapes_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<int> scrapes_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// Every increment and observation the service has counted so far: the sum of
// its counters (process figures aside) and of its histograms' counts.
double UpdatesCounted(const std::string& address) {
  httplib::Client client = ClientOf(address);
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

// The mean of a histogram's observations in a scrape, in milliseconds; the
// series is named with its labels as the scrape writes them.
double MeanMs(const std::string& scrape, const std::string& name, const std::string& labels) {
  auto value = [&](const std::string& suffix) {
    const std::string key = name + suffix + labels + " ";
    const std::size_t at = scrape.find("\n" + key);
    return at == std::string::npos ? 0.0 : std::stod(scrape.substr(at + 1 + key.size()));
  };
  const double count = value("_count");
  return count > 0 ? 1000 * value("_sum") / count : 0;
}

// Where a job's time went, from the service's own histograms: its handling,
// and within it the waits on the engine, the provider and the platform.
void PrintWaits(const std::string& address) {
  httplib::Client client = ClientOf(address);
  auto reply = client.Get("/metrics");
  if (!reply || reply->status != 200) return;
  const double handling = MeanMs(reply->body, "sms_job_duration_seconds", "");
  const double complete =
      MeanMs(reply->body, "sms_engine_request_duration_seconds", "{method=\"CompleteJob\"}");
  const double send = MeanMs(reply->body, "sms_send_duration_seconds", "");
  const double api = MeanMs(reply->body, "sms_api_request_duration_seconds", "{operation=\"FindUserQuery\"}");
  std::printf(
      "mean handling of a job %.2f ms: CompleteJob %.2f ms, SMS provider %.2f ms, platform API %.2f ms, "
      "the rest (the service's own work, Redis, scripts) %.2f ms\n",
      handling, complete, send, api, handling - complete - send - api);
}

// The service's CPU seconds for one scrape, measured apart from the jobs'
// noise: `count` scrapes back to back while no job runs, less the service's
// CPU over an idle stretch as long (its worker polling, readiness checks).
double CpuPerScrape(pid_t pid, const std::string& address, int count) {
  httplib::Client client = ClientOf(address);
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
  Settings s;
  if (!ParseArguments(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--job=bench|library] [--sms-delay=MS] [--core-delay=MS] [--concurrency=N] "
                 "[--rate=N] [total_jobs] [batch]\n",
                 argv[0]);
    return 2;
  }
  auto started = Environment::Start();
  if (!started.ok()) return std::fprintf(stderr, "%s\n", started.error().message().c_str()), 1;
  auto env = std::move(*started);
  env->SetUsers({{"u1", "13800000001"}, {"u2", "13800000002"}});
  env->SetCoreDelay(std::chrono::milliseconds(s.core_delay_ms));
  if (s.sms_delay_ms > 0 && !env->SetSmsMode({{"delay", s.sms_delay_ms / 1000.0}}).ok())
    return std::fprintf(stderr, "the SMS stand-in refused the delay\n"), 1;
  std::map<std::string, std::string> service_env;
  if (s.concurrency > 0) {
    service_env["SMS_WORKER_CONCURRENCY"] = std::to_string(s.concurrency);
    service_env["SMS_WORKER_MAX_JOBS"] = std::to_string(std::max(32, 2 * s.concurrency));
  }
  if (auto st = env->StartService(/*log_level=*/2, service_env); !st.ok())
    return std::fprintf(stderr, "%s\n", st.message().c_str()), 1;
  const pid_t pid = env->service()->pid();
  const char* addr = std::getenv("SMS_HTTP_ADDR");
  std::unique_ptr<Scraper> scraper;
  if (addr && *addr) {
    const char* every = std::getenv("SMS_BENCH_SCRAPE_MS");
    scraper = std::make_unique<Scraper>(addr, std::chrono::milliseconds(every ? std::atoi(every) : 1000));
  }
  double jobs_per_second = 0;
  const int status = s.rate > 0 ? MeasureLatency(*env, s) : MeasureThroughput(*env, s, &jobs_per_second);
  auto stats = env->SmsStats();
  std::printf("SMS requests received by the stand-in: %d\n",
              stats.ok() ? (*stats)["totals"].value("requests", 0) : -1);
  if (scraper) {
    std::printf("metrics scraped %d times (%zu bytes each)\n", scraper->scrapes(), scraper->bytes());
    scraper.reset();
    PrintWaits(addr);
    std::printf(
        "metric updates per job (counter increments and observations, gauge updates not included): %.1f\n",
        UpdatesCounted(addr) / s.total);
    const double per_scrape = CpuPerScrape(pid, addr, 2000);
    if (jobs_per_second > 0) {
      std::printf(
          "service CPU per scrape: %.1f us; at %.0f jobs/s and one scrape every 15 s: %.3f us per job\n",
          1e6 * per_scrape, jobs_per_second, 1e6 * per_scrape / (15 * jobs_per_second));
    }
  } else {
    std::printf("no operations listener (SMS_HTTP_ADDR unset)\n");
  }
  env->StopService();
  return status;
}
