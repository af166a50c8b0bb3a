#include "src/sms/handler.h"

#include <map>
#include <vector>

#include "src/cache/setting.h"
#include "src/logger/logger.h"
#include "src/sms/recipients.h"
#include "src/sms/sms_handler_config.h"
#include "src/sms/template_message.h"

namespace sms::bll {

Sms::Sms(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<zeebe::Client> zbc_client,
         std::shared_ptr<api::Client> api_client, std::shared_ptr<script::Runtime> scripts,
         cache::DocumentSource documents)
    : redis_(std::move(redis)),
      zbc_client_(std::move(zbc_client)),
      api_client_(std::move(api_client)),
      scripts_(std::move(scripts)),
      documents_(std::move(documents)) {}

Result<std::function<void()>> Sms::JobHandler(const std::string& job_type) {
  zeebe::JobWorkerConfig worker;
  worker.jobType = job_type;
  worker.handler = [this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    handleJob(client, job);
  };
  auto opened = zbc_client_->NewJobWorker(std::move(worker));
  if (!opened.ok()) return opened.error();
  std::shared_ptr<zeebe::JobWorker> handle = *opened;
  return std::function<void()>([handle] { handle->Close(); });
}

void Sms::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  Context ctx = Context::Background().WithTimeout(kJobTimeout).WithCancel();
  flow::Flow(ctx, client, job, flow::Templating{*api_client_, *scripts_},
             [this, &ctx](const std::string& project, const json::Value& config) {
               return HandleNode(ctx, project, config);
             });
  ctx.Cancel();
}

Result<flow::HandlerResult> Sms::HandleNode(const Context& ctx, const std::string& project,
                                            const json::Value& config) const {
  entity::SmsHandlerConfig handler_config;
  if (Status st = json::CopyByJson(&handler_config, &config); !st.ok()) {
    return Error("转换格式错误: " + st.message());
  }

  // Settings that cannot be read fail the job before any user is queried.
  cache::entity::Setting setting;
  Status read = cache::GetAllToOne(ctx, *redis_, documents_, project, "setting", setting);
  if (!read.ok()) return Error("获取系统配置缓存失败: " + read.message());

  auto recipients = ResolveRecipients(ctx, *api_client_, project, handler_config);
  if (!recipients.ok()) return recipients.error();
  if (!recipients->phones) return flow::HandlerResult();
  const std::string& phones = *recipients->phones;

  json::Value summary = {
      {"code", handler_config.Code}, {"content", handler_config.Content}, {"phoneNumbers", phones}};

  // The provider takes at most kMaxNumbersPerSend numbers in one request:
  // a longer list goes out in order, in requests of that many, each with the
  // same sign, template and parameters. A failed request is logged and the
  // others still go; the success lines are written once for the job.
  bool any_sent = false;
  for (const std::string& batch : SplitNumbers(phones, kMaxNumbersPerSend)) {
    // Each send reads the settings again with a deadline of its own: a job
    // whose earlier steps were slow still sends with its settings rather than
    // losing the read to what is left of the job's budget.
    Context send_ctx = Context::Background().WithTimeout(kJobTimeout);
    Status sent =
        Send(send_ctx, project, batch, handler_config.Code, handler_config.Content, handler_config.SignName);
    if (!sent.ok()) {
      logger::Errorf("发送短信模板消息失败:{}", sent.message());
    } else {
      any_sent = true;
    }
  }
  if (any_sent) logger::Debugf("发送短信模板消息成功:{}", handler_config.Content);
  logger::Debugf("发送短信处理成功:{}", StructText(summary));
  return flow::HandlerResult();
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
                 const std::string& code, const std::string& content, const std::string& sign_name) const {
  if (send_) return send_(ctx, project, phones, code, content, sign_name);
  return utils::SendSmsTemplateMessage(ctx, *redis_, documents_, project, phones, code, content, sign_name);
}

}  // namespace sms::bll
