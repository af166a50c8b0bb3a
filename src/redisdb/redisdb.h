// The Redis client abstraction: the commands the service uses, for a single
// server (`RedisClient`) or a cluster (`RedisClusterClient`).
//
// A missing key or field is the distinguished nil reply: an Error of kind
// ErrorKind::kNil whose text is "redis: nil". Every command takes a context;
// its deadline or cancellation ends the wait for the reply. Values given to
// writing commands are sent as Redis strings.
//
// Thread safety: a Client is shared by all job threads; every operation may
// run concurrently and takes a pooled connection for its duration. A Pipeline
// belongs to the caller that made it and is not shared; it must not outlive
// the client that made it.
//
// Errors: kNil for the nil reply; kReply for an error reply of the server (its
// text unchanged, e.g. "WRONGTYPE Operation against a key holding the wrong
// kind of value"); kIO ("dial tcp 127.0.0.1:6379: Connection refused") and
// kTimeout ("read tcp 127.0.0.1:6379: i/o timeout") for transport failures;
// the context's own error when it expires or is cancelled; kClosed after the
// clean-up. A failed connection is dropped and the next command dials anew, so
// a restarted server is used again without restarting the service. The
// password never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/sections.h"
#include "src/metrics/metrics.h"

namespace sms::redisdb {

inline constexpr const char* kNilText = "redis: nil";
inline Error NilError() { return Error(kNilText, ErrorKind::kNil); }
inline bool IsNil(const Error& e) { return e.kind() == ErrorKind::kNil; }

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// One reply of a queued command, known after Pipeline::Exec.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;              // kStatus, kString, kError
  std::int64_t integer = 0;     // kInteger
  std::vector<Reply> elements;  // kArray
};

// A queued command's reply read as the client's own command gives it: an
// error reply is that error, a reply of another shape "redis: unexpected
// reply type N".
Result<FieldValues> HGetAllReply(Reply reply);  // a missing key: no fields
Result<bool> SetNXReply(const Reply& reply);    // true: the key was set

// Queues commands; Exec sends them in one exchange (inside MULTI/EXEC for a
// transactional pipeline) and returns every reply in queue order. A command's
// error reply is a Reply of type kError and a missing value one of type kNil;
// Exec itself fails only when the exchange did not complete (connection,
// deadline, a transaction the server refused or discarded). On a cluster a
// command's key is its first argument.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command; returns its index in Exec's replies.
  virtual std::size_t Queue(std::vector<std::string> args) = 0;
  virtual Result<std::vector<Reply>> Exec(const Context& ctx) = 0;

  std::size_t HSetNX(const std::string& key, const std::string& field, const std::string& value) {
    return Queue({"HSETNX", key, field, value});
  }
  std::size_t HGetAll(const std::string& key) { return Queue({"HGETALL", key}); }
  // SET key value NX with the expiration (none when not positive).
  std::size_t SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
  std::size_t HMSet(const std::string& key, const FieldValues& values);
  std::size_t HSet(const std::string& key, const FieldValues& values);
  std::size_t Del(const std::vector<std::string>& keys);
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::int64_t> HDel(const Context& ctx, const std::string& key,
                                    const std::vector<std::string>& fields) = 0;
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  // Field/value pairs in the order the server gives them; empty for a missing key.
  virtual Result<FieldValues> HGetAll(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) = 0;
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual Result<std::int64_t> HSet(const Context& ctx, const std::string& key,
                                    const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) = 0;
  virtual std::unique_ptr<Pipeline> NewPipeline() = 0;
  // expiration 0: no expiry.
  virtual Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                  std::chrono::milliseconds expiration) = 0;
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiration) = 0;
  // A pipeline whose commands run inside MULTI/EXEC. On a cluster all its keys
  // must hash to one slot.
  virtual std::unique_ptr<Pipeline> NewTxPipeline() = 0;

  // Counts every failed command from now on (no answer, or an error reply;
  // a nil is an answer) by its kind. Set before the client is shared with
  // other threads; a client that cannot count ignores it.
  // By value: the clients that count keep it.
  virtual void CountErrorsInto(std::shared_ptr<const metrics::ErrorKindCounters>
                                   errors) {  // NOLINT(performance-unnecessary-value-param)
    (void)errors;
  }
};

// Opens a client for the "Redis" section and sends PING. Returns the client
// (null on failure), its clean-up function (set whenever something was opened)
// and an error: "Redis客户端Ping错误: {cause}". A single-server Type with no
// address is refused before anything is opened (kInvalid, no clean-up).
// The clean-up closes every connection and logs "redis close error: {}" at
// error level when closing fails (e.g. when called twice).
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  Status status;
};
Opened NewRedisDB(const config::Redis& settings);

}  // namespace sms::redisdb
