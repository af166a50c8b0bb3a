// Why a job failed, in the classes an operator tells apart: the job's own
// data, a store (Redis or MongoDB), a platform service, a script, the engine.
//
// The step nearest the cause knows the class; it writes it on the job's
// FailureNote, and the pipeline reads it when it fails the job.
//
// Thread safety: a FailureNote belongs to one job and is used by the thread
// running that job only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "src/base/error.h"

namespace sms::flow {

enum class FailureReason { kJobData, kStore, kPlatform, kScript, kEngine };

inline constexpr std::array<FailureReason, 5> kFailureReasons = {
    FailureReason::kJobData, FailureReason::kStore, FailureReason::kPlatform, FailureReason::kScript,
    FailureReason::kEngine};

// The label value of a reason: job_data, store, platform, script, engine.
std::string_view ReasonLabel(FailureReason reason);

// `peer` when the error came from the peer or from reaching it; kJobData when
// it says the job asked for something that is not there or not valid
// (kOther, kInvalid, kNil, kNotFound).
FailureReason ReasonOf(const Error& error, FailureReason peer);

// The first reason noted for a job stands: the layers an error returns
// through add only what the step below did not say.
class FailureNote {
 public:
  void Note(FailureReason reason) {
    if (!reason_) reason_ = reason;
  }
  std::optional<FailureReason> reason() const { return reason_; }

 private:
  std::optional<FailureReason> reason_;
};

// Notes `reason` when `note` is given.
inline void NoteFailure(FailureNote* note, FailureReason reason) {
  if (note) note->Note(reason);
}

}  // namespace sms::flow
