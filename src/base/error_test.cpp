#include "src/base/error.h"

#include <gtest/gtest.h>

namespace sms {
namespace {

// What an error says of its request and its origin survives the prefixes
// the layers above add, and the first origin set is the one that stays.
TEST(Error, ValuesSurviveWrappingAndTheNearestOriginStands) {
  const Error answered = Error("SendSms refused: Code: isv.X", ErrorKind::kReply)
                             .Reached(Reach::kAnswered, 200, "isv.X")
                             .From(Origin::kPlatform);
  const Error wrapped = answered.Wrap("处理结果错误: ").From(Origin::kEngine);
  EXPECT_EQ(wrapped.message(), "处理结果错误: SendSms refused: Code: isv.X");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kReply);
  EXPECT_EQ(wrapped.reach(), Reach::kAnswered);
  EXPECT_EQ(wrapped.status(), 200);
  EXPECT_EQ(wrapped.peer_code(), "isv.X");
  EXPECT_EQ(wrapped.origin(), Origin::kPlatform);

  const Error plain("x");
  EXPECT_EQ(plain.reach(), Reach::kUnknown);
  EXPECT_EQ(plain.origin(), std::nullopt);
  EXPECT_EQ(plain.From(Origin::kStore).origin(), Origin::kStore);
  EXPECT_NE(plain, plain.From(Origin::kStore));
}

}  // namespace
}  // namespace sms
