// Completions a job worker's handler sends without waiting for the answer.
// The handler thread that sent one goes on with its next job and collects
// the answer afterwards, on its own completion queue, when the answer is
// normally there already: at saturation a job's completion costs its thread
// no wait and no wake-up of its own.
//
// Thread safety: a PendingCompletion and its queue belong to one handler
// thread; gRPC fills in the answer before the queue hands out its tag.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/zeebe/internal/connection.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe::internal {

class PendingCompletion {
 public:
  PendingCompletion(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                    AnswerHandler then);
  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;
  ~PendingCompletion();

  // Sends the first attempt with its answer due on `queue`, tagged with this
  // completion; the queue may serve other PendingCompletions of the same
  // thread, each alive until its answer has come. A context already done or a token that cannot
  // be had leaves it unsent: Settle then takes the synchronous path.
  void Start(Connection& connection, grpc::CompletionQueue& queue);
  // Takes the answer (waiting when it has not come yet), retries as
  // CompleteJob does and calls `then` with the outcome, `client` serving the
  // job's further commands.
  void Settle(Connection& connection, JobClient& client);
  std::int64_t job_key() const { return request_.jobkey(); }

 private:
  Status Outcome(Connection& connection);
  void AwaitAnswer();

  const Context ctx_;
  gateway_protocol::CompleteJobRequest request_;
  gateway_protocol::CompleteJobResponse response_;
  grpc::ClientContext rpc_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<gateway_protocol::CompleteJobResponse>> reader_;
  grpc::CompletionQueue* queue_ = nullptr;  // set while the first attempt is out
  grpc::Status first_;
  bool answered_ = false;  // the first attempt's answer is in first_
  std::string token_;
  std::optional<Context::Clock::duration> budget_;  // the first attempt's time
  AnswerHandler then_;
};

// The client a worker hands its handler for one job: commands go to the
// worker's client, and CompleteJobThen leaves a PendingCompletion behind.
class DeferringClient : public JobClient {
 public:
  DeferringClient(Connection& connection, JobClient& client, grpc::CompletionQueue& queue)
      : connection_(connection), client_(client), queue_(queue) {}

  Status CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) override {
    return client_.CompleteJob(ctx, jobKey, variables);
  }
  Status FailJob(const Context& ctx, const FailJobCommand& command) override {
    return client_.FailJob(ctx, command);
  }
  void CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                       AnswerHandler then) override;

  // The completion the handler left unsettled, if any.
  std::unique_ptr<PendingCompletion> TakePending() { return std::move(pending_); }

 private:
  Connection& connection_;
  JobClient& client_;
  grpc::CompletionQueue& queue_;
  std::unique_ptr<PendingCompletion> pending_;
};

}  // namespace sms::zeebe::internal
