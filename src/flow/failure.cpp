#include "src/flow/failure.h"

namespace sms::flow {

std::string_view ReasonLabel(FailureReason reason) {
  switch (reason) {
    case FailureReason::kJobData:
      return "job_data";
    case FailureReason::kStore:
      return "store";
    case FailureReason::kPlatform:
      return "platform";
    case FailureReason::kScript:
      return "script";
    case FailureReason::kEngine:
      return "engine";
  }
  return "job_data";
}

FailureReason ReasonOf(const Error& error, FailureReason peer) {
  switch (error.kind()) {
    case ErrorKind::kOther:
    case ErrorKind::kInvalid:
    case ErrorKind::kNil:
    case ErrorKind::kNotFound:
      return FailureReason::kJobData;
    default:
      return peer;
  }
}

}  // namespace sms::flow
