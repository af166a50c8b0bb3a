// Cancels a job's context when its lease ends, so that the platform calls of
// a job (which keep their own time limit and end early only on cancellation)
// cannot outlive the lease.
//
// Thread safety: one watcher thread per LeaseWatch; Watch and the Scope's
// destructor may be called from any thread. The watched contexts are guarded
// by `mu_`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "src/base/context.h"
#include "src/base/mutex.h"

namespace sms::flow::internal {

class LeaseWatch {
 public:
  LeaseWatch();
  ~LeaseWatch();
  LeaseWatch(const LeaseWatch&) = delete;
  LeaseWatch& operator=(const LeaseWatch&) = delete;

  // Cancels `ctx` at `end` unless the Scope has ended before.
  class Scope {
   public:
    Scope(LeaseWatch& watch, Context::Clock::time_point end, const Context& ctx);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LeaseWatch& watch_;
    std::uint64_t id_;
  };

 private:
  struct Entry {
    Context::Clock::time_point end;
    Context ctx;
    bool cancelled = false;
  };
  void Run();

  Mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> watched_ SMS_GUARDED_BY(mu_);  // a handful, one per running job
  std::uint64_t next_id_ SMS_GUARDED_BY(mu_) = 0;
  // When the watcher wakes next: a scope ending later needs no wake-up, so a
  // stream of jobs with leases of the same length wakes it once a lease.
  Context::Clock::time_point wake_at_ SMS_GUARDED_BY(mu_) = Context::Clock::time_point::max();
  bool stopping_ SMS_GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace sms::flow::internal
