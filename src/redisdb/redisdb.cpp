/*
 * Turns the configuration section into a client and, in NewRedisDB, tries it with PING before
 * handing it out. OpenClient checks the addresses first, then builds the cluster or single-server
 * class; its errors carry no clean-up, while a failed PING does.
 */
#include "src/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include "src/logger/logger.h"
#include "src/redisdb/clients.h"
#include "src/redisdb/internal/connection.h"

namespace sms::redisdb {
namespace {

// Connections per server when the file gives none.
constexpr int kDefaultPoolSize = 10;

std::string Upper(std::string text) {
  // unsigned char keeps bytes above 127 from reaching toupper as negative values, which is
  // undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

Result<std::shared_ptr<CommandClient>> OpenClient(const config::Redis& settings, Options options) {
  options.password = settings.Password;
  options.pool_size = settings.PoolSize > 0 ? static_cast<int>(settings.PoolSize) : kDefaultPoolSize;
  std::vector<std::string> addrs = settings.Addrs.value_or(std::vector<std::string>{});
  if (addrs.empty()) return Error("redis: no address configured (Addrs is empty)", ErrorKind::kInvalid);
  bool cluster = Upper(settings.Type) == "CLUSTER";
  if (!cluster) addrs.resize(1);  // a single server uses the first address only
  // Runs after the resize, so a malformed second address matters to a cluster only.
  for (const auto& address : addrs) {
    if (auto endpoint = internal::ParseAddress(address); !endpoint.ok()) return endpoint.error();
  }
  if (cluster) return std::shared_ptr<CommandClient>(std::make_shared<RedisClusterClient>(addrs, options));
  return std::shared_ptr<CommandClient>(std::make_shared<RedisClient>(addrs.front(), options));
}

Opened NewRedisDB(const config::Redis& settings) {
  auto client = OpenClient(settings, Options{});
  if (!client.ok()) return Opened{nullptr, nullptr, client.error()};
  // Holds its own reference, so the client can still be closed when a failed PING leaves
  // Opened::client null.
  std::function<void()> cleanup = [c = *client] {
    if (Status st = c->Close(); !st.ok()) logger::Errorf("redis close error: {}", st.message());
  };
  // No deadline of its own: the dial and read limits bound it.
  if (Status ping = (*client)->Ping(Context::Background()); !ping.ok()) {
    return Opened{nullptr, cleanup, Error("Redis客户端Ping错误: " + ping.message(), ping.error().kind())};
  }
  return Opened{*client, cleanup, OkStatus()};
}

}  // namespace sms::redisdb
