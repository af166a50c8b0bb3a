/*
 * Turns workflow jobs into SMS messages. JobHandler registers a worker with the Zeebe client; each
 * job it activates goes to handleJob, which runs flow::Flow with HandleNode as the callback for
 * the node configuration. HandleNode decodes the configuration, makes sure the settings can be
 * read, resolves the recipients and passes their phones to Send. The worker's handler points back
 * at this object, so the worker has to be closed before the object goes away.
 */
#include "internal/app/bll/sms.h"

#include <map>

#include "internal/app/bll/recipients.h"
#include "internal/app/model/entity/sms_handler_config.h"
#include "pkg/utils/template_message.h"
#include "service/init/cache/entity/setting.h"
#include "service/logger/logger.h"

namespace sms::bll {

Sms::Sms(std::shared_ptr<model::Sms> sms_model, std::shared_ptr<zeebe::Client> zbc_client,
         std::shared_ptr<api::Client> api_client, cache::DocumentSource documents)
    : sms_model_(std::move(sms_model)),
      zbc_client_(std::move(zbc_client)),
      api_client_(std::move(api_client)),
      documents_(std::move(documents)) {}

Result<std::function<void()>> Sms::JobHandler(const std::string& job_type) {
  zeebe::JobWorkerConfig worker;
  worker.jobType = job_type;
  worker.handler = [this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { handleJob(client, job); };
  auto opened = zbc_client_->NewJobWorker(std::move(worker));
  if (!opened.ok()) return opened.error();
  // std::function needs a copyable callable, so the closure shares ownership of the worker instead
  // of holding it uniquely; the worker lives at least as long as the closure.
  std::shared_ptr<zeebe::JobWorker> handle = *opened;
  return std::function<void()>([handle] { handle->Close(); });
}

void Sms::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  Context ctx = Context::Background().WithTimeout(kJobTimeout).WithCancel();
  // The callback refers to the local `ctx`, so it must not be kept or called after this call
  // returns.
  flow::Flow(ctx, client, job, *api_client_,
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
  // Just the status matters at this point; the settings that were read are not handed to Send.
  Status read = cache::GetAllToOne(ctx, *sms_model_->RedisDB, documents_, project, "setting", setting);
  if (!read.ok()) return Error("获取系统配置缓存失败: " + read.message());

  auto recipients = ResolveRecipients(ctx, *api_client_, project, handler_config);
  if (!recipients.ok()) return recipients.error();
  // No phones is not an error: the node ends with an empty result and nothing is sent.
  if (!recipients->phones) return flow::HandlerResult();
  const std::string& phones = *recipients->phones;

  json::Value summary = {{"code", handler_config.Code},
                         {"content", handler_config.Content},
                         {"phoneNumbers", phones}};

  // The send reads the settings again with a deadline of its own: a job whose
  // earlier steps were slow still sends with its settings rather than losing
  // the read to what is left of the job's budget.
  Context send_ctx = Context::Background().WithTimeout(kJobTimeout);
  Status sent = Send(send_ctx, project, phones, handler_config.Code, handler_config.Content,
                     handler_config.SignName);
  // A failed send is logged and not returned, so the caller gets the same empty result as after a
  // successful one. Returning the error here would change the outcome of the node.
  if (!sent.ok()) {
    logger::Errorf("发送短信模板消息失败:{}", sent.message());
  } else {
    logger::Debugf("发送短信模板消息成功:{}", handler_config.Content);
  }
  logger::Debugf("发送短信处理成功:{}", StructText(summary));
  return flow::HandlerResult();
}

Status Sms::Send(const Context& ctx, const std::string& project, const std::string& phones,
                 const std::string& code, const std::string& content, const std::string& sign_name) const {
  // When set, `send_` takes the place of the real sender and gets the same arguments, so no
  // message leaves through the template path.
  if (send_) return send_(ctx, project, phones, code, content, sign_name);
  return utils::SendSmsTemplateMessage(ctx, *sms_model_->RedisDB, documents_, project, phones, code, content,
                                       sign_name);
}

}  // namespace sms::bll
