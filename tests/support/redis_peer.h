// A redis-server with an open client of the service's own, for suites that
// need Redis as a peer (the token hash, the record cache) rather than test it.
//
// Thread safety: the client is safe for concurrent use; starting and
// destroying a peer belong to the test's main thread.
#pragma once

#include <functional>
#include <memory>

#include "src/base/error.h"
#include "src/redisdb/redisdb.h"
#include "tests/support/redis_server.h"

namespace sms::testsupport {

class RedisPeer {
 public:
  static Result<std::unique_ptr<RedisPeer>> Start();
  ~RedisPeer();
  RedisPeer(const RedisPeer&) = delete;
  RedisPeer& operator=(const RedisPeer&) = delete;

  RedisServer& server() { return *server_; }
  redisdb::Client& client() { return *client_; }
  const std::shared_ptr<redisdb::Client>& shared_client() const { return client_; }

 private:
  RedisPeer() = default;
  // The client closes before its server stops.
  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<redisdb::Client> client_;
  std::function<void()> cleanup_;
};

}  // namespace sms::testsupport
