// The SMS node: turns one job's configuration into one template message to
// all its recipients (in requests of at most kMaxNumbersPerSend numbers),
// each request sent at most once under its send marker. The job shell around
// it (registration, lease, retries, stop) is flow::Worker's.
//
// Thread safety: an SmsNode is built once by the object graph and shared by
// the worker's handler threads; it is only read after construction. Its
// clients are safe for concurrent use, and everything a job builds belongs to
// that job.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/cache/cache.h"
#include "src/flow/node.h"
#include "src/provider/dispatch.h"
#include "src/redisdb/redisdb.h"
#include "src/sms_node/delivery.h"
#include "src/sms_node/send_metrics.h"
#include "src/sms_node/sms_handler_config.h"
#include "src/sms_node/template_message.h"

namespace sms::sms_node {

// One send of a message to a list of numbers; tests replace the real one.
using SendFunction =
    std::function<Status(const Context& ctx, const TemplateMessage& message, const std::string& phones)>;

// The most numbers the provider takes in one request.
inline constexpr std::size_t kMaxNumbersPerSend = 1000;

// Splits a list of numbers joined by "," into lists of at most `per_batch`
// numbers each, in order (one list, unchanged, when it is short enough); a
// trailing "," after a full batch makes no empty list.
std::vector<std::string> SplitNumbers(const std::string& phones, std::size_t per_batch);

// What the node reaches: the stores behind the send marker and the record
// cache, and the platform services that find the recipients.
struct SmsClients {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<api::Client> api;
  cache::DocumentSource documents;
};

class SmsNode : public flow::NodeOf<SmsHandlerConfig> {
 public:
  // `metrics` may be null: nothing is counted.
  // `endpoint`: the provider's, resolved at start (ProviderEndpoint).
  SmsNode(std::string job_type, SmsClients clients, DeliverySettings delivery, provider::Endpoint endpoint,
          std::shared_ptr<const SendMetrics> metrics = nullptr);

  const std::string& JobType() const override { return job_type_; }

  // Replaces the dispatch (tests only).
  void SetSender(SendFunction send) { send_ = std::move(send); }

 protected:
  Result<SmsHandlerConfig> Decode(const json::Value& config) const override;
  // Settings that cannot be read fail the job before any user is queried;
  // then the recipients, then one request per batch of numbers. With a
  // lease, each request is guarded by its send marker (when on) and starts
  // only within the lease.
  Result<flow::HandlerResult> Run(const flow::NodeJob& job, const SmsHandlerConfig& config) const override;

 private:
  // One request of a job: its message, its numbers and its place among the job's requests.
  struct Request {
    const TemplateMessage& message;
    const std::string& phones;
    int index = 0;
  };
  // The settings' hash read with a send's claim; the send's first attempt
  // uses it instead of reading the settings again, later attempts read.
  using SettingsRead = std::optional<Result<redisdb::FieldValues>>;

  // Request `index` of a job, sent at most once under its send marker. An
  // error fails the job (no claim, claim held elsewhere, lease over); a failed
  // send is logged and is not an error. `accepted` tells whether the provider
  // accepted the request in this attempt.
  Status SendOnce(const flow::NodeJob& job, const Context& ctx, const Request& request, bool* accepted) const;
  Status SendClaimed(const flow::NodeJob& job, const Context& ctx, const std::string& marker_key,
                     const Request& request, SettingsRead settings, bool* accepted) const;
  Status WaitForOtherAttempt(const flow::NodeJob& job, const Context& ctx,
                             const std::string& marker_key) const;
  // Send, tried again with back-off while the error shows that the request
  // surely did not reach the provider and the job's time allows.
  Status SendWithRetries(const flow::NodeJob& job, const Context& ctx, const Request& request,
                         SettingsRead settings = std::nullopt) const;
  Status Send(const Context& ctx, const Request& request, SettingsRead settings) const;

  const std::string job_type_;
  const SmsClients clients_;
  const DeliverySettings delivery_;
  const std::shared_ptr<const SendMetrics> metrics_;
  SendFunction send_;  // empty: the real dispatch
  // As many kept connections to the provider as the worker has handler
  // threads, and so sends at once.
  const provider::Dispatch dispatch_;
  const provider::Endpoint endpoint_;
};

}  // namespace sms::sms_node
