#include "service/flow/pipeline/pipeline.h"

#include "service/flow/pipeline/internal/steps.h"

namespace sms::flow {

Status FailJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::string& message) {
  return zeebe::FailJobWithMessage(ctx, client, job, message);
}

}  // namespace sms::flow
