// The pipeline's steps with the placeholder substitution passed in, so that
// the public functions and the tests run the very same code.
#pragma once

#include <functional>
#include <string>

#include "service/flow/pipeline/pipeline.h"

namespace sms::flow::internal {

// Replaces the placeholders of a node configuration (ConvertVariable's shape).
using Converter = std::function<Result<json::Value>(const Context& ctx, api::Client& api,
                                                    const std::string& document, const json::Value& config)>;

void RunFlow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
             const Handler& handler, const Converter& convert);

Status RunFlowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                      api::Client& api, const Handler& handler, const Converter& convert);

// A context for one engine command: kCommandTimeout from now, carrying the
// job context's log values but not its deadline.
Context CommandContext(const Context& job_ctx);

}  // namespace sms::flow::internal
