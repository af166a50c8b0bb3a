// Section types of the service configuration. Field names are the keys of the
// configuration file (matched without regard to case); declaration order is
// the order in which the configuration is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sms::config {

struct Log {
  std::int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  std::int64_t MaxAge = 0;
  std::int64_t RotationTime = 0;
  std::int64_t RotationSize = 0;
  std::uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  std::string Hook;  // a LogHook value: "gorm" or "mongo"
  std::int64_t HookMaxThread = 0;
  std::int64_t HookMaxBuffer = 0;
};

// A LogHook value's kinds; nothing in this service reads them.
inline bool IsGorm(const std::string& hook) { return hook == "gorm"; }
inline bool IsMongo(const std::string& hook) { return hook == "mongo"; }

struct Mongo {
  std::string Addr;  // connection URI; may hold a user and password (secret)
  std::string DBName;
  std::uint64_t PoolSize = 0;
  std::uint16_t HeartbeatInterval = 0;  // seconds
  std::uint16_t MaxConnIdleTime = 0;    // seconds
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;  // secret
  std::optional<std::int64_t> Timeout;
};

struct Redis {
  std::string Type;  // "CLUSTER" in any case for a cluster
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;  // secret
  std::int64_t PoolSize = 0;
};

struct HTTP {
  std::string Host;
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  std::int64_t Count = 0;
  std::int64_t RedisDB = 0;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret

  std::string DNS() const;  // "tcp://%s:%d"
};

struct RabbitMQ {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  std::string DNS() const;  // amqp://user:password@host:port/vhost
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;  // secret
  std::int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};

// The platform API client's settings: the "API" section.
struct API {
  std::string Schema;        // URL scheme; "http" when empty
  std::string Host;          // host and port of the platform services
  std::int64_t Timeout = 0;  // seconds per request; 60 when 0
};

}  // namespace sms::config
