// Why a job failed, in the classes an operator tells apart (sms::Origin): the
// job's own data, a store (Redis or MongoDB), a platform service, a script,
// the engine.
//
// The step nearest the cause attributes its error (Error::From); the layers
// it returns through add an origin only where none was set, and the job
// shell reads it when it fails the job.
#pragma once

#include <array>
#include <string_view>

#include "src/base/error.h"

namespace sms::flow {

inline constexpr std::array<Origin, 5> kOrigins = {Origin::kJobData, Origin::kStore, Origin::kPlatform,
                                                   Origin::kScript, Origin::kEngine};

// The label value of an origin: job_data, store, platform, script, engine.
std::string_view OriginLabel(Origin origin);

// `peer` when the error came from the peer or from reaching it; kJobData when
// it says the job asked for something that is not there or not valid
// (kOther, kInvalid, kNil, kNotFound).
Origin OriginOf(const Error& error, Origin peer);

// The error attributed to OriginOf(error, peer) unless it has an origin.
inline Error AttributedTo(Error error, Origin peer) {
  const Origin origin = OriginOf(error, peer);
  return std::move(error).From(origin);
}

}  // namespace sms::flow
