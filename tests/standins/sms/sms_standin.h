// Starts the SMS provider stand-in (the sms-standin program built from this
// folder) for a test and talks to its control endpoints. Header-only: tests
// that use it link sms_test_support and libcurl, depend on the target
// sms_standin and pass the program's path (SMS_STANDIN_BINARY).
//
// Thread safety: one SmsStandin belongs to the test (fixture) that made it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "tests/support/process.h"

namespace sms::testsupport {

class SmsStandin {
 public:
  // `keys`: accepted "ID:SECRET" pairs.
  static Result<std::unique_ptr<SmsStandin>> Start(const std::string& program,
                                                   const std::vector<std::string>& keys) {
    auto standin = std::unique_ptr<SmsStandin>(new SmsStandin());
    standin->port_ = FreePort();
    standin->options_.program = program;
    standin->options_.args = {"--port", std::to_string(standin->port_)};
    for (const auto& key : keys) standin->options_.args.insert(standin->options_.args.end(), {"--key", key});
    standin->options_.output = standin->dir_.path() / "standin.log";
    if (Status started = standin->Launch(); !started.ok()) return started.error();
    return standin;
  }

  // Stops the stand-in: the connections clients keep to it are closed and
  // its port refuses new ones until Restart.
  void Stop() { process_.reset(); }
  // Stops the stand-in and starts it again on the same port; it has
  // forgotten its mode, requests and counts.
  Status Restart() {
    Stop();
    return Launch();
  }

  // "http://127.0.0.1:<port>/", the SendSms endpoint.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // {"mode": "ok" | "refuse" | "status", "status": n, "code": c, "message": m, "delay": seconds,
  //  "drop": n (close the next n connections unanswered), "throttle": n (answer the next n with the
  //  API's rate-limit refusal)}
  void SetMode(const std::string& mode_json) { Call("__mode", mode_json); }
  void Reset() { Call("__reset", "{}"); }
  // [{"params": {...}, "problems": [...], "answer": status, "code": code}]
  json::Value Requests() { return Call("__requests", ""); }
  // {"totals": {"requests", "accepted", "refused", "dropped", "throttled", "connections", "inFlight"},
  //  "byTemplateParam": {tp: {"accepted", "refused", "dropped"}}, "byPhoneNumbers": {...}}
  json::Value Stats() { return Call("__stats", ""); }

 private:
  SmsStandin() : dir_("sms-standin") {}

  Status Launch() {
    auto child = ChildProcess::Start(options_);
    if (!child.ok()) return child.error();
    process_ = std::move(*child);
    if (!WaitForPort(port_, std::chrono::milliseconds(10000)))
      return Error("the SMS stand-in did not start listening");
    return OkStatus();
  }

  static std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  json::Value Call(const std::string& path, const std::string& post_body) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string target = url() + path;
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    if (!post_body.empty()) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &SmsStandin::Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return json::Value();
    auto parsed = json::Parse(body);
    return parsed.ok() ? *parsed : json::Value();
  }

  TempDir dir_;  // outlives the process writing its log into it
  ProcessOptions options_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace sms::testsupport
