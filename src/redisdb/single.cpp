/*
 * Runs commands against one Redis address through a connection pool, singly, as a pipeline or as a
 * transaction. The constructor either builds the pool or keeps the address error, and the methods
 * that run commands return that error before they touch the pool, which is null in that case. A
 * transaction travels as one pipeline wrapped in MULTI and EXEC, and the caller gets back only the
 * results EXEC carries.
 */
#include "src/redisdb/clients.h"
#include "src/redisdb/internal/connection.h"
#include "src/redisdb/internal/transaction.h"

namespace sms::redisdb {

namespace internal {

std::vector<std::vector<std::string>> WrapInTransaction(
    const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::vector<std::string>> out;
  out.reserve(commands.size() + 2);
  out.push_back({"MULTI"});
  out.insert(out.end(), commands.begin(), commands.end());
  out.push_back({"EXEC"});
  return out;
}

Result<std::vector<Reply>> UnwrapTransaction(std::vector<Reply> replies) {
  // Stops before the last reply, which is EXEC's. An error here means a command was refused while
  // queueing, and its text tells more than the general abort EXEC then reports.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].type == Reply::Type::kError) return Error(replies[i].str, ErrorKind::kReply);
  }
  Reply& exec = replies.back();
  if (exec.type == Reply::Type::kError) return Error(exec.str, ErrorKind::kReply);
  // EXEC answers null, not an array, when a watched key has changed.
  if (exec.type != Reply::Type::kArray) return Error("redis: transaction failed", ErrorKind::kReply);
  // Commands that failed while EXEC ran keep their error replies among these elements, so an ok
  // result still needs each one checked.
  return std::move(exec.elements);
}

}  // namespace internal

RedisClient::RedisClient(const std::string& address, Options options) {
  auto endpoint = internal::ParseAddress(address);
  if (!endpoint.ok()) {
    invalid_ = endpoint.error();
    return;
  }
  pool_ = std::make_shared<internal::ConnectionPool>(std::move(*endpoint), std::move(options));
}

RedisClient::~RedisClient() = default;

Result<Reply> RedisClient::Run(const Context& ctx, const std::vector<std::string>& command) {
  if (!invalid_.ok()) return invalid_.error();
  auto replies = pool_->Exchange(ctx, {command});
  if (!replies.ok()) return replies.error();
  return std::move(replies->front());
}

Result<std::vector<Reply>> RedisClient::RunPipeline(const Context& ctx,
                                                    const std::vector<std::vector<std::string>>& commands,
                                                    bool tx) {
  if (!invalid_.ok()) return invalid_.error();
  if (!tx) return pool_->Exchange(ctx, commands);
  auto replies = pool_->Exchange(ctx, internal::WrapInTransaction(commands));
  if (!replies.ok()) return replies.error();
  return internal::UnwrapTransaction(std::move(*replies));
}

Status RedisClient::Close() {
  if (!invalid_.ok()) return OkStatus();
  return pool_->Close();
}

PoolStats RedisClient::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

}  // namespace sms::redisdb
