#include "src/zeebe/internal/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace sms::zeebe::internal {
namespace {

// The engine client's own names of the status codes.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

ErrorKind KindOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorKind::kTimeout;
    case grpc::StatusCode::CANCELLED:
      return ErrorKind::kCanceled;
    case grpc::StatusCode::UNAVAILABLE:
      return ErrorKind::kIO;
    case grpc::StatusCode::NOT_FOUND:
      return ErrorKind::kNotFound;
    // The engine could not serve the call now (back-pressure, or a failure
    // of its own): no fault of the job the call was for.
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::INTERNAL:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kReply;
  }
}

// An operating-system error on a file: "open PATH: no such file or directory".
std::string OpenError(const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("open {}: {}", path, text);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const ClientSettings& settings) {
  if (settings.usePlaintextConnection) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  if (!settings.caCertificatePath.empty()) {
    std::ifstream in(settings.caCertificatePath);
    if (!in) return Error(OpenError(settings.caCertificatePath, errno), ErrorKind::kInvalid);
    std::stringstream pem;
    pem << in.rdbuf();
    if (pem.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Error("credentials: failed to append certificates", ErrorKind::kInvalid);
    }
    options.pem_root_certs = pem.str();
  }
  return grpc::SslCredentials(options);
}

grpc::ChannelArguments ChannelArgs(const ClientSettings& settings) {
  grpc::ChannelArguments args;
  // The engine client raises a keep-alive below 10 s to 10 s; so do we.
  auto keep_alive = std::max<std::int64_t>(settings.keepAlive.count(), 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::min<std::int64_t>(keep_alive, INT32_MAX)));
  args.SetMaxReceiveMessageSize(settings.maxReceiveBytes);
  // Reconnect soon after a gateway restart instead of backing off for minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Nothing reads the channel's own call statistics; keeping them costs
  // every call several shared counter updates and timestamps.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

constexpr std::chrono::milliseconds kLastCommandRetry{1000};

// A command refused for want of a gateway (back-pressure, no connection, or
// a failure inside the engine) is sent again while its deadline leaves room:
// a job whose work is done must still be finished once, also across a
// gateway restart. A completion that took effect before the failure is
// answered NotFound when sent again. Without a deadline there is no bound,
// so no retry.
bool ShouldRetryCommand(const Context& ctx, const grpc::Status& status, std::chrono::milliseconds pause) {
  if (!IsTransient(status.error_code())) return false;
  auto remaining = ctx.Remaining();
  return remaining && *remaining > pause;
}

}  // namespace

Error FromGrpcStatus(const grpc::Status& status) {
  const grpc::StatusCode code = status.error_code();
  // The channel gives these when no answer came, whether or not the call was written.
  const bool unanswered = code == grpc::StatusCode::UNAVAILABLE ||
                          code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED;
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), status.error_message()),
               KindOf(code))
      .Reached(unanswered ? Reach::kMaybeSent : Reach::kAnswered, static_cast<int>(code), CodeName(code));
}

bool IsTransient(grpc::StatusCode code) {
  return code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::INTERNAL;
}

Error FromDoneContext(const Context& ctx) {
  Status err = ctx.Err();
  if (!err.ok() && err.error().Is(ErrorKind::kCanceled)) {
    return Error("rpc error: code = Canceled desc = context canceled", ErrorKind::kCanceled);
  }
  return Error("rpc error: code = DeadlineExceeded desc = context deadline exceeded", ErrorKind::kTimeout);
}

Result<std::shared_ptr<Connection>> Connection::Open(const ClientSettings& settings) {
  auto credentials = Credentials(settings);
  if (!credentials) return credentials.error();
  std::shared_ptr<Connection> conn(new Connection());
  conn->channel_ = grpc::CreateCustomChannel(settings.gatewayAddress, *credentials, ChannelArgs(settings));
  conn->stub_ = gateway_protocol::Gateway::NewStub(conn->channel_);
  if (settings.oauth) conn->oauth_ = std::make_unique<OAuthProvider>(*settings.oauth);
  return conn;
}

Result<std::string> Connection::Authorize(grpc::ClientContext& call) {
  if (!oauth_) return std::string();
  Result<std::string> token = oauth_->Token();
  if (!token) return token.error();
  call.AddMetadata("authorization", "Bearer " + *token);
  return token;
}

void Connection::Refused(const std::string& token) {
  if (oauth_) oauth_->Invalidate(token);
}

Status Connection::Unary(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  return UnaryFrom(ctx, Attempts{}, call);
}

Status Connection::UnaryFrom(const Context& ctx, Attempts attempts,
                             const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  for (;;) {
    if (ctx.Done()) return FromDoneContext(ctx);
    grpc::ClientContext rpc;
    Result<std::string> token = Prepare(ctx, rpc);
    if (!token) return token.error();
    if (std::optional<Status> outcome = Judge(ctx, call(rpc), *token, attempts)) return *outcome;
  }
}

Result<std::string> Connection::Prepare(const Context& ctx, grpc::ClientContext& rpc) {
  if (auto remaining = ctx.Remaining()) rpc.set_deadline(std::chrono::system_clock::now() + *remaining);
  return Authorize(rpc);
}

std::optional<Status> Connection::Judge(const Context& ctx, const grpc::Status& status,
                                        const std::string& token, Attempts& attempts) {
  if (status.ok()) return OkStatus();
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && HasOAuth() && !attempts.reauthorized) {
    attempts.reauthorized = true;
    Refused(token);
    return std::nullopt;
  }
  if (!ShouldRetryCommand(ctx, status, attempts.pause)) return FromGrpcStatus(status);
  std::this_thread::sleep_for(attempts.pause);
  attempts.pause = std::min(attempts.pause * 2, kLastCommandRetry);
  return std::nullopt;
}

}  // namespace sms::zeebe::internal
