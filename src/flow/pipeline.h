// The flow job pipeline: one activated job in, one engine command out.
//
// `Flow` decodes the job's node configuration (custom header "config") and
// process variables, has every placeholder of the configuration replaced,
// calls the node handler with the project ("#project") and the result, and
// completes the job with its variables (plus the handler's result under the
// task's element id) or fails it with the error text and retries minus one.
//
// Thread safety: the functions keep no state; many jobs may run through the
// pipeline at once. The job client and the API client are shared and safe for
// concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/flow/failure.h"
#include "src/flow/template.h"
#include "src/zeebe/zeebe.h"

namespace sms::flow {

// A node handler's result: a map handed back to the process, or nothing.
using HandlerResult = std::optional<std::map<std::string, json::Value>>;

// A node handler: (project identifier, node configuration after substitution)
// to (result, error).
using Handler = std::function<Result<HandlerResult>(const std::string& project, const json::Value& config)>;

// How long the completion or failure command may take. The command gets a
// deadline of its own rather than what is left of the job's budget: once the
// node has done its work (a message may have been sent), the job must still be
// finished exactly once, even when earlier steps were slow.
inline constexpr std::chrono::seconds kCommandTimeout{10};

// What the pipeline does with a failed job besides the failure command.
struct FailurePolicy {
  // The retry back-off for a failure (see retry.h); empty: none.
  std::function<std::chrono::milliseconds(const Error& cause, const zeebe::ActivatedJob& job)> backoff;
  // When the job's lease ends (the activation's deadline less a margin). A job
  // that fails after it gets no command: the engine hands it out again.
  std::optional<Context::Clock::time_point> lease_end;
  // True once the worker is stopping: a failed job is handed back with its
  // retries unchanged, no back-off and zeebe::kWorkerStoppedMessage.
  std::function<bool()> stopping;
  // Called once the engine took the failure command, with where the job's
  // failure came from (see failure.h); not for a job handed back or left to
  // its re-delivery.
  std::function<void(Origin)> failed;
  // Called once when the job's handling has ended, with when: the moment the
  // completion's answer was taken (see zeebe::CommandAnswer), or the end of
  // its failure path.
  std::function<void(std::chrono::steady_clock::time_point)> ended;
};

// Runs the pipeline for one job; every outcome ends in a log line and, where
// possible, an engine command. `ctx` bounds substitution and the handler.
// The completion goes through CompleteJobThen: a job worker's client may
// return before its answer, and what follows the answer (the failure path
// when it was refused) runs later with copies of `ctx`, `policy` and what it
// needs of `job`.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const Templating& templating, const Handler& handler, FailurePolicy policy = {});

// The pipeline's steps up to and including sending the completion command,
// whose answer goes to `completed` (see zeebe::JobClient::CompleteJobThen);
// the error of a step that failed, nothing then being sent. A failed step's
// error is attributed (unless a deeper step did): to the job's data for its
// decoding, the script or the job's data for the substitution, the platform
// or the job's data for the handler, the engine for the completion's
// variables.
Status RunSteps(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                const Templating& templating, const Handler& handler, zeebe::AnswerHandler completed);

// A context for one engine command: kCommandTimeout from now, carrying the
// job context's log values but not its deadline.
Context CommandContext(const Context& job_ctx);

// Sends a FailJob command with retries minus one, `message` unchanged and
// `backoff` ("fail job %d: %s" when the send fails).
Status FailJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::string& message, std::chrono::milliseconds backoff = std::chrono::milliseconds(0));

}  // namespace sms::flow
