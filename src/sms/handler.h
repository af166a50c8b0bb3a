// The SMS node: the job worker registration and the node handler that turns
// one job's configuration into one template message to all its recipients
// (in requests of at most kMaxNumbersPerSend numbers).
//
// Thread safety: an Sms is built once by the object graph and shared by the
// worker's handler threads; it is only read after construction. Its clients
// are safe for concurrent use, and everything a job builds belongs to that job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/cache/cache.h"
#include "src/flow/pipeline.h"
#include "src/redisdb/redisdb.h"
#include "src/script/script.h"
#include "src/zeebe/zeebe.h"

namespace sms::bll {

// What one send needs besides its parameters; tests replace the sender.
using SendFunction =
    std::function<Status(const Context& ctx, const std::string& project, const std::string& phones,
                         const std::string& code, const std::string& content, const std::string& sign_name)>;

// The most numbers the provider takes in one request.
inline constexpr std::size_t kMaxNumbersPerSend = 1000;

// Splits a list of numbers joined by "," into lists of at most `per_batch`
// numbers each, in order (one list, unchanged, when it is short enough).
std::vector<std::string> SplitNumbers(const std::string& phones, std::size_t per_batch);

class Sms {
 public:
  // The job budget and the deadline of the dispatch's own settings read.
  static constexpr std::chrono::seconds kJobTimeout{10};

  Sms(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<zeebe::Client> zbc_client,
      std::shared_ptr<api::Client> api_client, std::shared_ptr<script::Runtime> scripts,
      cache::DocumentSource documents);

  // Opens the job worker for `job_type` and returns its stop function, which
  // stops activating, lets running handlers finish and returns. The handlers
  // use this object: keep it alive until the stop function has run.
  Result<std::function<void()>> JobHandler(const std::string& job_type);

  // The worker's handler: one job through the flow pipeline within its budget.
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);

  // The node handler for one job, given the job's context.
  Result<flow::HandlerResult> HandleNode(const Context& ctx, const std::string& project,
                                         const json::Value& config) const;

  // Replaces the dispatch (tests only).
  void SetSender(SendFunction send) { send_ = std::move(send); }

 private:
  Status Send(const Context& ctx, const std::string& project, const std::string& phones,
              const std::string& code, const std::string& content, const std::string& sign_name) const;

  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<zeebe::Client> zbc_client_;
  std::shared_ptr<api::Client> api_client_;
  std::shared_ptr<script::Runtime> scripts_;
  cache::DocumentSource documents_;
  SendFunction send_;  // empty: the real dispatch
};

}  // namespace sms::bll
