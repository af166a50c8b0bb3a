// The quick-start demo: starts a local deployment (redis-server, the document
// server, and stand-ins for the engine gateway, the platform's core service
// and the SMS provider), runs the built service against it, submits one sample
// SMS job and shows the request the provider received and the job's outcome.
//
// Usage: sms_demo [--keep]   (--keep leaves everything running until Ctrl-C)
#include <signal.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "tests/e2e/environment.h"

using namespace std::chrono_literals;
using nlohmann::json;
using sms::e2e::Environment;

namespace {

// Returns the exit code, so main can write `return Fail(...)`. Once main holds `env`, such a
// return also destroys the Environment, which stops the service.
int Fail(const std::string& what) {
  std::cerr << "demo: " << what << "\n";
  return 1;
}

json SampleJob() {
  // The ids u1 and u2 must match those main passes to SetUsers, because the phone numbers come
  // from there and not from the job. `${device.name}` in the content names the `device` variable
  // below, whose name is "pump-7".
  json config = {{"selectType", "记录选择"},
                 {"users", json::array({{{"id", "u1"}, {"name", "Alice"}}, {{"id", "u2"}, {"name", "Bob"}}})},
                 {"code", "SMS_154950909"},
                 {"signName", "平台通知"},
                 {"content", R"({"device":"${device.name}","time":"${#$time,YYYY-MM-DD}"})"}};
  // Must be the project that Start seeded with a settings record and an access token.
  json variables = {{"#project", sms::e2e::kProject},
                    {"device", {{"name", "pump-7"}, {"temperature", 81.5}}}};
  return Environment::SmsJob(config, variables);
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  std::cout << "Starting redis-server, the document server and the stand-ins...\n";
  auto started = Environment::Start();
  if (!started.ok()) return Fail(started.error().message());
  auto env = std::move(*started);
  env->SetUsers({{"u1", "13800000001"}, {"u2", "13800000002"}});
  std::cout << "Starting sms (configuration: " << (env->dir() / "sms.yaml").string() << ")...\n";
  if (auto st = env->StartService(); !st.ok()) return Fail(st.message());

  auto keys = env->gateway().Enqueue(SampleJob());
  if (!keys.ok()) return Fail(keys.error().message());
  std::cout << "Submitted SMS job " << keys->front() << " to the gateway stand-in.\n";
  json commands;
  // A failed job ends the wait as well as a completed one. This is the sole job enqueued, so the
  // first such command belongs to it and no key is compared.
  bool done = env->gateway().WaitForCommands(
      [](const json& c) {
        return sms::testsupport::CountOf(c, "CompleteJob") + sms::testsupport::CountOf(c, "FailJob") > 0;
      },
      30s, &commands);
  if (!done) return Fail("the job was not finished in time; service log:\n" + env->ServiceLog());

  auto sent = env->SentMessages();
  std::cout << "\nSMS request received by the provider stand-in:\n";
  if (sent.ok() && !sent->empty()) {
    json params = sent->back()["params"];
    std::cout << params.dump(2) << "\n(signature check: "
              << (sent->back()["problems"].empty() ? "valid" : sent->back()["problems"].dump()) << ")\n";
  } else {
    std::cout << "(none)\n";
  }
  std::cout << "\nEngine commands:\n";
  // The recorded commands also include the worker's ActivateJobs polls; just the job's outcome is
  // printed.
  for (const auto& c : commands) {
    if (c["rpc"] == "CompleteJob" || c["rpc"] == "FailJob")
      std::cout << c["rpc"] << " " << c["request"].dump() << "\n";
  }
  std::cout << "\nService log:\n" << env->ServiceLog() << "\n";
  if (keep) {
    std::cout << "Everything keeps running; press Ctrl-C to stop.\n";
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  }
  // Stops the service while its peers still run; they go when `env` is destroyed on return.
  env->StopService();
  return 0;
}
