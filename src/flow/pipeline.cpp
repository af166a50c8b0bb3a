#include "src/flow/pipeline.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "src/base/text.h"
#include "src/flow/document.h"
#include "src/flow/retry.h"
#include "src/logger/logger.h"

namespace sms::flow {
namespace {

using Headers = std::map<std::string, std::string>;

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

// The job's variables: one object, the members as parsed.
Result<json::Value> DecodeVariables(const std::string& text) {
  auto variables = json::ParseObject(text);
  if (!variables) return variables.error().Wrap("获取变量错误: ");
  return variables;
}

// The decoded job: everything the handler call needs.
struct DecodedJob {
  std::string project;
  json::Value config;
  json::Value variables;  // an object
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
  Result<json::Value> variables = DecodeVariables(job.variables);
  if (!variables) return variables.error();
  decoded.variables = std::move(*variables);
  if (debug) log.Debugf("流程 [{}] 变量数据: {}", job.bpmnProcessId, Render(decoded.variables));

  Result<std::string> document = WriteVariableDocument(decoded.variables);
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

// The completion's variables: the job's, plus the handler's result under
// the task's element id. Without a result they are the variable document
// already written for the job.
Result<std::string> CompletionBody(const zeebe::ActivatedJob& job, DecodedJob& decoded,
                                   const HandlerResult& result) {
  if (!result || result->empty()) return std::move(decoded.document);
  decoded.variables[job.elementId] = json::Value(*result);
  Result<std::string> body = json::Marshal(decoded.variables);
  if (!body) return body.error().Wrap("创建请求错误: ");
  return body;
}

// What ending a job needs once its handler has returned: the completion's
// answer may come after the job has left its handler's stack.
struct JobEnd {
  Context ctx;
  zeebe::ActivatedJob job;  // without its headers and variables
  FailurePolicy policy;
};

// The job as its failure path needs it: everything but its headers and
// variables, which are not copied.
zeebe::ActivatedJob WithoutPayload(const zeebe::ActivatedJob& job) {
  zeebe::ActivatedJob slim;
  static_cast<zeebe::JobInfo&>(slim) = job;
  return slim;
}

void Ended(const FailurePolicy& policy, std::chrono::steady_clock::time_point at) {
  if (policy.ended) policy.ended(at);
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

Status RunSteps(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                const Templating& templating, const Handler& handler, zeebe::AnswerHandler completed) {
  Result<DecodedJob> decoded = Decode(ctx, job);
  if (!decoded) return decoded.error().From(Origin::kJobData);

  Result<json::Value> config =
      ConvertVariable(ctx, templating, decoded->document, std::move(decoded->config));
  if (!config) {
    // Unattributed, an outside cause is the job's budget running out between scripts.
    const Origin origin = IsOutsideCause(config.error()) ? Origin::kScript : Origin::kJobData;
    return config.error().Wrap("变量替换错误: ").From(origin);
  }
  if (logger::Enabled(logger::Level::kDebug))
    logger::WithContext(ctx).Debugf("处理后的数据: {}", Render(*config));

  Result<HandlerResult> result = handler(decoded->project, *config);
  if (!result) return AttributedTo(result.error().Wrap("处理结果错误: "), Origin::kPlatform);
  Result<std::string> body = CompletionBody(job, *decoded, *result);
  if (!body) return body.error().From(Origin::kEngine);
  client.CompleteJobThen(CommandContext(ctx), job.key, *body, std::move(completed));
  return OkStatus();
}

namespace {

// A failed job: its log line and, where it is still due, its command.
void EndFailed(const JobEnd& end, zeebe::JobClient& client, const Error& error) {
  const zeebe::ActivatedJob& job = end.job;
  const FailurePolicy& policy = end.policy;
  auto log = logger::WithContext(end.ctx);
  log.Errorf("流程 [{}] {}", job.bpmnProcessId, error.message());
  if (policy.stopping && policy.stopping()) {
    HandBack(end.ctx, client, job);
    return;
  }
  if (policy.lease_end && Context::Clock::now() >= *policy.lease_end) {
    log.Warnf("job {} failed after its lease ended; it is left to its re-delivery", job.key);
    return;
  }
  std::chrono::milliseconds backoff =
      policy.backoff ? policy.backoff(error, job) : std::chrono::milliseconds(0);
  if (Status failed = FailJob(CommandContext(end.ctx), client, job, error.message(), backoff); !failed) {
    log.Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId, failed.message());
    return;
  }
  if (policy.failed) policy.failed(error.origin().value_or(Origin::kJobData));
}

void End(const JobEnd& end, zeebe::JobClient& client, const Error& error) {
  EndFailed(end, client, error);
  Ended(end.policy, std::chrono::steady_clock::now());
}

}  // namespace

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const Templating& templating, const Handler& handler, FailurePolicy policy) {
  auto end = std::make_shared<const JobEnd>(JobEnd{ctx, WithoutPayload(job), std::move(policy)});
  Status handled = RunSteps(ctx, client, job, templating, handler, [end](const zeebe::CommandAnswer& answer) {
    if (!answer.status) {
      return End(*end, answer.client, answer.status.error().Wrap("发请求错误: ").From(Origin::kEngine));
    }
    logger::WithContext(end->ctx).Debugf("执行任务 [{}] 成功", end->job.bpmnProcessId);
    Ended(end->policy, answer.at);
  });
  if (!handled) End(*end, client, handled.error());
}

Status FailJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::string& message, std::chrono::milliseconds backoff) {
  return zeebe::FailJobWithMessage(ctx, client, job, message, backoff);
}

}  // namespace sms::flow
