#include "src/zeebe/internal/deferred_completion.h"

#include <utility>

namespace sms::zeebe::internal {

PendingCompletion::PendingCompletion(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                                     AnswerHandler then)
    : ctx_(ctx), then_(std::move(then)) {
  request_.set_jobkey(jobKey);
  request_.set_variables(variables);
}

// Never left with the first attempt out: gRPC would write its answer into
// freed memory. Settle takes it; this is for a handler thread unwinding.
PendingCompletion::~PendingCompletion() {
  if (queue_ == nullptr) return;
  rpc_.TryCancel();
  AwaitAnswer();
}

// The queue may also hold the answer of the completion its thread sent
// after this one: whichever comes is marked on its own completion.
void PendingCompletion::AwaitAnswer() {
  while (!answered_) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue_->Next(&tag, &ok)) return;
    static_cast<PendingCompletion*>(tag)->answered_ = true;
  }
}

void PendingCompletion::Start(Connection& connection, grpc::CompletionQueue& queue) {
  if (ctx_.Done()) return;
  Result<std::string> token = connection.Prepare(ctx_, rpc_);
  if (!token) return;
  token_ = std::move(*token);
  budget_ = ctx_.Remaining();
  reader_ = connection.stub().AsyncCompleteJob(&rpc_, request_, &queue);
  reader_->Finish(&response_, &first_, this);
  queue_ = &queue;
}

Status PendingCompletion::Outcome(Connection& connection) {
  auto again = [&](grpc::ClientContext& rpc) {
    return connection.stub().CompleteJob(&rpc, request_, &response_);
  };
  if (queue_ == nullptr) return connection.Unary(ctx_, again);
  AwaitAnswer();
  queue_ = nullptr;
  // Retries get the whole budget again from the moment the answer was
  // taken: a refusal that waited while the thread handled the next job must
  // not have used up the time to send the completion again.
  const Context retries = budget_ ? Context::Background().WithTimeout(*budget_) : ctx_;
  Connection::Attempts attempts;
  if (std::optional<Status> outcome = connection.Judge(retries, first_, token_, attempts)) return *outcome;
  return connection.UnaryFrom(retries, attempts, again);
}

void PendingCompletion::Settle(Connection& connection, JobClient& client) {
  Status outcome = Outcome(connection);
  then_(CommandAnswer{std::move(outcome), std::chrono::steady_clock::now(), client});
}

void DeferringClient::CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                                      AnswerHandler then) {
  // One completion of a job is left behind; a second is sent and waited for.
  if (pending_) return JobClient::CompleteJobThen(ctx, jobKey, variables, std::move(then));
  pending_ = std::make_unique<PendingCompletion>(ctx, jobKey, variables, std::move(then));
  pending_->Start(connection_, queue_);
}

}  // namespace sms::zeebe::internal
