#include "src/flow/pipeline.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "src/base/text.h"
#include "src/flow/document.h"
#include "src/flow/retry.h"
#include "src/logger/logger.h"

namespace sms::flow {
namespace {

using Headers = std::map<std::string, std::string>;
using Variables = std::map<std::string, json::Value>;

// "map[k1:v1 k2:v2]": the headers as the debug line shows them.
std::string RenderHeaders(const Headers& headers) {
  json::Value object = json::Value::object();
  for (const auto& [name, value] : headers) object[name] = value;
  return text::StructText(object);
}

// The debug line's form of a value. The writer refuses values nested too
// deeply; those show as its error (the library's own dump would recurse).
std::string Render(const json::Value& value) {
  auto text = json::Marshal(value);
  if (text.ok()) return *text;
  return json::DeeperThan(value) ? text.error().message() : value.dump();
}

Result<Headers> DecodeHeaders(const std::string& text) {
  Headers headers;
  if (Status decoded = json::Unmarshal(text, headers); !decoded)
    return decoded.error().Wrap("获取header错误: ");
  return headers;
}

Result<Variables> DecodeVariables(const std::string& text) {
  Variables variables;
  if (Status decoded = json::Unmarshal(text, variables); !decoded)
    return decoded.error().Wrap("获取变量错误: ");
  return variables;
}

json::Value ToObject(const Variables& variables) {
  json::Value object = json::Value::object();
  for (const auto& [name, value] : variables) object[name] = json::Copy(value);  // no recursion
  return object;
}

// The decoded job: everything the handler call needs.
struct DecodedJob {
  std::string project;
  json::Value config;
  Variables variables;
  std::string document;
};

Result<DecodedJob> Decode(const Context& ctx, const zeebe::ActivatedJob& job) {
  auto log = logger::WithContext(ctx);
  Result<Headers> headers = DecodeHeaders(job.customHeaders);
  if (!headers) return headers.error();
  auto config_text = headers->find("config");
  if (config_text == headers->end()) return Error("未找到配置字段");
  // The debug lines' texts copy and write the whole job: only when they are written.
  const bool debug = logger::Enabled(logger::Level::kDebug);
  if (debug) log.Debugf("流程 [{}] 头数据: {}", job.bpmnProcessId, RenderHeaders(*headers));

  DecodedJob decoded;
  Result<Variables> variables = DecodeVariables(job.variables);
  if (!variables) return variables.error();
  decoded.variables = std::move(*variables);
  if (debug) log.Debugf("流程 [{}] 变量数据: {}", job.bpmnProcessId, Render(ToObject(decoded.variables)));

  Result<std::string> document = WriteVariableDocument(ToObject(decoded.variables));
  if (!document) return document.error();
  decoded.document = std::move(*document);
  std::optional<Found> project = Lookup(decoded.document, "#project");
  if (!project) return Error("未找到项目ID");
  decoded.project = TextForm(project);

  Result<json::Value> config = json::Parse(config_text->second);
  if (!config) return config.error().Wrap("转换配置信息错误: ");
  decoded.config = std::move(*config);
  return decoded;
}

Status Complete(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                const Variables& variables) {
  Result<std::string> body = json::Marshal(ToObject(variables));
  if (!body) return body.error().Wrap("创建请求错误: ");
  Status sent = client.CompleteJob(CommandContext(ctx), job.key, *body);
  if (!sent) return sent.error().Wrap("发请求错误: ");
  return OkStatus();
}

// A job the stopping worker could not finish goes back with its retries
// unchanged, so another instance takes it at once.
void HandBack(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  zeebe::FailJobCommand command{job.key, job.retries, zeebe::kWorkerStoppedMessage,
                                std::chrono::milliseconds(0)};
  if (Status sent = client.FailJob(CommandContext(ctx), command); !sent) {
    logger::WithContext(ctx).Warnf("job {} could not be handed back: {}", job.key, sent.message());
  }
}

}  // namespace

Context CommandContext(const Context& job_ctx) {
  Context command = Context::Background()
                        .WithTimeout(kCommandTimeout)
                        .WithTag(job_ctx.Tag())
                        .WithTraceID(job_ctx.TraceID())
                        .WithUserID(job_ctx.UserID());
  if (job_ctx.Stack()) command = command.WithStack(*job_ctx.Stack());
  return command;
}

Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                   const Templating& templating, const Handler& handler) {
  FailureNote* note = templating.note;
  Result<DecodedJob> decoded = Decode(ctx, job);
  if (!decoded) {
    NoteFailure(note, FailureReason::kJobData);
    return decoded.error();
  }

  Result<json::Value> config =
      ConvertVariable(ctx, templating, decoded->document, std::move(decoded->config));
  if (!config) {
    // Unnoted, an outside cause is the job's budget running out between scripts.
    NoteFailure(note, IsOutsideCause(config.error()) ? FailureReason::kScript : FailureReason::kJobData);
    return config.error().Wrap("变量替换错误: ");
  }
  if (logger::Enabled(logger::Level::kDebug))
    logger::WithContext(ctx).Debugf("处理后的数据: {}", Render(*config));

  Result<HandlerResult> result = handler(decoded->project, *config);
  if (!result) {
    NoteFailure(note, ReasonOf(result.error(), FailureReason::kPlatform));
    return result.error().Wrap("处理结果错误: ");
  }
  if (*result && !(*result)->empty()) decoded->variables[job.elementId] = json::Value(**result);
  Status completed = Complete(ctx, client, job, decoded->variables);
  if (!completed) NoteFailure(note, FailureReason::kEngine);
  return completed;
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const Templating& templating, const Handler& handler, const FailurePolicy& policy) {
  auto log = logger::WithContext(ctx);
  FailureNote own_note;
  Templating noted = templating;
  if (!noted.note) noted.note = &own_note;
  Status handled = flowHandler(ctx, client, job, noted, handler);
  if (handled) {
    log.Debugf("执行任务 [{}] 成功", job.bpmnProcessId);
    return;
  }
  log.Errorf("流程 [{}] {}", job.bpmnProcessId, handled.message());
  if (policy.stopping && policy.stopping()) {
    HandBack(ctx, client, job);
    return;
  }
  if (policy.lease_end && Context::Clock::now() >= *policy.lease_end) {
    log.Warnf("job {} failed after its lease ended; it is left to its re-delivery", job.key);
    return;
  }
  std::chrono::milliseconds backoff =
      policy.backoff ? policy.backoff(handled.error(), job) : std::chrono::milliseconds(0);
  if (Status failed = FailJob(CommandContext(ctx), client, job, handled.message(), backoff); !failed) {
    log.Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId, failed.message());
    return;
  }
  if (policy.failed) policy.failed(noted.note->reason().value_or(FailureReason::kJobData));
}

Status FailJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::string& message, std::chrono::milliseconds backoff) {
  return zeebe::FailJobWithMessage(ctx, client, job, message, backoff);
}

}  // namespace sms::flow
