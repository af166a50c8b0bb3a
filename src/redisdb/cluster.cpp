/*
 * Routes commands to the cluster node that owns their key's slot and recovers when ownership
 * changes. PoolForSlot turns a slot into a connection pool, reloading the map first when stale_ is
 * set, and RunOnSlot sends a batch there and follows redirect replies. MOVED replies, transport
 * failures and unserved slots set stale_, which leaves the reload to a later lookup. Where both
 * locks are needed, refresh_mu_ is taken before mu_, and mu_ is not held during an exchange with a
 * server.
 */
#include <algorithm>
#include <map>
#include <thread>

#include "src/redisdb/clients.h"
#include "src/redisdb/internal/connection.h"
#include "src/redisdb/internal/transaction.h"

namespace sms::redisdb {
namespace {

using Command = std::vector<std::string>;
using std::chrono::milliseconds;

// Works from the top bit down, with a zero start value and polynomial 0x1021. For the single byte
// 0x01, crc starts as 0x0100, seven shifts bring it to 0x8000, and the eighth drops the top bit
// and leaves 0x1021.
std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= static_cast<std::uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The slot a command is routed by: that of its first argument, or 0 for a
// command without one.
int CommandSlot(const Command& c) { return c.size() > 1 ? KeySlot(c[1]) : 0; }

// Brackets a host that contains a colon so that the port stays separable: "::1" and 6379 give
// "[::1]:6379".
std::string JoinHostPort(const std::string& host, long long port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string HostOf(const std::string& address) {
  auto endpoint = internal::ParseAddress(address);
  return endpoint.ok() ? endpoint->host : std::string("127.0.0.1");
}

// A MOVED or ASK error reply: "MOVED 3999 127.0.0.1:6381".
struct Redirect {
  enum class Kind { kNone, kMoved, kAsk, kRetry } kind = Kind::kNone;
  int slot = 0;
  std::string address;
};

Redirect ParseRedirect(const Reply& r, const std::string& replying_address) {
  Redirect out;
  if (r.type != Reply::Type::kError) return out;
  bool moved = r.str.rfind("MOVED ", 0) == 0;
  bool ask = r.str.rfind("ASK ", 0) == 0;
  if (!moved && !ask) {
    if (r.str.rfind("TRYAGAIN", 0) == 0 || r.str.rfind("CLUSTERDOWN", 0) == 0)
      out.kind = Redirect::Kind::kRetry;
    return out;
  }
  auto first = r.str.find(' ');
  auto second = r.str.find(' ', first + 1);
  if (second == std::string::npos) return out;
  out.kind = moved ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  out.slot = std::atoi(r.str.substr(first + 1, second - first - 1).c_str());
  out.address = r.str.substr(second + 1);
  // An address such as ":6381" names only a port; the host is then that of the node that replied.
  if (!out.address.empty() && out.address[0] == ':') out.address = HostOf(replying_address) + out.address;
  return out;
}

Redirect FirstRedirect(const std::vector<Reply>& replies, const std::string& replying_address) {
  for (const auto& r : replies) {
    Redirect d = ParseRedirect(r, replying_address);
    if (d.kind != Redirect::Kind::kNone) return d;
  }
  return {};
}

struct SlotRange {
  int first = 0, last = 0;
  std::string address;
};

Result<std::vector<SlotRange>> ParseClusterSlots(const Reply& r, const std::string& replying_address) {
  if (r.type == Reply::Type::kError) return Error(r.str, ErrorKind::kReply);
  if (r.type != Reply::Type::kArray) return Error("redis: unexpected CLUSTER SLOTS reply", ErrorKind::kReply);
  std::vector<SlotRange> ranges;
  for (const auto& entry : r.elements) {
    // An entry holds the first slot, the last slot and then the nodes, master first, each starting
    // with host and port. Entries that are too short or out of range are skipped, because Reload
    // uses the bounds to index a vector of kSlots entries.
    if (entry.elements.size() < 3 || entry.elements[2].elements.size() < 2) continue;
    const auto& master = entry.elements[2];
    std::string host = master.elements[0].str.empty() ? HostOf(replying_address) : master.elements[0].str;
    int first = static_cast<int>(entry.elements[0].integer);
    int last = static_cast<int>(entry.elements[1].integer);
    if (first < 0 || last >= RedisClusterClient::kSlots || first > last) continue;
    ranges.push_back({first, last, JoinHostPort(host, master.elements[1].integer)});
  }
  if (ranges.empty()) return Error("redis: the cluster serves no slots", ErrorKind::kReply);
  return ranges;
}

// Waits before retrying a slot that is being moved or a cluster that is down.
Status Backoff(const Context& ctx, int attempt) {
  // The pause grows by 20 ms per attempt: attempt 0 waits 20 ms and attempt 8 waits 180 ms. If the
  // deadline would pass during the pause, the timeout is reported at once without sleeping.
  auto pause = milliseconds(20 * (attempt + 1));
  if (auto left = ctx.Remaining(); left && *left < pause)
    return Error("context deadline exceeded", ErrorKind::kTimeout);
  std::this_thread::sleep_for(pause);
  return ctx.Err();
}

bool IsTransport(const Error& e) { return e.Is(ErrorKind::kIO) || e.Is(ErrorKind::kTimeout); }

}  // namespace

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // An empty tag does not count: "{}x" is hashed whole, while "{u1}.a" and "{u1}.b" both hash
    // "u1" and share a slot.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) % RedisClusterClient::kSlots;
}

// Contacts no server. The slots start null and stale_ starts true, so the first lookup loads the
// map.
RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, Options options)
    : seeds_(std::move(seeds)), options_(std::move(options)), slots_(kSlots) {}

RedisClusterClient::~RedisClusterClient() = default;

Result<RedisClusterClient::PoolPtr> RedisClusterClient::PoolAt(const std::string& address) {
  {
    ReaderLock lock(mu_);
    if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
    if (auto it = pools_.find(address); it != pools_.end()) return it->second;
  }
  // Parsed before the map is touched, so a malformed address leaves no null entry behind; Close
  // and Stats dereference each pool without a check.
  auto endpoint = internal::ParseAddress(address);
  if (!endpoint.ok()) return endpoint.error();
  WriterLock lock(mu_);
  // Both checks are repeated because another thread may have closed the client or added the pool
  // between the two locks.
  if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
  auto& pool = pools_[address];
  if (!pool) pool = std::make_shared<internal::ConnectionPool>(std::move(*endpoint), options_);
  return pool;
}

// Copies the addresses so that Reload can contact nodes without holding mu_. Nodes that already
// have a pool come before the seeds, and a seed already listed is not repeated.
std::vector<std::string> RedisClusterClient::KnownAddresses() const {
  std::vector<std::string> out;
  {
    ReaderLock lock(mu_);
    for (const auto& [address, pool] : pools_) out.push_back(address);
  }
  for (const auto& seed : seeds_) {
    if (std::find(out.begin(), out.end(), seed) == out.end()) out.push_back(seed);
  }
  return out;
}

Status RedisClusterClient::RefreshSlots(const Context& ctx) { return Reload(ctx, std::nullopt); }

Status RedisClusterClient::Reload(const Context& ctx, std::optional<std::uint64_t> seen) {
  MutexLock refreshing(refresh_mu_);
  // Threads that found the map stale together reload it once.
  if (seen && generation_.load() != *seen) return OkStatus();
  Error last("redis: no cluster address", ErrorKind::kInvalid);
  for (const auto& address : KnownAddresses()) {
    auto pool = PoolAt(address);
    if (!pool.ok()) return pool.error();
    auto reply = (*pool)->Exchange(ctx, {{"CLUSTER", "SLOTS"}});
    if (!reply.ok()) {
      last = reply.error();
      if (ctx.Done()) break;
      continue;
    }
    auto ranges = ParseClusterSlots(reply->front(), address);
    if (!ranges.ok()) {
      last = ranges.error();
      continue;
    }
    // The new map is built aside and moved in under the writer lock, so lookups see either the old
    // map or the complete new one. Slots in no range stay null. PoolAt locks mu_ itself, so the
    // writer lock cannot be taken before this loop.
    std::vector<PoolPtr> slots(kSlots);
    for (const auto& range : *ranges) {
      auto owner = PoolAt(range.address);
      if (!owner.ok()) return owner.error();
      std::fill(slots.begin() + range.first, slots.begin() + range.last + 1, *owner);
    }
    WriterLock lock(mu_);
    slots_ = std::move(slots);
    stale_ = false;
    generation_.fetch_add(1);
    return OkStatus();
  }
  return last;
}

Result<RedisClusterClient::PoolPtr> RedisClusterClient::PoolForSlot(const Context& ctx, int slot) {
  // Read before stale_: if another thread completes a reload after this point, Reload sees a
  // different generation and returns without asking the cluster again.
  std::uint64_t seen = generation_.load();
  if (stale_.load()) {
    Status refreshed = Reload(ctx, seen);
    ReaderLock lock(mu_);
    // A failed reload is tolerated while the old map still names an owner; if that node has lost
    // the slot, it answers with MOVED.
    if (!refreshed.ok() && !slots_[slot]) return refreshed.error();
  }
  ReaderLock lock(mu_);
  if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
  if (!slots_[slot]) {
    stale_ = true;
    return Error("CLUSTERDOWN Hash slot not served", ErrorKind::kReply);
  }
  return slots_[slot];
}

Result<std::vector<Reply>> RedisClusterClient::RunOnSlot(const Context& ctx, int slot,
                                                         const std::vector<Command>& batch) {
  std::string redirect_to;  // the node a MOVED or ASK reply named
  bool asking = false;
  // One first try plus kMaxRedirects retries, so at most nine exchanges.
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    auto pool = redirect_to.empty() ? PoolForSlot(ctx, slot) : PoolAt(redirect_to);
    if (!pool.ok()) return pool.error();
    std::vector<Command> commands;
    if (asking) commands.push_back({"ASKING"});
    commands.insert(commands.end(), batch.begin(), batch.end());
    auto replies = (*pool)->Exchange(ctx, commands);
    if (!replies.ok()) {
      if (IsTransport(replies.error())) stale_ = true;  // the node may be gone
      return replies.error();
    }
    // Drops the reply to ASKING so that the replies line up with `batch` again.
    if (asking) replies->erase(replies->begin());
    Redirect redirect = FirstRedirect(*replies, (*pool)->address());
    // A redirect holds for one attempt; unless this reply names another node, the next attempt
    // looks the slot up again.
    redirect_to.clear();
    asking = false;
    switch (redirect.kind) {
      case Redirect::Kind::kNone:
        return replies;
      case Redirect::Kind::kMoved:
        // The retry goes to the node the reply names; the whole map is
        // reloaded before the next command that looks a slot up.
        redirect_to = redirect.address;
        stale_ = true;
        break;
      case Redirect::Kind::kAsk:
        redirect_to = redirect.address;
        asking = true;
        break;
      case Redirect::Kind::kRetry:
        stale_ = true;
        if (Status st = Backoff(ctx, attempt); !st.ok()) return st.error();
        break;
    }
  }
  return Error("redis: too many cluster redirects", ErrorKind::kReply);
}

Result<Reply> RedisClusterClient::Run(const Context& ctx, const std::vector<std::string>& command) {
  auto replies = RunOnSlot(ctx, CommandSlot(command), {command});
  if (!replies.ok()) return replies.error();
  return std::move(replies->front());
}

Result<std::vector<Reply>> RedisClusterClient::RunPipeline(const Context& ctx,
                                                           const std::vector<Command>& commands, bool tx) {
  if (tx) {
    // Needs at least one command; QueuedPipeline::Exec returns early for an empty queue.
    int slot = CommandSlot(commands.front());
    for (const auto& c : commands) {
      if (c.size() > 1 && CommandSlot(c) != slot) {
        return Error("CROSSSLOT Keys in request don't hash to the same slot", ErrorKind::kInvalid);
      }
    }
    auto replies = RunOnSlot(ctx, slot, internal::WrapInTransaction(commands));
    if (!replies.ok()) return replies.error();
    return internal::UnwrapTransaction(std::move(*replies));
  }
  // One exchange per node; a command redirected meanwhile is retried alone.
  std::map<PoolPtr, std::vector<std::size_t>> by_node;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto pool = PoolForSlot(ctx, CommandSlot(commands[i]));
    if (!pool.ok()) return pool.error();
    // The indexes preserve the queue order: with commands 0 and 2 on one node and 1 on another,
    // the first node's second reply goes to out[2].
    by_node[*pool].push_back(i);
  }
  std::vector<Reply> out(commands.size());
  for (const auto& [pool, indexes] : by_node) {
    std::vector<Command> batch;
    for (std::size_t i : indexes) batch.push_back(commands[i]);
    auto replies = pool->Exchange(ctx, batch);
    if (!replies.ok()) {
      if (IsTransport(replies.error())) stale_ = true;
      // Commands already run on other nodes stay in effect, but the caller gets only the error and
      // none of their replies.
      return replies.error();
    }
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      Reply& r = (*replies)[k];
      if (ParseRedirect(r, pool->address()).kind != Redirect::Kind::kNone) {
        auto again = RunOnSlot(ctx, CommandSlot(batch[k]), {batch[k]});
        if (!again.ok()) return again.error();
        r = std::move(again->front());
      }
      out[indexes[k]] = std::move(r);
    }
  }
  return out;
}

Result<std::int64_t> RedisClusterClient::SumPerSlot(const Context& ctx, const char* command,
                                                    const std::vector<std::string>& keys) {
  std::map<int, Command> by_slot;
  for (const auto& key : keys) {
    auto& c = by_slot[KeySlot(key)];
    if (c.empty()) c.push_back(command);
    c.push_back(key);
  }
  std::int64_t total = 0;
  for (const auto& [slot, c] : by_slot) {
    auto replies = RunOnSlot(ctx, slot, {c});
    // RunOnSlot bypasses Call, so errors are counted here. A failure returns no partial total,
    // though DEL may already have removed keys in earlier slots.
    if (!replies.ok()) return Counted(replies.error());
    const Reply& r = replies->front();
    if (r.type == Reply::Type::kError) return Counted(Error(r.str, ErrorKind::kReply));
    total += r.integer;
  }
  return total;
}

Result<std::int64_t> RedisClusterClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return CommandClient::Del(ctx, keys);  // the server's arity error
  return SumPerSlot(ctx, "DEL", keys);
}

Result<std::int64_t> RedisClusterClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return CommandClient::Exists(ctx, keys);
  return SumPerSlot(ctx, "EXISTS", keys);
}

Status RedisClusterClient::Close() {
  WriterLock lock(mu_);
  if (closed_) return Error("redis: client is closed", ErrorKind::kClosed);
  closed_ = true;
  Status first;
  // The remaining pools are closed even after one fails, and the first error is reported. The
  // pools stay in the map, where Stats can still read them.
  for (auto& [address, pool] : pools_) {
    Status st = pool->Close();
    if (first.ok() && !st.ok()) first = st;
  }
  return first;
}

PoolStats RedisClusterClient::Stats() const {
  PoolStats total;
  ReaderLock lock(mu_);
  for (const auto& [address, pool] : pools_) {
    PoolStats s = pool->Stats();
    total.dials += s.dials;
    total.open += s.open;
    // Nodes may reach their peaks at different times, so the sum can exceed the number of
    // connections that were ever open together.
    total.max_open += s.max_open;
  }
  return total;
}

}  // namespace sms::redisdb
