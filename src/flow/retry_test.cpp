// Retry back-off: which failures get one, how it grows with the job's
// failures, its jitter and its cap.
#include "src/flow/retry.h"

#include <gtest/gtest.h>

namespace sms::flow {
namespace {

using std::chrono::milliseconds;

TEST(RetryBackoffTest, OnlyFailuresCausedOutsideTheJobGetOne) {
  const struct {
    ErrorKind kind;
    bool outside;
  } cases[] = {
      {ErrorKind::kTimeout, true},  {ErrorKind::kCanceled, true},    {ErrorKind::kIO, true},
      {ErrorKind::kClosed, true},   {ErrorKind::kUnavailable, true}, {ErrorKind::kOther, false},
      {ErrorKind::kNil, false},     {ErrorKind::kReply, false},      {ErrorKind::kNotFound, false},
      {ErrorKind::kInvalid, false},
  };
  for (const auto& c : cases) {
    // The kind is printed as its number, which names the failing row.
    EXPECT_EQ(IsOutsideCause(Error("x", c.kind)), c.outside) << static_cast<int>(c.kind);
  }
}

TEST(RetryBackoffTest, DoublesWithEachFailureTheJobShowsWithinTheJitter) {
  const milliseconds base(1000);
  // The factor is 2^(3 − retries): 1 retry left means 2 failures, so 4. With 5 retries the count
  // is held at 0 and the factor at 1; with -2 it is 5 failures, so 32.
  const struct {
    std::int32_t retries;
    double factor;
  } cases[] = {{5, 1}, {3, 1}, {2, 2}, {1, 4}, {0, 8}, {-2, 32}};
  for (const auto& c : cases) {
    for (int draw = 0; draw < 50; ++draw) {
      const auto got = RetryBackoff(base, c.retries).count();
      // One millisecond of slack on either side absorbs the truncation to whole milliseconds. For
      // factor 4 the accepted range is 3199 to 4801.
      EXPECT_GE(got, static_cast<long>(1000 * c.factor * (1 - kRetryJitter)) - 1) << c.retries;
      EXPECT_LE(got, static_cast<long>(1000 * c.factor * (1 + kRetryJitter)) + 1) << c.retries;
    }
  }
}

TEST(RetryBackoffTest, JitterSpreadsTheDraws) {
  // Three retries left count as no failure, so the draws lie between 8000 and 12000 and differ
  // through the jitter alone.
  long lowest = RetryBackoff(milliseconds(10000), 3).count(), highest = lowest;
  for (int draw = 0; draw < 100; ++draw) {
    const long got = RetryBackoff(milliseconds(10000), 3).count();
    lowest = std::min(lowest, got);
    highest = std::max(highest, got);
  }
  EXPECT_GT(highest - lowest, 1000);  // ±20 % of 10 s: 100 draws do not all land within 1 s
}

TEST(RetryBackoffTest, ZeroBaseMeansNoneAndTheCapHolds) {
  EXPECT_EQ(RetryBackoff(milliseconds(0), 1), milliseconds(0));
  // At 3 retries the longest draw is 240000, under the cap. At 0 the base would grow to 1600000,
  // and -100 also exercises the limit on the shift; both must stop at 300000.
  for (std::int32_t retries : {3, 0, -100}) {
    EXPECT_LE(RetryBackoff(milliseconds(200000), retries), kMaxRetryBackoff) << retries;
  }
}

TEST(LongestRetryChainTest, CoversEveryLeaseAndTheLongestBackOffsBetween) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const struct {
    const char* name;
    milliseconds base, lease, want;
  } cases[] = {
      // 3 leases, then 5 s and 10 s each at +20 %.
      {"the defaults", seconds(5), minutes(5), minutes(15) + seconds(6) + seconds(12)},
      {"no back-off", milliseconds(0), seconds(10), seconds(30)},
      // 200 s × 1.2 = 240 s, then 400 s × 1.2 capped at 300 s.
      {"the cap", seconds(200), seconds(1), seconds(3) + seconds(240) + kMaxRetryBackoff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongestRetryChain(c.base, c.lease), c.want) << c.name;
  }
  // No drawn chain is longer.
  for (int i = 0; i < 200; ++i) {
    // Three attempts have two back-offs between them, drawn with 3 and then 2 retries left: at
    // most 6 s and 12 s on top of three leases of 5 minutes.
    const milliseconds drawn = RetryBackoff(seconds(5), 3) + RetryBackoff(seconds(5), 2) + minutes(15);
    EXPECT_LE(drawn, LongestRetryChain(seconds(5), minutes(5)));
  }
}

}  // namespace
}  // namespace sms::flow
