/*
 * Runs batches of Redis commands over hiredis connections and lends those connections out of a
 * bounded pool. ConnectionPool::Exchange takes an idle connection, or dials one into a place it
 * has counted first, runs the batch through Connection::Exchange and gives the connection back
 * with Release. Inside the connection a batch is buffered, written out, then read back reply by
 * reply, with socket waits sliced so that cancellation is seen. A failure there sets broken_,
 * which makes Release drop the connection and free its place in open_.
 */
#include "src/redisdb/internal/connection.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace sms::redisdb::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting thread looks at its context's cancellation.
constexpr milliseconds kPollSlice(50);

// Raises anything below 1 ms, a negative remainder included, to 1 ms, because a zero timeval on a
// socket means no timeout at all. 1.5 s becomes {1, 500000}.
timeval ToTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The earlier of now + limit and the context's deadline.
Clock::time_point DeadlineFor(const Context& ctx, milliseconds limit) {
  auto at = Clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < at) at = *d;
  return at;
}

// hiredis may leave errstr empty, and an error text must still say something.
std::string HiredisText(const redisContext* c) {
  return c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection error");
}

}  // namespace

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:6379" gives host "::1" and port
// 6379. ":6379" gives 127.0.0.1.
Result<Endpoint> ParseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return Error("redis: address " + address + ": missing port", ErrorKind::kInvalid);
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  const char* begin = address.data() + colon + 1;
  const char* end = address.data() + address.size();
  // from_chars stops at the first character that is no digit, so "63x" is caught by ptr != end,
  // "-5" by the range check and a number too big for int by ec.
  auto [ptr, ec] = std::from_chars(begin, end, port);
  if (ec != std::errc() || ptr != end || port <= 0 || port > 65535) {
    return Error("redis: address " + address + ": invalid port", ErrorKind::kInvalid);
  }
  return Endpoint{host, port, address};
}

// Makes a deep copy, nested arrays included, so the result outlives the redisReply. Text is copied
// by length and may hold zero bytes.
Reply ToReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(ToReply(r->element[i]));
      break;
    // REDIS_REPLY_NIL and the types not listed above all come out as kNil.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::Dial(const Endpoint& endpoint, const Options& options,
                                                     const Context& ctx) {
  if (Status st = ctx.Err(); !st.ok()) return st.error();
  // The time left until the earlier of the dial limit and the caller's deadline; with 10 s and 300
  // ms the connect gets about 300 ms.
  auto limit = DeadlineFor(ctx, options.dial_timeout) - Clock::now();
  ContextPtr c(redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ToTimeval(limit)));
  if (!c) return Error("dial tcp " + endpoint.address + ": out of memory", ErrorKind::kIO);
  if (c->err != 0) {
    std::string text = HiredisText(c.get());
    // hiredis files a connect timeout under the same I/O error code as a refused connection, so
    // the text is what tells them apart.
    if (text.find("timed out") != std::string::npos) {
      return Error("dial tcp " + endpoint.address + ": i/o timeout", ErrorKind::kTimeout);
    }
    return Error("dial tcp " + endpoint.address + ": " + text, ErrorKind::kIO);
  }
  // A backstop for the blocking socket; the waits below use poll with deadlines.
  redisSetTimeout(c.get(), ToTimeval(std::max(options.read_timeout, options.write_timeout)));
  std::unique_ptr<Connection> conn(new Connection(std::move(c), endpoint, options));
  // AUTH is part of dialling, so no connection reaches the pool before the server has accepted the
  // password. On failure conn goes out of scope and closes the socket.
  if (!options.password.empty()) {
    auto auth = conn->Exchange(ctx, {{"AUTH", options.password}});
    if (!auth.ok()) return auth.error();
    // Exchange counts an error reply as a completed exchange, so a refused password has to be
    // looked for here.
    if ((*auth)[0].type == Reply::Type::kError) return Error((*auth)[0].str, ErrorKind::kReply);
  }
  return conn;
}

// Marks the connection and hands the error through, so callers can write return Fail(...). Nothing
// clears broken_ again.
Error Connection::Fail(Error error) {
  broken_ = true;
  return error;
}

bool Connection::LooksClosed() const {
  pollfd p{context_->fd, POLLIN, 0};
  // poll reports a hang-up or socket error even though just POLLIN was asked for, and a failing
  // poll (-1) counts as closed too.
  return ::poll(&p, 1, 0) != 0;
}

Status Connection::WaitFor(short events, const Context& ctx, Clock::time_point io_deadline, const char* op) {
  while (true) {
    // The context comes before io_deadline, which may be the context's own deadline; its error
    // then wins over "i/o timeout".
    if (Status st = ctx.Err(); !st.ok()) return st;
    auto now = Clock::now();
    if (now >= io_deadline) {
      return Error(std::string(op) + " tcp " + endpoint_.address + ": i/o timeout", ErrorKind::kTimeout);
    }
    auto wait = std::min<Clock::duration>(io_deadline - now, kPollSlice);
    pollfd p{context_->fd, events, 0};
    // Rounded up: 0.3 ms left would otherwise become 0 and the loop would spin without sleeping.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
    // Also reached on a hang-up or error; the read or write that follows then reports the cause.
    if (n > 0) return OkStatus();
    if (n < 0 && errno != EINTR) {
      return Error(std::string(op) + " tcp " + endpoint_.address + ": poll failed", ErrorKind::kIO);
    }
  }
}

// The first write goes out at once: the previous exchange read every reply,
// so the peer has taken all we sent and the socket has room. Only what is
// left after it waits for room.
Status Connection::WriteAll(const Context& ctx) {
  if (Status st = ctx.Err(); !st.ok()) return st;
  int done = 0;
  // redisBufferWrite may send a part only and sets done once its buffer is empty. The write limit
  // starts afresh for each wait.
  for (bool first = true; !done; first = false) {
    if (!first) {
      Status ready = WaitFor(POLLOUT, ctx, DeadlineFor(ctx, options_.write_timeout), "write");
      if (!ready.ok()) return ready;
    }
    if (redisBufferWrite(context_.get(), &done) != REDIS_OK) {
      return Error("write tcp " + endpoint_.address + ": " + HiredisText(context_.get()), ErrorKind::kIO);
    }
  }
  return OkStatus();
}

// Asks the parser before the socket, because one read can bring several replies. If three arrive
// together, the second and third calls return at once; waiting first would stall on data already
// read.
Result<ReplyPtr> Connection::ReadReply(const Context& ctx) {
  while (true) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(context_.get(), &raw) != REDIS_OK) {
      return Error("read tcp " + endpoint_.address + ": " + HiredisText(context_.get()), ErrorKind::kIO);
    }
    if (raw != nullptr) return ReplyPtr(static_cast<redisReply*>(raw));
    // The read limit restarts whenever part of a reply arrives.
    Status ready = WaitFor(POLLIN, ctx, DeadlineFor(ctx, options_.read_timeout), "read");
    if (!ready.ok()) return ready.error();
    if (redisBufferRead(context_.get()) != REDIS_OK) {
      return Error("read tcp " + endpoint_.address + ": " + HiredisText(context_.get()), ErrorKind::kIO);
    }
  }
}

Result<std::vector<Reply>> Connection::Exchange(const Context& ctx, const std::vector<Command>& commands) {
  if (broken_) return Error("redis: connection is broken", ErrorKind::kIO);
  for (const auto& command : commands) {
    // argv and lens point into the command's strings. hiredis formats them into its own output
    // buffer, so they need to live just for the append call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& arg : command) {
      argv.push_back(arg.data());
      lens.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      // Earlier commands of the batch may already be buffered and would go out with the next one,
      // so the connection must not be used again.
      return Fail(Error("redis: cannot queue command", ErrorKind::kIO));
    }
  }
  if (Status st = WriteAll(ctx); !st.ok()) return Fail(st.error());
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto reply = ReadReply(ctx);
    if (!reply.ok()) return Fail(reply.error());
    replies.push_back(ToReply(reply->get()));
  }
  return replies;
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(Endpoint endpoint, Options options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {}

Result<std::unique_ptr<Connection>> ConnectionPool::Acquire(const Context& ctx) {
  // Fixed once for the whole call, so finding closed connections does not restart the wait.
  auto give_up = DeadlineFor(ctx, options_.dial_timeout);
  while (true) {
    auto taken = TakeIdleOrSlot(ctx, give_up);
    if (!taken.ok()) return taken.error();
    if (*taken == nullptr) return DialInSlot(ctx);
    // Checked without the lock: the check is a system call, and the other
    // threads taking or returning connections need not wait for it.
    if (!(*taken)->LooksClosed()) return std::move(*taken);
    // The lock is declared after taken and so released before the dead connection is destroyed.
    // The next round takes another idle connection or the place just freed.
    MutexLock lock(mu_);
    --open_;  // closed by the server while idle (e.g. a restart)
  }
}

Result<std::unique_ptr<Connection>> ConnectionPool::TakeIdleOrSlot(const Context& ctx,
                                                                   Clock::time_point give_up) {
  MutexLock lock(mu_);
  while (true) {
    if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
    if (!idle_.empty()) {
      return idle_.Pop();
    }
    // A pool size of zero or less still allows one connection.
    if (open_ < std::max(1, options_.pool_size)) break;
    if (Status st = ctx.Err(); !st.ok()) return st.error();
    if (Clock::now() >= give_up) return Error("redis: connection pool timeout", ErrorKind::kTimeout);
    // A cancelled context does not signal returned_, so the wait is cut into slices and the
    // conditions are checked again.
    returned_.wait_for(lock.native(), kPollSlice);
  }
  // Counted under the same lock as the check, before dialling, so two threads cannot both take the
  // last place.
  ++open_;
  max_open_ = std::max(max_open_, open_);
  return std::unique_ptr<Connection>();
}

Result<std::unique_ptr<Connection>> ConnectionPool::DialInSlot(const Context& ctx) {
  // Counts attempts, failed ones included.
  dials_.fetch_add(1, std::memory_order_relaxed);
  auto conn = Connection::Dial(endpoint_, options_, ctx);
  if (!conn.ok()) {
    MutexLock lock(mu_);
    --open_;
    returned_.notify_one();
  }
  return conn;
}

void ConnectionPool::Release(std::unique_ptr<Connection> connection) {
  MutexLock lock(mu_);
  // A broken connection is dropped here; idle ones that the server closed are
  // noticed by Acquire.
  if (!connection->broken() && !closed_) {
    idle_.Push(std::move(connection));
  }
  // Still set only if it was not pushed. Its place is freed, and the connection closes when the
  // parameter is destroyed.
  if (connection) --open_;
  returned_.notify_one();
}

void ConnectionPool::DropIdleLocked() {
  // Must precede clear(), which sets the size to 0. With 4 open and 3 idle, 1 stays counted for
  // the connection in use.
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
}

Result<std::vector<Reply>> ConnectionPool::Exchange(const Context& ctx,
                                                    const std::vector<Command>& commands) {
  // Checked first so that an expired context does not cost a good connection.
  if (Status st = ctx.Err(); !st.ok()) return st.error();
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto replies = (*conn)->Exchange(ctx, commands);
  // Needed after a failed exchange too, or the broken connection's place would stay counted.
  Release(std::move(*conn));
  return replies;
}

Status ConnectionPool::Close() {
  MutexLock lock(mu_);
  if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
  closed_ = true;
  DropIdleLocked();
  // Wakes all waiters, since each has to see closed_ and give up.
  returned_.notify_all();
  return OkStatus();
}

PoolStats ConnectionPool::Stats() const {
  MutexLock lock(mu_);
  return PoolStats{dials_.load(std::memory_order_relaxed), open_, max_open_};
}

}  // namespace sms::redisdb::internal
