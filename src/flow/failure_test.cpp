// Attribution of a failure: an error that says the job asked for something
// missing or invalid is the job's own; anything else belongs to the peer the
// step was talking to; an origin set nearer the cause is never replaced.
#include "src/flow/failure.h"

#include <gtest/gtest.h>

namespace sms::flow {
namespace {

TEST(FailureOriginTest, ByKindThenTheStepsPeer) {
  const struct {
    ErrorKind kind;
    Origin want;
  } cases[] = {
      {ErrorKind::kOther, Origin::kJobData},     {ErrorKind::kInvalid, Origin::kJobData},
      {ErrorKind::kNil, Origin::kJobData},       {ErrorKind::kNotFound, Origin::kJobData},
      {ErrorKind::kTimeout, Origin::kPlatform},  {ErrorKind::kIO, Origin::kPlatform},
      {ErrorKind::kReply, Origin::kPlatform},    {ErrorKind::kUnavailable, Origin::kPlatform},
      {ErrorKind::kCanceled, Origin::kPlatform}, {ErrorKind::kClosed, Origin::kPlatform},
  };
  for (const auto& c : cases) {
    const Error error("x", c.kind);
    EXPECT_EQ(OriginOf(error, Origin::kPlatform), c.want) << static_cast<int>(c.kind);
    EXPECT_EQ(AttributedTo(error, Origin::kPlatform).origin(), c.want) << static_cast<int>(c.kind);
  }
}

TEST(FailureOriginTest, TheOriginSetNearestTheCauseStays) {
  const Error from_store = Error("redis down", ErrorKind::kIO).From(Origin::kStore);
  EXPECT_EQ(AttributedTo(from_store, Origin::kPlatform).origin(), Origin::kStore);
  EXPECT_EQ(AttributedTo(from_store.Wrap("处理结果错误: "), Origin::kPlatform).origin(), Origin::kStore);
  // An origin the step set stays, whatever the kind says.
  const Error script = Error("SyntaxError: x", ErrorKind::kTimeout).From(Origin::kScript);
  EXPECT_EQ(AttributedTo(script, Origin::kEngine).origin(), Origin::kScript);
}

}  // namespace
}  // namespace sms::flow
