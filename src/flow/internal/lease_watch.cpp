/*
 * Keeps a table of contexts with their end times and one thread that sleeps until the earliest end
 * still ahead, then cancels what is due. A Scope adds its entry when built and erases it when
 * destroyed, under the mutex the thread gives up only while waiting.
 */
#include "src/flow/internal/lease_watch.h"

#include <algorithm>

namespace sms::flow::internal {

LeaseWatch::LeaseWatch() : watcher_([this] { Run(); }) {}

LeaseWatch::~LeaseWatch() {
  {
    // Setting the flag under the lock keeps it from falling between the watcher's check and its
    // wait, where the notification would be lost and join would hang.
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

LeaseWatch::Scope::Scope(LeaseWatch& watch, Context::Clock::time_point end, const Context& ctx)
    : watch_(watch) {
  bool sooner = false;
  {
    MutexLock lock(watch_.mu_);
    id_ = watch_.next_id_++;
    watch_.watched_.emplace(id_, Entry{end, ctx});
    sooner = end < watch_.wake_at_;
    if (sooner) watch_.wake_at_ = end;
  }
  if (sooner) watch_.changed_.notify_all();
}

LeaseWatch::Scope::~Scope() {
  MutexLock lock(watch_.mu_);
  watch_.watched_.erase(id_);
}

void LeaseWatch::Run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    auto next = Context::Clock::time_point::max();
    const auto now = Context::Clock::now();
    for (auto& [id, entry] : watched_) {
      if (entry.cancelled) continue;
      if (entry.end <= now) {
        entry.ctx.Cancel();
        // The entry stays until its Scope erases it; the mark keeps later rounds from cancelling
        // it again.
        entry.cancelled = true;
      } else {
        next = std::min(next, entry.end);
      }
    }
    wake_at_ = next;
    if (next == Context::Clock::time_point::max()) {
      changed_.wait(lock.native());
    } else {
      changed_.wait_until(lock.native(), next);
    }
  }
}

}  // namespace sms::flow::internal
