#include "src/sms_node/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "src/cache/setting.h"
#include "src/flow/failure.h"
#include "src/logger/logger.h"
#include "src/sms_node/recipients.h"
#include "src/sms_node/send_marker.h"

namespace sms::sms_node {
namespace {

using std::chrono::milliseconds;

// How long one marker command may take.
constexpr milliseconds kMarkerTimeout{3000};
// A claim outlasts its holder's lease by the longest exchange with the
// provider: a send started just before the lease end may still be running.
const milliseconds kClaimOverLease = provider::Endpoint{}.timeout + milliseconds(1000);
// How often a job whose request another attempt holds looks for "sent".
constexpr milliseconds kSentPollInterval{200};
// Retries of a send that surely did not reach the provider.
constexpr milliseconds kFirstSendRetry{200};
constexpr milliseconds kMaxSendRetry{2000};

// What is left of the job's budget and its lease, whichever ends first.
Context::Clock::time_point TimeLimit(const Context& ctx, const flow::JobLease* lease) {
  auto limit = ctx.Deadline().value_or(Context::Clock::time_point::max());
  return lease ? std::min(limit, lease->end) : limit;
}

Error LeaseOver(const flow::JobLease& lease) {
  return Error(fmt::format("job {} reached the end of its lease before the send", lease.key),
               ErrorKind::kTimeout)
      .From(Origin::kEngine);
}

// Why a send may not start now: the service is stopping, or the lease is over.
Status SendAllowed(const flow::NodeJob& job) {
  if (job.service.Done())
    return Error("the service is stopping: no send starts after the shutdown grace", ErrorKind::kCanceled)
        .From(Origin::kEngine);
  if (job.lease && Context::Clock::now() >= job.lease->end) return LeaseOver(*job.lease);
  return OkStatus();
}

}  // namespace

SmsNode::SmsNode(std::string job_type, SmsClients clients, DeliverySettings delivery,
                 provider::Endpoint endpoint, std::shared_ptr<const SendMetrics> metrics)
    : job_type_(std::move(job_type)),
      clients_(std::move(clients)),
      delivery_(delivery),
      metrics_(std::move(metrics)),
      dispatch_(static_cast<std::size_t>(delivery.worker_concurrency)),
      endpoint_(std::move(endpoint)) {}

Result<SmsHandlerConfig> SmsNode::Decode(const json::Value& config) const {
  SmsHandlerConfig decoded;
  if (Status st = json::CopyByJson(&decoded, &config); !st.ok())
    return Error("转换格式错误: " + st.message());
  return decoded;
}

Result<flow::HandlerResult> SmsNode::Run(const flow::NodeJob& job, const SmsHandlerConfig& config) const {
  // Settings that cannot be read fail the job before any user is queried.
  cache::Setting setting;
  Status read =
      cache::GetAllToOne(job.ctx, *clients_.redis, clients_.documents, job.project, "setting", setting);
  if (!read.ok()) return flow::AttributedTo(read.error().Wrap("获取系统配置缓存失败: "), Origin::kStore);

  auto recipients = ResolveRecipients(job.ctx, *clients_.api, job.project, config);
  if (!recipients.ok()) return flow::AttributedTo(recipients.error(), Origin::kPlatform);
  if (!recipients->phones) return flow::HandlerResult();
  const std::string& phones = *recipients->phones;

  // The provider takes at most kMaxNumbersPerSend numbers in one request:
  // a longer list goes out in order, in requests of that many, each with the
  // same sign, template and parameters. A failed request is logged and the
  // others still go; the success lines are written once for the job.
  // Each request has its own send marker (its index in the job).
  const TemplateMessage message{job.project, config.Code, config.Content, config.SignName};
  bool any_sent = false;
  const std::vector<std::string> batches = SplitNumbers(phones, kMaxNumbersPerSend);
  for (std::size_t index = 0; index < batches.size(); ++index) {
    // Each send reads the settings again with a deadline of its own: a job
    // whose earlier steps were slow still sends with its settings rather than
    // losing the read to what is left of the job's budget.
    Context send_ctx = job.service.WithTimeout(flow::kJobTimeout);
    bool accepted = false;
    const Request request{message, batches[index], static_cast<int>(index)};
    if (Status guarded = SendOnce(job, send_ctx, request, &accepted); !guarded.ok()) return guarded.error();
    any_sent = any_sent || accepted;
  }
  if (any_sent) logger::Debugf("发送短信模板消息成功:{}", config.Content);
  if (logger::Enabled(logger::Level::kDebug)) {
    json::Value summary = {{"code", config.Code}, {"content", config.Content}, {"phoneNumbers", phones}};
    logger::Debugf("发送短信处理成功:{}", StructText(summary));
  }
  return flow::HandlerResult();
}

Status SmsNode::SendOnce(const flow::NodeJob& job, const Context& ctx, const Request& request,
                         bool* accepted) const {
  if (Status allowed = SendAllowed(job); !allowed.ok()) return allowed;
  if (!job.lease || !delivery_.send_marker) {
    *accepted = SendWithRetries(job, ctx, request).ok();
    return OkStatus();
  }
  const flow::JobLease& lease = *job.lease;
  const SendMarker marker(*clients_.redis, delivery_.sent_ttl);
  const std::string key = SendMarker::Key(lease.key, request.index);
  // The send reads the settings next: that read goes out with the claim.
  auto claimed =
      marker.TakeReading(ctx.WithTimeout(kMarkerTimeout), key, lease.deadline_ms + kClaimOverLease.count(),
                         cache::DataKey(request.message.project, "setting"));
  if (!claimed.ok()) return claimed.error().Wrap("短信发送标记失败: ").From(Origin::kStore);
  const Taken& claim = claimed->taken;
  switch (claim.claim) {
    case Claim::kAlreadySent:
      if (metrics_) metrics_->sends_skipped_sent->Inc();
      logger::Infof("job {} request {}: already sent by an earlier attempt, not sent again", lease.key,
                    request.index);
      return OkStatus();
    case Claim::kHeldElsewhere:
      lease.held_until_ms = claim.held_until_ms;
      return WaitForOtherAttempt(job, ctx, key);
    case Claim::kReclaimed:
      logger::Warnf("job {} request {}: an earlier attempt ended without marking it sent; sending again",
                    lease.key, request.index);
      break;
    case Claim::kClaimed:
      break;
  }
  return SendClaimed(job, ctx, key, request, std::move(claimed->hash), accepted);
}

Status SmsNode::SendClaimed(const flow::NodeJob& job, const Context& ctx, const std::string& marker_key,
                            const Request& request, SettingsRead settings, bool* accepted) const {
  const SendMarker marker(*clients_.redis, delivery_.sent_ttl);
  Status sent = SendWithRetries(job, ctx, request, std::move(settings));
  *accepted = sent.ok();
  // A request the provider refused or never saw may be sent by a later
  // attempt; one it accepted, or may have, is marked sent.
  const bool not_sent =
      !sent.ok() && (sent.error().Is(ErrorKind::kReply) || provider::SurelyNotSent(sent.error()));
  const Context marker_ctx = Context::Background().WithTimeout(kMarkerTimeout);
  Status marked = not_sent ? marker.Release(marker_ctx, marker_key) : marker.MarkSent(marker_ctx, marker_key);
  if (!marked.ok())
    logger::Warnf("job {}: the send marker {} was not updated: {}", job.lease->key, marker_key,
                  marked.message());
  return OkStatus();
}

Status SmsNode::WaitForOtherAttempt(const flow::NodeJob& job, const Context& ctx,
                                    const std::string& marker_key) const {
  const SendMarker marker(*clients_.redis, delivery_.sent_ttl);
  const auto limit = TimeLimit(ctx, job.lease);
  while (Context::Clock::now() + kSentPollInterval < limit && !job.service.Done()) {
    std::this_thread::sleep_for(kSentPollInterval);
    auto sent = marker.IsSent(ctx.WithTimeout(kMarkerTimeout), marker_key);
    if (sent.ok() && *sent) {
      logger::Infof("job {}: sent by another attempt meanwhile, not sent again", job.lease->key);
      return OkStatus();
    }
  }
  return Error(fmt::format("短信发送中: 请求 {} 由另一次执行持有", marker_key), ErrorKind::kUnavailable)
      .From(Origin::kEngine);
}

Status SmsNode::SendWithRetries(const flow::NodeJob& job, const Context& ctx, const Request& request,
                                SettingsRead settings) const {
  milliseconds wait = kFirstSendRetry;
  for (;;) {
    Status sent = Send(ctx, request, std::exchange(settings, std::nullopt));
    if (sent.ok()) return sent;
    const bool retry = provider::SurelyNotSent(sent.error()) &&
                       Context::Clock::now() + wait < TimeLimit(ctx, job.lease) && SendAllowed(job).ok();
    if (!retry) {
      logger::Errorf("发送短信模板消息失败:{}", sent.message());
      return sent;
    }
    logger::Warnf("短信未送达服务商, {} ms 后重试: {}", wait.count(), sent.message());
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, kMaxSendRetry);
  }
}

std::vector<std::string> SplitNumbers(const std::string& phones, std::size_t per_batch) {
  std::vector<std::string> batches;
  std::size_t start = 0, in_batch = 0;
  for (std::size_t at = 0; at <= phones.size(); ++at) {
    if (at < phones.size() && phones[at] != ',') continue;
    if (++in_batch == per_batch || at == phones.size()) {
      batches.push_back(phones.substr(start, at - start));
      start = at + 1;
      in_batch = 0;
    }
  }
  // A list ending in "," after a full batch leaves nothing for a request.
  if (batches.size() > 1 && batches.back().empty()) batches.pop_back();
  return batches;
}

Status SmsNode::Send(const Context& ctx, const Request& request, SettingsRead settings) const {
  const auto start = std::chrono::steady_clock::now();
  Status sent =
      send_ ? send_(ctx, request.message, request.phones)
            : SendSmsTemplateMessage(ctx, {*clients_.redis, clients_.documents, &dispatch_, &endpoint_},
                                     request.message, request.phones, std::move(settings));
  if (metrics_)
    metrics_->CountSend(sent,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return sent;
}

}  // namespace sms::sms_node
