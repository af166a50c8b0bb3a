/*
 * Decides which party a failure is blamed on from the error's kind, and turns that origin into the
 * text used as the "reason" label of the failed-jobs counter.
 */
#include "src/flow/failure.h"

namespace sms::flow {

std::string_view OriginLabel(Origin origin) {
  switch (origin) {
    case Origin::kJobData:
      return "job_data";
    case Origin::kStore:
      return "store";
    case Origin::kPlatform:
      return "platform";
    case Origin::kScript:
      return "script";
    case Origin::kEngine:
      return "engine";
  }
  // Reached only by a value that is none of the enumerators above.
  return "job_data";
}

Origin OriginOf(const Error& error, Origin peer) {
  switch (error.kind()) {
    case ErrorKind::kOther:
    case ErrorKind::kInvalid:
    case ErrorKind::kNil:
    case ErrorKind::kNotFound:
      return Origin::kJobData;
    default:
      return peer;
  }
}

}  // namespace sms::flow
