#include "src/sms/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "src/cache/cache.h"
#include "src/cache/setting.h"
#include "src/flow/retry.h"
#include "src/logger/logger.h"
#include "src/provider/dispatch.h"
#include "src/sms/recipients.h"
#include "src/sms/send_marker.h"
#include "src/sms/sms_handler_config.h"
#include "src/sms/template_message.h"

namespace sms::bll {
namespace {

using std::chrono::milliseconds;

// No send starts in the last stretch of a lease: the lease less this margin
// (at most a fifth of the lease) is the job's lease end.
constexpr milliseconds kLeaseMargin{2000};
// How long one marker command may take.
constexpr milliseconds kMarkerTimeout{3000};
// A claim outlasts its holder's lease by the longest exchange with the
// provider: a send started just before the lease end may still be running.
const milliseconds kClaimOverLease = utils::Endpoint{}.timeout + milliseconds(1000);
// How often a job whose request another attempt holds looks for "sent".
constexpr milliseconds kSentPollInterval{200};
// Retries of a send that surely did not reach the provider.
constexpr milliseconds kFirstSendRetry{200};
constexpr milliseconds kMaxSendRetry{2000};

std::int64_t EpochMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What is left of the job's budget and its lease, whichever ends first.
Context::Clock::time_point TimeLimit(const Context& ctx, const std::optional<JobLease>& lease) {
  auto limit = ctx.Deadline().value_or(Context::Clock::time_point::max());
  return lease ? std::min(limit, lease->end) : limit;
}

// Why a send did not start: its marker could not be taken (the store), or
// the engine's lease ended or another delivery of the job holds the send.
constexpr std::string_view kMarkerFailed = "短信发送标记失败: ";
flow::FailureReason SendGuardReason(const Error& error) {
  return error.message().starts_with(kMarkerFailed) ? flow::FailureReason::kStore
                                                    : flow::FailureReason::kEngine;
}

Error LeaseOver(const JobLease& lease) {
  return Error(fmt::format("job {} reached the end of its lease before the send", lease.key),
               ErrorKind::kTimeout);
}

}  // namespace

Sms::Sms(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<zeebe::Client> zbc_client,
         std::shared_ptr<api::Client> api_client, std::shared_ptr<script::Runtime> scripts,
         cache::DocumentSource documents, DeliverySettings delivery)
    : redis_(std::move(redis)),
      zbc_client_(std::move(zbc_client)),
      api_client_(std::move(api_client)),
      scripts_(std::move(scripts)),
      documents_(std::move(documents)),
      delivery_(delivery),
      dispatch_(static_cast<std::size_t>(delivery.worker_concurrency)) {}

Result<std::function<void()>> Sms::JobHandler(const std::string& job_type) {
  zeebe::JobWorkerConfig worker;
  worker.jobType = job_type;
  worker.timeout = delivery_.job_lease;
  worker.concurrency = delivery_.worker_concurrency;
  worker.maxJobsActive = delivery_.worker_max_jobs;
  worker.handler = [this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    handleJob(client, job);
  };
  auto opened = zbc_client_->NewJobWorker(std::move(worker));
  if (!opened.ok()) return opened.error();
  std::shared_ptr<zeebe::JobWorker> handle = *opened;
  return std::function<void()>([this, handle] {
    // Close stops activating and hands buffered jobs back at once; the jobs
    // in flight get the grace, after which their contexts are cancelled.
    std::promise<void> closed;
    std::thread grace([this, done = closed.get_future()] {
      if (done.wait_for(delivery_.shutdown_grace) == std::future_status::ready) return;
      logger::Warnf("jobs still running after the shutdown grace of {} ms: no more sends start",
                    delivery_.shutdown_grace.count());
      stopped_.Cancel();
    });
    handle->Close();
    closed.set_value();
    grace.join();
  });
}

JobLease Sms::LeaseOf(const zeebe::ActivatedJob& job) const {
  const milliseconds margin = std::min(kLeaseMargin, delivery_.job_lease / 5);
  // A job without a deadline has the lease the worker asked for.
  const milliseconds left = job.deadline > 0 ? milliseconds(job.deadline - EpochMs()) : delivery_.job_lease;
  const std::int64_t deadline_ms = job.deadline > 0 ? job.deadline : EpochMs() + left.count();
  return JobLease{job.key, deadline_ms, Context::Clock::now() + left - margin};
}

flow::FailurePolicy Sms::FailurePolicyFor() const {
  flow::FailurePolicy policy;
  policy.backoff = [base = delivery_.retry_backoff](const Error& cause, const zeebe::ActivatedJob& job) {
    return flow::IsOutsideCause(cause) ? flow::RetryBackoff(base, job.retries) : milliseconds(0);
  };
  policy.stopping = [this] { return stopped_.Done(); };
  return policy;
}

void Sms::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  if (!metrics_) return HandleJobWith(client, job, nullptr);
  const auto start = std::chrono::steady_clock::now();
  metrics_->activated->Inc();
  metrics_->in_flight->Add(1);
  CountingJobClient counting(client, *metrics_);
  // The job's time ends when its command's answer was taken, which may be
  // after this returns.
  HandleJobWith(counting, job, [metrics = metrics_, start](std::chrono::steady_clock::time_point ended) {
    metrics->in_flight->Add(-1);
    metrics->duration->Observe(std::chrono::duration<double>(ended - start).count());
  });
}

void Sms::HandleJobWith(zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                        std::function<void(std::chrono::steady_clock::time_point)> ended) {
  // Shared with the failure path, which may run after this returns.
  const auto lease = std::make_shared<const std::optional<JobLease>>(LeaseOf(job));
  Context ctx = stopped_.WithTimeout(kJobTimeout).WithCancel();
  // The platform calls end at the lease end at the latest.
  LeaseWatch::Scope watched(*lease_watch_, (*lease)->end, ctx);
  flow::FailurePolicy policy = FailurePolicyFor();
  policy.lease_end = (*lease)->end;
  policy.ended = std::move(ended);
  // A job another attempt's claim held is offered again once that claim has ended.
  policy.backoff = [lease, backoff = policy.backoff](const Error& cause, const zeebe::ActivatedJob& failed) {
    const milliseconds held((*lease)->held_until_ms - EpochMs());
    return std::max(backoff(cause, failed), held);
  };
  if (metrics_) policy.failed = [this](flow::FailureReason reason) { metrics_->CountFailure(reason); };
  flow::FailureNote note;
  flow::Flow(
      ctx, client, job, flow::Templating{*api_client_, *scripts_, &note},
      [this, &ctx, &lease, &note](const std::string& project, const json::Value& config) {
        return HandleNode(ctx, project, config, *lease, &note);
      },
      std::move(policy));
  ctx.Cancel();
}

Result<flow::HandlerResult> Sms::HandleNode(const Context& ctx, const std::string& project,
                                            const json::Value& config, const std::optional<JobLease>& lease,
                                            flow::FailureNote* note) const {
  using flow::FailureReason;
  entity::SmsHandlerConfig handler_config;
  if (Status st = json::CopyByJson(&handler_config, &config); !st.ok()) {
    flow::NoteFailure(note, FailureReason::kJobData);
    return Error("转换格式错误: " + st.message());
  }

  // Settings that cannot be read fail the job before any user is queried.
  cache::entity::Setting setting;
  Status read = cache::GetAllToOne(ctx, *redis_, documents_, project, "setting", setting);
  if (!read.ok()) {
    flow::NoteFailure(note, flow::ReasonOf(read.error(), FailureReason::kStore));
    return read.error().Wrap("获取系统配置缓存失败: ");
  }

  auto recipients = ResolveRecipients(ctx, *api_client_, project, handler_config);
  if (!recipients.ok()) {
    flow::NoteFailure(note, flow::ReasonOf(recipients.error(), FailureReason::kPlatform));
    return recipients.error();
  }
  if (!recipients->phones) return flow::HandlerResult();
  const std::string& phones = *recipients->phones;

  // The provider takes at most kMaxNumbersPerSend numbers in one request:
  // a longer list goes out in order, in requests of that many, each with the
  // same sign, template and parameters. A failed request is logged and the
  // others still go; the success lines are written once for the job.
  // Each request has its own send marker (its index in the job).
  bool any_sent = false;
  const std::vector<std::string> batches = SplitNumbers(phones, kMaxNumbersPerSend);
  for (std::size_t index = 0; index < batches.size(); ++index) {
    // Each send reads the settings again with a deadline of its own: a job
    // whose earlier steps were slow still sends with its settings rather than
    // losing the read to what is left of the job's budget.
    Context send_ctx = stopped_.WithTimeout(kJobTimeout);
    bool accepted = false;
    Status guarded =
        SendOnce(send_ctx, lease, static_cast<int>(index), project, batches[index], handler_config.Code,
                 handler_config.Content, handler_config.SignName, &accepted);
    if (!guarded.ok()) {
      flow::NoteFailure(note, SendGuardReason(guarded.error()));
      return guarded.error();
    }
    any_sent = any_sent || accepted;
  }
  if (any_sent) logger::Debugf("发送短信模板消息成功:{}", handler_config.Content);
  if (logger::Enabled(logger::Level::kDebug)) {
    json::Value summary = {
        {"code", handler_config.Code}, {"content", handler_config.Content}, {"phoneNumbers", phones}};
    logger::Debugf("发送短信处理成功:{}", StructText(summary));
  }
  return flow::HandlerResult();
}

Status Sms::SendAllowed(const std::optional<JobLease>& lease) const {
  if (stopped_.Done())
    return Error("the service is stopping: no send starts after the shutdown grace", ErrorKind::kCanceled);
  if (lease && Context::Clock::now() >= lease->end) return LeaseOver(*lease);
  return OkStatus();
}

Status Sms::SendOnce(const Context& ctx, const std::optional<JobLease>& lease, int index,
                     const std::string& project, const std::string& phones, const std::string& code,
                     const std::string& content, const std::string& sign_name, bool* accepted) const {
  if (Status allowed = SendAllowed(lease); !allowed.ok()) return allowed;
  if (!lease || !delivery_.send_marker) {
    *accepted = SendWithRetries(ctx, lease, project, phones, code, content, sign_name).ok();
    return OkStatus();
  }
  const SendMarker marker(*redis_, delivery_.sent_ttl);
  const std::string key = SendMarker::Key(lease->key, index);
  // The send reads the settings next: that read goes out with the claim.
  auto claimed =
      marker.TakeReading(ctx.WithTimeout(kMarkerTimeout), key, lease->deadline_ms + kClaimOverLease.count(),
                         cache::DataKey(project, "setting"));
  if (!claimed.ok()) return claimed.error().Wrap(kMarkerFailed);
  const Taken& claim = claimed->taken;
  switch (claim.claim) {
    case Claim::kAlreadySent:
      if (metrics_) metrics_->sends_skipped_sent->Inc();
      logger::Infof("job {} request {}: already sent by an earlier attempt, not sent again", lease->key,
                    index);
      return OkStatus();
    case Claim::kHeldElsewhere:
      lease->held_until_ms = claim.held_until_ms;
      return WaitForOtherAttempt(ctx, *lease, key);
    case Claim::kReclaimed:
      logger::Warnf("job {} request {}: an earlier attempt ended without marking it sent; sending again",
                    lease->key, index);
      break;
    case Claim::kClaimed:
      break;
  }
  return SendClaimed(ctx, *lease, key, project, phones, code, content, sign_name, std::move(claimed->hash),
                     accepted);
}

Status Sms::SendClaimed(const Context& ctx, const JobLease& lease, const std::string& marker_key,
                        const std::string& project, const std::string& phones, const std::string& code,
                        const std::string& content, const std::string& sign_name, SettingsRead settings,
                        bool* accepted) const {
  const SendMarker marker(*redis_, delivery_.sent_ttl);
  Status sent = SendWithRetries(ctx, lease, project, phones, code, content, sign_name, std::move(settings));
  *accepted = sent.ok();
  // A request the provider refused or never saw may be sent by a later
  // attempt; one it accepted, or may have, is marked sent.
  const bool not_sent =
      !sent.ok() && (sent.error().Is(ErrorKind::kReply) || utils::SurelyNotSent(sent.error()));
  const Context marker_ctx = Context::Background().WithTimeout(kMarkerTimeout);
  Status marked = not_sent ? marker.Release(marker_ctx, marker_key) : marker.MarkSent(marker_ctx, marker_key);
  if (!marked.ok())
    logger::Warnf("job {}: the send marker {} was not updated: {}", lease.key, marker_key, marked.message());
  return OkStatus();
}

Status Sms::WaitForOtherAttempt(const Context& ctx, const JobLease& lease,
                                const std::string& marker_key) const {
  const SendMarker marker(*redis_, delivery_.sent_ttl);
  const auto limit = TimeLimit(ctx, lease);
  while (Context::Clock::now() + kSentPollInterval < limit && !stopped_.Done()) {
    std::this_thread::sleep_for(kSentPollInterval);
    auto sent = marker.IsSent(ctx.WithTimeout(kMarkerTimeout), marker_key);
    if (sent.ok() && *sent) {
      logger::Infof("job {}: sent by another attempt meanwhile, not sent again", lease.key);
      return OkStatus();
    }
  }
  return Error(fmt::format("短信发送中: 请求 {} 由另一次执行持有", marker_key), ErrorKind::kUnavailable);
}

Status Sms::SendWithRetries(const Context& ctx, const std::optional<JobLease>& lease,
                            const std::string& project, const std::string& phones, const std::string& code,
                            const std::string& content, const std::string& sign_name,
                            SettingsRead settings) const {
  milliseconds wait = kFirstSendRetry;
  for (;;) {
    Status sent = Send(ctx, project, phones, code, content, sign_name, std::exchange(settings, std::nullopt));
    if (sent.ok()) return sent;
    const bool retry = utils::SurelyNotSent(sent.error()) &&
                       Context::Clock::now() + wait < TimeLimit(ctx, lease) && SendAllowed(lease).ok();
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
  return batches;
}

Status Sms::Send(const Context& ctx, const std::string& project, const std::string& phones,
                 const std::string& code, const std::string& content, const std::string& sign_name,
                 SettingsRead settings) const {
  const auto start = std::chrono::steady_clock::now();
  Status sent = send_ ? send_(ctx, project, phones, code, content, sign_name)
                      : utils::SendSmsTemplateMessage(ctx, *redis_, documents_, project, phones, code,
                                                      content, sign_name, &dispatch_, std::move(settings));
  if (metrics_) {
    metrics_->send_duration->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const auto& outcome = sent.ok()                            ? metrics_->sends_accepted
                          : sent.error().Is(ErrorKind::kReply) ? metrics_->sends_refused
                                                               : metrics_->sends_transport_error;
    outcome->Inc();
    if (!sent.ok() && sent.error().Is(ErrorKind::kReply)) metrics_->CountRefusal(sent.message());
  }
  return sent;
}

}  // namespace sms::bll
