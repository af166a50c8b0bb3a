/*
 * Starts a redis-server, opens the service's client on its address and owns both. The destructor
 * runs cleanup_ before the members go, while the server is still up.
 */
#include "tests/support/redis_peer.h"

namespace sms::testsupport {

Result<std::unique_ptr<RedisPeer>> RedisPeer::Start() {
  std::unique_ptr<RedisPeer> peer(new RedisPeer());
  auto server = RedisServer::Start();
  if (!server.ok()) return server.error();
  peer->server_ = std::move(*server);
  config::Redis settings;
  settings.Addrs = std::vector<std::string>{peer->server_->address()};
  auto opened = redisdb::NewRedisDB(settings);
  // Stored before the status check, so a failed open is cleaned up too.
  peer->cleanup_ = opened.cleanup;
  if (!opened.status.ok()) return opened.status.error();
  peer->client_ = opened.client;
  return peer;
}

RedisPeer::~RedisPeer() {
  if (cleanup_) cleanup_();
}

}  // namespace sms::testsupport
