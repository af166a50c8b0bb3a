// The lease watch cancels each watched context at its end, however the ends
// of the scopes open at once are ordered, and leaves alone a context whose
// scope closed first.
#include "src/flow/internal/lease_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace sms::flow::internal {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Whether `ctx` is cancelled within `bound`.
bool CancelledWithin(const Context& ctx, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (!ctx.Done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return ctx.Done();
}

// Scopes opened one after the other, with a pause that lets the watcher
// settle into waiting for what it knows, and their ends counted from the
// first one's start; the last must be cancelled at its end, well before the
// latest end among them (a minute away), whatever came before it.
TEST(LeaseWatch, EachScopeIsCancelledAtItsOwnEnd) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> ends;  // the last one is checked
  };
  const Case cases[] = {
      {"the only scope", {300ms}},
      {"after one ending later", {60s, 300ms}},
      {"after several ending later, in any order", {60s, 30s, 45s, 300ms}},
      {"after one ending sooner", {50ms, 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseWatch watch;
    const auto start = Clock::now();
    std::vector<Context> contexts;
    std::vector<std::unique_ptr<LeaseWatch::Scope>> scopes;
    for (auto end : c.ends) {
      std::this_thread::sleep_for(30ms);
      contexts.push_back(Context::Background().WithCancel());
      scopes.push_back(std::make_unique<LeaseWatch::Scope>(watch, start + end, contexts.back()));
    }
    EXPECT_FALSE(contexts.back().Done());
    EXPECT_TRUE(CancelledWithin(contexts.back(), 10s));
    for (std::size_t i = 0; i + 1 < c.ends.size(); ++i) {
      if (c.ends[i] > 10s) {
        EXPECT_FALSE(contexts[i].Done()) << "scope " << i;
      }
    }
  }
}

TEST(LeaseWatch, AScopeClosedBeforeItsEndLeavesItsContextAlone) {
  LeaseWatch watch;
  Context ctx = Context::Background().WithCancel();
  std::optional<LeaseWatch::Scope> scope(std::in_place, watch, Clock::now() + 100ms, ctx);
  scope.reset();
  // A later scope ending just after it keeps the watcher busy past that end.
  Context later = Context::Background().WithCancel();
  LeaseWatch::Scope later_scope(watch, Clock::now() + 300ms, later);
  ASSERT_TRUE(CancelledWithin(later, 10s));
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace sms::flow::internal
