/*
 * Gives the pipeline its public entry points. Flow and flowHandler forward to the internal steps
 * and add Substitute as the converter, so real jobs have their placeholders resolved by
 * ConvertVariable. FailJob bypasses those steps and goes straight to the Zeebe helper.
 */
#include "service/flow/pipeline/pipeline.h"

#include "service/flow/pipeline/internal/steps.h"
#include "service/flow/template.h"

namespace sms::flow {
namespace {

// ConvertVariable takes its value by copy, so the caller's `config` keeps its placeholders.
Result<json::Value> Substitute(const Context& ctx, api::Client& api, const std::string& document,
                               const json::Value& config) {
  return ConvertVariable(ctx, api, document, config);
}

}  // namespace

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
          const Handler& handler) {
  internal::RunFlow(ctx, client, job, api, handler, Substitute);
}

Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                   api::Client& api, const Handler& handler) {
  return internal::RunFlowHandler(ctx, client, job, api, handler, Substitute);
}

Status FailJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::string& message) {
  return zeebe::FailJobWithMessage(ctx, client, job, message);
}

}  // namespace sms::flow
