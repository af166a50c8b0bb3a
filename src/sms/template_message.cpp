/*
 * Sends one template message with the credentials kept in the project's "setting" document. The
 * settings come first, then the endpoint, then the send, and the first error ends the call, so
 * nothing goes out without both.
 */
#include "src/sms/template_message.h"

#include "src/cache/setting.h"
#include "src/config/config.h"

namespace sms::utils {

Status SendSmsTemplateMessage(const Context& ctx, redisdb::Client& redis,
                              const cache::DocumentSource& documents, const std::string& project,
                              const std::string& phone_numbers, const std::string& template_code,
                              const std::string& template_param, const std::string& sign_name,
                              const Dispatch* dispatch,
                              std::optional<Result<redisdb::FieldValues>> settings_read) {
  cache::entity::Setting setting;
  // A read the caller has already made is consumed here by the move; without one, the settings are
  // fetched in this call.
  Status read = settings_read ? cache::GetAllToOneFromRead(ctx, redis, documents, project, "setting",
                                                           std::move(*settings_read), setting)
                              : cache::GetAllToOne(ctx, redis, documents, project, "setting", setting);
  if (!read.ok()) return read.error().Wrap("获取系统配置缓存失败:");
  auto endpoint = EndpointFromEnvironment();
  if (!endpoint.ok()) return endpoint.error();
  // Replaces whatever region the environment lookup left in the endpoint.
  endpoint->region = config::REGIONID;
  const Credentials credentials{setting.Sms.AppKey, setting.Sms.AppSecret};
  const SendSmsRequest request{phone_numbers, sign_name, template_code, template_param};
  auto sent = dispatch != nullptr ? dispatch->Send(credentials, request, *endpoint)
                                  : SendSms(credentials, request, *endpoint);
  // Passed on without a prefix, unlike the settings error above.
  if (!sent.ok()) return sent.error();
  return OkStatus();
}

}  // namespace sms::utils
