/*
 * Sends one template message with the key pair from the project's settings. The settings are
 * loaded first, then the endpoint is settled, and only then is the request sent, so a failure in
 * either earlier step means nothing goes out. The route decides whether a shared dispatch or a
 * direct call carries it.
 */
#include "src/sms_node/template_message.h"

#include <optional>
#include <utility>

#include "src/cache/setting.h"
#include "src/config/config.h"

namespace sms::sms_node {

Result<provider::Endpoint> ProviderEndpoint() {
  auto endpoint = provider::EndpointFromEnvironment();
  if (endpoint.ok()) endpoint->region = config::REGIONID;
  return endpoint;
}

Status SendSmsTemplateMessage(const Context& ctx, const SendRoute& route, const TemplateMessage& message,
                              const std::string& phone_numbers,
                              std::optional<Result<redisdb::FieldValues>> settings_read) {
  cache::Setting setting;
  // A read handed in by the caller is moved from and so used up; otherwise the cache does its own.
  Status read = settings_read ? cache::GetAllToOneFromRead(ctx, route.redis, route.documents, message.project,
                                                           "setting", std::move(*settings_read), setting)
                              : cache::GetAllToOne(ctx, route.redis, route.documents, message.project,
                                                   "setting", setting);
  if (!read.ok()) return read.error().Wrap("获取系统配置缓存失败:");
  // Holds an endpoint resolved here, so that the reference taken below stays valid until the send
  // returns.
  std::optional<provider::Endpoint> read_endpoint;
  if (route.endpoint == nullptr) {
    auto from_record = ProviderEndpoint();
    if (!from_record.ok()) return from_record.error();
    read_endpoint = std::move(*from_record);
  }
  const provider::Endpoint& endpoint = route.endpoint != nullptr ? *route.endpoint : *read_endpoint;
  const provider::Credentials credentials{setting.Sms.AppKey, setting.Sms.AppSecret};
  const provider::SendSmsRequest request{phone_numbers, message.sign_name, message.template_code,
                                         message.template_param};
  auto sent = route.dispatch != nullptr ? route.dispatch->Send(credentials, request, endpoint)
                                        : provider::SendSms(credentials, request, endpoint);
  if (!sent.ok()) return sent.error();
  return OkStatus();
}

}  // namespace sms::sms_node
