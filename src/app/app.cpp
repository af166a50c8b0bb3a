#include "src/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "src/app/cli.h"
#include "src/app/startup.h"
#include "src/config/config.h"
#include "src/config/environment.h"
#include "src/logger/logger.h"
#include "src/logger/setup.h"
#include "src/script/script.h"

namespace sms::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown signal";
  }
}

// Waits until interrupt, terminate or quit arrives; hang-up only is logged.
// Returns the exit status.
int WaitForStop(const Context& ctx, const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) return 0;
  }
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

Status Run(const Context& ctx, const std::vector<Option>& options, const Startup& startup) {
  // Blocked here, before any thread exists, so every later thread inherits
  // the mask and a signal sent during start-up waits for sigwait below.
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cleanup = Init(ctx, options, startup);
  if (!cleanup.ok()) return cleanup.error();

  int status = WaitForStop(ctx, signals);
  // A second stop signal during the clean-up ends the process at once.
  std::thread([ctx, signals, status] {
    WaitForStop(ctx, signals);
    logger::WithContext(ctx).Infof("服务退出");
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
  (*cleanup)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Job threads may still be running; end without running static destructors under them.
  std::_Exit(status);
}

namespace {

// The metrics registry with the process figures and the build, and the
// status address from SMS_HTTP_ADDR (checked with the other environment
// settings at start, before anything is opened).
Result<Foundations> MakeFoundations(std::shared_ptr<script::Runtime> scripts, const std::string& version) {
  Foundations foundations;
  foundations.scripts = std::move(scripts);
  foundations.metrics = std::make_shared<metrics::Registry>();
  auto addr = config::Env().Text("SMS_HTTP_ADDR");
  if (!addr.ok()) return addr.error();
  foundations.status_address = *addr;
  if (Status st = metrics::AddProcessMetrics(*foundations.metrics); !st.ok()) return st.error();
  if (Status st = script::AttachMetrics(foundations.scripts, foundations.metrics); !st.ok())
    return st.error();
  auto build = foundations.metrics->AddGauge("sms_build_info", "The running build.", {"version"});
  if (!build.ok()) return build.error();
  auto info = build->WithLabels({version});
  if (!info.ok()) return info.error();
  info->Set(1);
  return foundations;
}

}  // namespace

Result<std::function<void()>> Init(const Context& ctx, const std::vector<Option>& options,
                                   const Startup& startup) {
  Options o;
  for (const auto& apply : options) apply(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode,
                                 o.Version, static_cast<long>(::getpid()));

  // Every environment setting is read and checked here, once, before
  // anything is opened; the components take theirs from the loaded record.
  // A value no job could use ends the start instead of failing every job.
  if (Status env = config::LoadEnvironment(); !env.ok()) return env.error();
  auto logger_cleanup = InitLogger();
  if (!logger_cleanup.ok()) return logger_cleanup.error();
  auto script_options = script::OptionsFromEnvironment();
  if (!script_options.ok()) return script_options.error();
  auto scripts = script::NewRuntime(*script_options);
  if (!scripts.ok()) return scripts.error();
  auto foundations = MakeFoundations(*scripts, o.Version);
  if (!foundations.ok()) return foundations.error();
  auto graph_cleanup = startup(ctx, *foundations);
  if (!graph_cleanup.ok()) return graph_cleanup.error();
  return std::function<void()>([graph = *graph_cleanup, log = *logger_cleanup] {
    graph();
    log();
  });
}

Result<std::function<void()>> InitLogger() { return logger::NewLogger(config::C.Log); }

int Main(int argc, char** argv, const Startup& startup) {
  logger::SetVersion(cli::VERSION);
  const Context root = logger::NewTagContext(Context::Background(), "__main__");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status st = cli::RunApp(args, std::cout, [&root, &startup](const std::string& conf) {
    return Run(root, {SetConfigFile(conf), SetVersion(cli::VERSION)}, startup);
  });
  if (!st.ok()) logger::WithContext(root).Errorf("{}", st.message());
  return 0;
}

}  // namespace sms::app
