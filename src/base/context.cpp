/*
 * Derives contexts by copying: each With call copies the context and replaces one part of the
 * copy, which is the deadline, the cancellation link or the block of log values. Cancellation
 * flags are linked from child to parent, so cancelling is one atomic store and checking walks up
 * the chain. Nothing fires when a deadline passes; Err() compares it with the clock on each call,
 * so waiting code has to ask again.
 */
#include "src/base/context.h"

#include <atomic>

namespace sms {

// A chain of cancellation flags: a context is cancelled when its own flag or
// any ancestor's flag is set.
struct Context::CancelState {
  // Mutable because contexts reach the state through a pointer to const, and Cancel() still has to
  // set it.
  mutable std::atomic<bool> cancelled{false};
  std::shared_ptr<const CancelState> parent;

  bool IsCancelled() const {
    for (const CancelState* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  }
};

Context::Context() : values_(std::make_shared<const Values>()) {}

Context Context::Background() { return Context(); }

Context Context::WithTimeout(Clock::duration timeout) const {
  Context child = *this;
  auto at = Clock::now() + timeout;
  // With 2s left on the parent, a timeout of 5s keeps the 2s and one of 1s shortens it.
  if (!child.deadline_ || at < *child.deadline_) child.deadline_ = at;
  return child;
}

Context Context::WithCancel() const {
  Context child = *this;
  auto state = std::make_shared<CancelState>();
  state->parent = cancel_;
  child.cancel_ = std::move(state);
  return child;
}

void Context::Cancel() const {
  // Without a WithCancel() above it this does nothing. A child made by WithTimeout() or WithTag()
  // shares its parent's flag, so cancelling it cancels the parent too.
  if (cancel_) cancel_->cancelled.store(true, std::memory_order_release);
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  // Checked before the deadline, so a context both cancelled and expired reports kCanceled.
  if (cancel_ && cancel_->IsCancelled()) {
    return Error("context canceled", ErrorKind::kCanceled);
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error("context deadline exceeded", ErrorKind::kTimeout);
  }
  return OkStatus();
}

Status Context::CancelErr() const {
  if (cancel_ && cancel_->IsCancelled()) return Error("context canceled", ErrorKind::kCanceled);
  return OkStatus();
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

namespace {
// Values is deduced from the argument because Context::Values is private and cannot be named here.
template <class Values, class Set>
std::shared_ptr<const Values> CopyWith(const std::shared_ptr<const Values>& from, Set set) {
  auto v = std::make_shared<Values>(*from);
  set(*v);
  return v;
}
}  // namespace

Context Context::WithTag(std::string tag) const {
  Context c = *this;
  c.values_ = CopyWith(values_, [&](Values& v) { v.tag = std::move(tag); });
  return c;
}

Context Context::WithTraceID(std::string id) const {
  Context c = *this;
  c.values_ = CopyWith(values_, [&](Values& v) { v.trace_id = std::move(id); });
  return c;
}

Context Context::WithUserID(std::string id) const {
  Context c = *this;
  c.values_ = CopyWith(values_, [&](Values& v) { v.user_id = std::move(id); });
  return c;
}

Context Context::WithStack(std::string stack) const {
  Context c = *this;
  c.values_ = CopyWith(values_, [&](Values& v) { v.stack = std::move(stack); });
  return c;
}

}  // namespace sms
