// The gRPC channel to the gateway with its stub and, when OAuth is on, the
// token provider; shared by a client and its workers.
//
// Thread safety: the channel and stub are thread-safe; the provider guards its
// own token. Nothing else here changes after construction.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/zeebe/gateway.grpc.pb.h"
#include "src/zeebe/internal/oauth.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe::internal {

// "rpc error: code = NotFound desc = ..." with the matching ErrorKind.
Error FromGrpcStatus(const grpc::Status& status);
bool IsTransient(grpc::StatusCode code);
// The error a call made with an already finished context gets.
Error FromDoneContext(const Context& ctx);

class Connection {
 public:
  static Result<std::shared_ptr<Connection>> Open(const ClientSettings& settings);

  gateway_protocol::Gateway::Stub& stub() { return *stub_; }

  // Adds the access token (when OAuth is on) to a call's metadata and returns
  // it, so a refused token can be dropped with Refused().
  Result<std::string> Authorize(grpc::ClientContext& call);
  void Refused(const std::string& token);
  bool HasOAuth() const { return oauth_ != nullptr; }

  // Runs a unary call with the context's deadline; after UNAUTHENTICATED it
  // is sent once more with a fresh token, and after UNAVAILABLE or
  // RESOURCE_EXHAUSTED again (100 ms apart, doubling to 1 s) while the
  // deadline leaves room. Without a deadline nothing is retried but the token.
  Status Unary(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext&)>& call);

  // Where a command's retries stand.
  struct Attempts {
    bool reauthorized = false;
    std::chrono::milliseconds pause{100};  // the first retry's; doubles up to 1 s
  };
  // Sets the call's deadline from the context and authorizes it; the token.
  Result<std::string> Prepare(const Context& ctx, grpc::ClientContext& rpc);
  // The outcome of an attempt that got `status`, or none when the command is
  // to be sent again (after the pause, which this waits and then doubles).
  std::optional<Status> Judge(const Context& ctx, const grpc::Status& status, const std::string& token,
                              Attempts& attempts);
  // Unary's loop from a given state of the retries.
  Status UnaryFrom(const Context& ctx, Attempts attempts,
                   const std::function<grpc::Status(grpc::ClientContext&)>& call);

 private:
  Connection() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  std::unique_ptr<OAuthProvider> oauth_;  // null: no OAuth
};

}  // namespace sms::zeebe::internal
