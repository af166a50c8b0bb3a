#include "src/script/internal/watchdog.h"

#include <v8.h>

namespace sms::script::internal {

Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(v8::Isolate* isolate, Clock::time_point deadline, std::atomic<bool>* fired) {
  std::uint64_t ticket = 0;
  bool sooner = false;
  {
    MutexLock lock(mu_);
    ticket = next_ticket_++;
    armed_.emplace(ticket, Entry{isolate, deadline, fired});
    // The thread is woken only when it would sleep past this deadline: with
    // evaluations following each other it wakes about once per bound, not
    // once per evaluation.
    sooner = deadline < sleeping_until_;
  }
  if (sooner) wake_.notify_all();
  return ticket;
}

void Watchdog::Disarm(std::uint64_t ticket) {
  MutexLock lock(mu_);
  armed_.erase(ticket);
}

void Watchdog::Loop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      sleeping_until_ = Clock::time_point::max();
      wake_.wait(lock.native());
      continue;
    }
    auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (it->second.deadline <= now) {
        it->second.fired->store(true);
        it->second.isolate->TerminateExecution();  // thread-safe by V8's contract
        it = armed_.erase(it);
      } else {
        earliest = std::min(earliest, it->second.deadline);
        ++it;
      }
    }
    sleeping_until_ = earliest;
    if (earliest != Clock::time_point::max()) wake_.wait_until(lock.native(), earliest);
  }
}

}  // namespace sms::script::internal
