// A request context: a deadline, a cancellation signal and the log fields a
// line written through it carries. Contexts are cheap immutable values; a
// derived context shares its parent's cancellation and adds its own.
//
// Thread safety: a Context may be copied and read from any thread. Cancel()
// may be called from any thread; waiting threads see it through Done().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"

namespace sms {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, never cancelled, no values.
  static Context Background();

  // A child that expires `timeout` from now (or at the parent's deadline, if earlier).
  Context WithTimeout(Clock::duration timeout) const;
  // A child that can be cancelled on its own with Cancel().
  Context WithCancel() const;
  // Cancels this context and every context derived from it afterwards or before.
  void Cancel() const;

  // True once the deadline has passed or the context (or a parent) was cancelled.
  bool Done() const;
  // Why Done() is true: kTimeout ("context deadline exceeded") or kCanceled
  // ("context canceled"); ok while not done.
  Status Err() const;
  // Only the cancellation part of Err(): kCanceled once cancelled, ok otherwise
  // (also after the deadline), for work that keeps its own time limit.
  Status CancelErr() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (never negative); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Log values (see the logger): each is empty unless set.
  Context WithTag(std::string tag) const;
  Context WithTraceID(std::string id) const;
  Context WithUserID(std::string id) const;
  Context WithStack(std::string stack) const;
  const std::string& Tag() const { return values_->tag; }
  const std::string& TraceID() const { return values_->trace_id; }
  const std::string& UserID() const { return values_->user_id; }
  const std::optional<std::string>& Stack() const { return values_->stack; }

 private:
  struct CancelState;
  struct Values {
    std::string tag, trace_id, user_id;
    std::optional<std::string> stack;
  };
  Context();

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const Values> values_;
};

}  // namespace sms
