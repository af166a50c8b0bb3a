// SendSmsTemplateMessage: one template text message to every given number,
// on behalf of a project, with the project's own key pair.
//
// The key pair is the sms section of the project's settings (table
// "setting"), read through the platform record cache at every send. The
// endpoint is the provider's public one, or the URL named by
// SMS_ALIYUN_ENDPOINT (see src/provider/dispatch.h).
//
// Thread safety: each call reads its own settings and builds its own request;
// the Redis client, the document source and the dispatch are shared and safe
// to share.
#pragma once

#include <optional>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/cache/cache.h"
#include "src/provider/dispatch.h"
#include "src/redisdb/redisdb.h"

namespace sms::sms_node {

// One template message of a project: the same for every request of a job.
struct TemplateMessage {
  std::string project;
  std::string template_code;   // the message template's code
  std::string template_param;  // the template's variables as JSON object text, sent as is
  std::string sign_name;       // the signature printed with the message
};

// Where a message's key pair is read from, and the kept connections it goes
// out on (none: a connection of its own).
struct SendRoute {
  redisdb::Client& redis;
  const cache::DocumentSource& documents;
  const provider::Dispatch* dispatch = nullptr;
  // The provider's endpoint, resolved at start; none: read from the loaded
  // environment record at the send.
  const provider::Endpoint* endpoint = nullptr;
};

// The provider's endpoint from the loaded environment record, with the
// service's region.
Result<provider::Endpoint> ProviderEndpoint();

// Errors: "获取系统配置缓存失败:{}" around the cache's error; an unusable
// SMS_ALIYUN_ENDPOINT; otherwise SendSms's error unchanged (a refusal, with
// its Code, Message and RequestId, or a transport failure). The context
// bounds the settings read; the exchange has the provider's own limits. A caller that has read the settings'
// hash already (with the send's claim, in one exchange) passes that read as `settings_read`, which is then
// used instead of a read of its own.
Status SendSmsTemplateMessage(const Context& ctx, const SendRoute& route, const TemplateMessage& message,
                              const std::string& phone_numbers,
                              std::optional<Result<redisdb::FieldValues>> settings_read = std::nullopt);

}  // namespace sms::sms_node
