// Stops scripts that run past their deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

#include "src/base/mutex.h"

namespace v8 {
class Isolate;
}

namespace sms::script::internal {

// One thread that calls TerminateExecution on an engine whose armed deadline
// passes. Disarm and the termination take the same lock, so once Disarm has
// returned no termination for that arming can arrive any more.
//
// Thread safety: Arm and Disarm may be called from any thread.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  ~Watchdog();  // stops and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Terminates `isolate`'s running script at `deadline` and sets `*fired`,
  // unless disarmed before. Returns the ticket for Disarm.
  std::uint64_t Arm(v8::Isolate* isolate, Clock::time_point deadline, std::atomic<bool>* fired);
  void Disarm(std::uint64_t ticket);

 private:
  struct Entry {
    v8::Isolate* isolate;
    Clock::time_point deadline;
    std::atomic<bool>* fired;
  };
  void Loop();

  Mutex mu_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> armed_ SMS_GUARDED_BY(mu_);
  std::uint64_t next_ticket_ SMS_GUARDED_BY(mu_) = 1;
  bool stopping_ SMS_GUARDED_BY(mu_) = false;
  // When the thread wakes next on its own.
  Clock::time_point sleeping_until_ SMS_GUARDED_BY(mu_) = Clock::time_point::max();
  std::thread thread_;  // last: starts after the fields above exist
};

}  // namespace sms::script::internal
