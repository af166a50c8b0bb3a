// One hiredis connection and a bounded pool of them for one server.
//
// A Connection sends a batch of commands and reads exactly one reply for each,
// waiting at most the read timeout for each piece of a reply and never past
// the caller's deadline; the caller's cancellation is noticed within
// kPollSlice. A connection on which anything failed is broken and is never
// reused, because replies may still be in flight on it.
//
// Thread safety: a Connection is used by one thread at a time (the pool hands
// it out exclusively). A ConnectionPool is shared by all threads; its idle
// list and counters are guarded by its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/base/thread_affine_stack.h"
#include "src/redisdb/clients.h"
#include "src/redisdb/internal/wrappers.h"

namespace sms::redisdb::internal {

using Command = std::vector<std::string>;

// "host:port" split once; `address` is what error texts name.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string address;
};
Result<Endpoint> ParseAddress(const std::string& address);

Reply ToReply(const redisReply* r);

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Dial(const Endpoint& endpoint, const Options& options,
                                                  const Context& ctx);

  // Sends the commands in one write and returns one reply per command. Error
  // replies are replies; an Error means the exchange did not complete.
  Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& commands);

  bool broken() const { return broken_; }
  // An idle connection that is readable has been closed by the server (or
  // holds a stray reply): either way it is unusable.
  bool LooksClosed() const;

 private:
  Connection(ContextPtr context, const Endpoint& endpoint, const Options& options)
      : context_(std::move(context)), endpoint_(endpoint), options_(options) {}
  Status WriteAll(const Context& ctx);
  Result<ReplyPtr> ReadReply(const Context& ctx);
  Status WaitFor(short events, const Context& ctx, std::chrono::steady_clock::time_point io_deadline,
                 const char* op);
  Error Fail(Error error);

  ContextPtr context_;
  Endpoint endpoint_;
  Options options_;
  bool broken_ = false;
};

class ConnectionPool {
 public:
  ConnectionPool(Endpoint endpoint, Options options);

  const std::string& address() const { return endpoint_.address; }

  // Runs the commands on a pooled connection, dialling one when none is idle
  // and fewer than PoolSize are open; otherwise waits for one to come back.
  Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& commands);

  // Closes the idle connections and refuses further use; connections in use
  // are closed when they come back. Fails when already closed.
  Status Close();
  PoolStats Stats() const;

 private:
  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx);
  // An idle connection, or null with a place counted in open_ for a new one;
  // waits while neither is free.
  Result<std::unique_ptr<Connection>> TakeIdleOrSlot(const Context& ctx,
                                                     std::chrono::steady_clock::time_point give_up);
  // Dials into a place TakeIdleOrSlot counted; gives the place back on failure.
  Result<std::unique_ptr<Connection>> DialInSlot(const Context& ctx);
  void Release(std::unique_ptr<Connection> connection);
  void DropIdleLocked() SMS_REQUIRES(mu_);

  const Endpoint endpoint_;
  const Options options_;
  mutable Mutex mu_;
  std::condition_variable returned_;
  ThreadAffineStack<std::unique_ptr<Connection>> idle_ SMS_GUARDED_BY(mu_);
  int open_ SMS_GUARDED_BY(mu_) = 0;  // idle + in use + being dialled
  int max_open_ SMS_GUARDED_BY(mu_) = 0;
  bool closed_ SMS_GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> dials_{0};
};

}  // namespace sms::redisdb::internal
