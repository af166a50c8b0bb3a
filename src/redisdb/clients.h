// The two implementations of the Redis client abstraction.
//
// RedisClient talks to one server through one connection pool. RedisClusterClient
// keeps a map of the 16384 slots to master nodes (from CLUSTER SLOTS), a pool
// per node, and follows MOVED (the map is refreshed) and ASK (ASKING, then the
// command) redirects, at most kMaxRedirects times per command.
//
// Multi-key commands on a cluster: DEL and EXISTS with keys in several slots
// are split into one command per slot and the counts added (not atomic across
// slots). A transactional pipeline whose keys span slots is refused with the
// server's "CROSSSLOT Keys in request don't hash to the same slot" before
// anything is sent.
//
// Thread safety: both clients may be shared by all threads. The pools guard
// their own state; the cluster's slot map and node pools are guarded by a
// shared mutex, and only one refresh of the map runs at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/redisdb/redisdb.h"

namespace sms::redisdb {

namespace internal {
class ConnectionPool;
}

struct Options {
  std::string password;  // AUTH when not empty; never shown
  int pool_size = 10;    // connections per server (per node for a cluster), at least 1
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// Counters of a client's pools (added over the nodes of a cluster).
struct PoolStats {
  std::uint64_t dials = 0;  // connections opened so far
  int open = 0;             // connections open now
  int max_open = 0;         // most connections open at once (per pool, summed)
};

// The 14 operations implemented once over a command runner; the two clients
// supply the routing.
class CommandClient : public Client {
 public:
  Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<std::int64_t> HDel(const Context& ctx, const std::string& key,
                            const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  Result<FieldValues> HGetAll(const Context& ctx, const std::string& key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<std::int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  std::unique_ptr<Pipeline> NewPipeline() override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                          std::chrono::milliseconds expiration) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) override;
  std::unique_ptr<Pipeline> NewTxPipeline() override;
  void CountErrorsInto(std::shared_ptr<const metrics::ErrorKindCounters> errors) override {
    errors_ = std::move(errors);
  }

  // Counts `error` when counting is on; returns it.
  Error Counted(Error error) const {
    if (errors_) errors_->Count(error.kind());
    return error;
  }

  Status Ping(const Context& ctx);
  virtual Status Close() = 0;
  virtual PoolStats Stats() const = 0;

  // Runs one command; an error reply is returned as a Reply of type kError.
  virtual Result<Reply> Run(const Context& ctx, const std::vector<std::string>& command) = 0;
  // Runs queued commands in one exchange per server (inside MULTI/EXEC when `tx`).
  virtual Result<std::vector<Reply>> RunPipeline(const Context& ctx,
                                                 const std::vector<std::vector<std::string>>& commands,
                                                 bool tx) = 0;

 protected:
  // Run, with an error reply turned into an Error of kind kReply.
  Result<Reply> Call(const Context& ctx, const std::vector<std::string>& command);

 private:
  std::shared_ptr<const metrics::ErrorKindCounters> errors_;
};

class RedisClient final : public CommandClient {
 public:
  RedisClient(const std::string& address, Options options);
  ~RedisClient() override;

  Result<Reply> Run(const Context& ctx, const std::vector<std::string>& command) override;
  Result<std::vector<Reply>> RunPipeline(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& commands,
                                         bool tx) override;
  Status Close() override;
  PoolStats Stats() const override;

 private:
  Status invalid_;  // a malformed address, reported by every command
  std::shared_ptr<internal::ConnectionPool> pool_;
};

class RedisClusterClient final : public CommandClient {
 public:
  static constexpr int kSlots = 16384;
  static constexpr int kMaxRedirects = 8;

  RedisClusterClient(std::vector<std::string> seeds, Options options);
  ~RedisClusterClient() override;

  Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;

  Result<Reply> Run(const Context& ctx, const std::vector<std::string>& command) override;
  Result<std::vector<Reply>> RunPipeline(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& commands,
                                         bool tx) override;
  Status Close() override;
  PoolStats Stats() const override;

  // Reloads the slot map from the first node that answers CLUSTER SLOTS.
  Status RefreshSlots(const Context& ctx);

 private:
  using PoolPtr = std::shared_ptr<internal::ConnectionPool>;
  Result<std::int64_t> SumPerSlot(const Context& ctx, const char* command,
                                  const std::vector<std::string>& keys);
  // Runs a batch that targets one slot, following redirects; returns the
  // replies of `batch` (without an ASKING sent ahead of it).
  Result<std::vector<Reply>> RunOnSlot(const Context& ctx, int slot,
                                       const std::vector<std::vector<std::string>>& batch);
  Result<PoolPtr> PoolForSlot(const Context& ctx, int slot);
  Result<PoolPtr> PoolAt(const std::string& address);
  std::vector<std::string> KnownAddresses() const;
  // Reloads the map unless it was reloaded since generation `seen`.
  Status Reload(const Context& ctx, std::optional<std::uint64_t> seen);

  const std::vector<std::string> seeds_;
  const Options options_;
  mutable SharedMutex mu_;
  std::map<std::string, PoolPtr> pools_ SMS_GUARDED_BY(mu_);  // by node address, kept until Close
  std::vector<PoolPtr> slots_ SMS_GUARDED_BY(mu_);            // kSlots entries, null when unknown
  bool closed_ SMS_GUARDED_BY(mu_) = false;
  std::atomic<bool> stale_{true};             // the map must be reloaded before the next command
  std::atomic<std::uint64_t> generation_{0};  // counts reloads of the map
  Mutex refresh_mu_;                          // one refresh at a time
};

// The slot of a key: CRC16 (XMODEM) of the key, or of its hash tag (the text
// between the first "{" and the next "}", when not empty), modulo 16384.
int KeySlot(std::string_view key);

// Opens a client as NewRedisDB does, with explicit options (tests shorten the
// timeouts); does not ping.
Result<std::shared_ptr<CommandClient>> OpenClient(const config::Redis& settings, Options options);

}  // namespace sms::redisdb
