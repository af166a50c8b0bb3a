// An engine error carries its gRPC status as values, so that callers count
// and decide by the code rather than by reading the text.
#include "src/zeebe/internal/connection.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace sms::zeebe::internal {
namespace {

TEST(FromGrpcStatus, CarriesTheCodeItsNameAndHowFarTheCallGot) {
  struct Case {
    grpc::StatusCode code;
    const char* name;
    ErrorKind kind;
    Reach reach;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, "NotFound", ErrorKind::kNotFound, Reach::kAnswered},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition", ErrorKind::kReply, Reach::kAnswered},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", ErrorKind::kUnavailable, Reach::kAnswered},
      {grpc::StatusCode::INTERNAL, "Internal", ErrorKind::kUnavailable, Reach::kAnswered},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable", ErrorKind::kIO, Reach::kMaybeSent},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded", ErrorKind::kTimeout, Reach::kMaybeSent},
      {grpc::StatusCode::CANCELLED, "Canceled", ErrorKind::kCanceled, Reach::kMaybeSent},
  };
  for (const auto& c : cases) {
    const Error error = FromGrpcStatus(grpc::Status(c.code, "it says: code = Internal"));
    EXPECT_EQ(error.message(),
              std::string("rpc error: code = ") + c.name + " desc = it says: code = Internal");
    EXPECT_EQ(error.peer_code(), c.name);
    EXPECT_EQ(error.status(), static_cast<int>(c.code)) << c.name;
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    EXPECT_EQ(error.reach(), c.reach) << c.name;
    // Wrapping the text keeps the values.
    EXPECT_EQ(error.Wrap("发请求错误: ").peer_code(), c.name);
  }
}

}  // namespace
}  // namespace sms::zeebe::internal
