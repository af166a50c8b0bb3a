// The command operations, pipelines and PING, shared by both clients.
#include <algorithm>

#include "src/redisdb/clients.h"

namespace sms::redisdb {
namespace {

using Command = std::vector<std::string>;

Error ReplyError(const Reply& r) { return Error(r.str, ErrorKind::kReply); }

Error Unexpected(const Reply& r) {
  return Error("redis: unexpected reply type " + std::to_string(static_cast<int>(r.type)), ErrorKind::kReply);
}

// Call has already turned error replies into failures, so another type here, nil included, means a
// reply of an unexpected shape.
Result<std::int64_t> AsInteger(Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kInteger) return Unexpected(*r);
  return r->integer;
}

// Accepts status replies too, because SET answers "OK" and PING answers "PONG" that way. Nil
// becomes NilError, which lets callers tell a missing key or field from an empty string.
Result<std::string> AsText(Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kNil) return NilError();
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) return Unexpected(*r);
  return std::move(r->str);
}

Result<bool> AsOK(Result<Reply> r) {
  if (!r.ok()) return r.error();
  // A reply other than the status "OK" gives false, not an error.
  return r->type == Reply::Type::kStatus && r->str == "OK";
}

// An empty list leaves the bare command name, which the server rejects for its argument count.
Command WithKeys(const char* name, const std::vector<std::string>& keys) {
  Command c{name};
  c.insert(c.end(), keys.begin(), keys.end());
  return c;
}

Command WithPairs(const char* name, const std::string& key, const FieldValues& values) {
  // The pairs (a, 1) and (b, 2) are flattened into name, key, a, 1, b, 2, in the order given.
  Command c{name, key};
  for (const auto& [f, v] : values) {
    c.push_back(f);
    c.push_back(v);
  }
  return c;
}

// "EX" in whole seconds when the duration is a whole number of seconds, else "PX".
void AppendExpiry(Command& c, std::chrono::milliseconds expiration) {
  // Callers must pass a positive duration, as Redis refuses an expiry of zero. 5000 ms gives EX 5,
  // while 1500 ms gives PX 1500 because whole seconds would lose the half second.
  if (expiration.count() % 1000 == 0) {
    c.insert(c.end(), {"EX", std::to_string(expiration.count() / 1000)});
  } else {
    c.insert(c.end(), {"PX", std::to_string(expiration.count())});
  }
}

// SET key value NX, with the expiration when it is positive.
Command SetNXCommand(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  Command c{"SET", key, value, "NX"};
  if (expiration.count() > 0) AppendExpiry(c, expiration);
  return c;
}

// Collects commands locally and hands them to the client in one RunPipeline call, as a transaction
// when tx_ is set. It can be filled again after Exec.
class QueuedPipeline final : public Pipeline {
 public:
  QueuedPipeline(CommandClient* client, bool tx) : client_(client), tx_(tx) {}
  std::size_t Queue(std::vector<std::string> args) override {
    commands_.push_back(std::move(args));
    // This is the position in the queue; a plain pipeline on a cluster puts the command's reply at
    // the same index.
    return commands_.size() - 1;
  }
  Result<std::vector<Reply>> Exec(const Context& ctx) override {
    // The queue is emptied before sending, so the commands of a failed Exec are not sent again by
    // the next one. The clear() matters because a moved-from vector is left in an unspecified
    // state.
    std::vector<Command> commands = std::move(commands_);
    commands_.clear();
    // RunPipeline on a cluster reads the first command of a transaction, so an empty queue must
    // not reach it.
    if (commands.empty()) return std::vector<Reply>{};
    auto replies = client_->RunPipeline(ctx, commands, tx_);
    if (!replies.ok()) return client_->Counted(replies.error());
    // Error replies are counted but stay in the result: a successful Exec can contain failed
    // commands, so callers must check each reply.
    for (const Reply& reply : *replies)
      if (reply.type == Reply::Type::kError) client_->Counted(Error(reply.str, ErrorKind::kReply));
    return replies;
  }

 private:
  CommandClient* client_;  // outlives the pipeline
  bool tx_;
  std::vector<Command> commands_;
};

}  // namespace

std::size_t Pipeline::HMSet(const std::string& key, const FieldValues& values) {
  return Queue(WithPairs("HMSET", key, values));
}
std::size_t Pipeline::HSet(const std::string& key, const FieldValues& values) {
  return Queue(WithPairs("HSET", key, values));
}
std::size_t Pipeline::Del(const std::vector<std::string>& keys) { return Queue(WithKeys("DEL", keys)); }
std::size_t Pipeline::SetNX(const std::string& key, const std::string& value,
                            std::chrono::milliseconds expiration) {
  // Uses SET with NX even without an expiration, so the reply is a status or nil, which SetNXReply
  // decodes, and not the integer that SETNX returns.
  return Queue(SetNXCommand(key, value, expiration));
}

Result<FieldValues> HGetAllReply(Reply reply) {
  if (reply.type == Reply::Type::kError) return ReplyError(reply);
  // Fields and values alternate, so the count must be even: four elements give two pairs. An empty
  // array, which Redis sends for a missing key, gives an empty result and no error.
  if (reply.type != Reply::Type::kArray || reply.elements.size() % 2 != 0) return Unexpected(reply);
  FieldValues out;
  out.reserve(reply.elements.size() / 2);
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    out.emplace_back(std::move(reply.elements[i].str), std::move(reply.elements[i + 1].str));
  }
  return out;
}

Result<bool> SetNXReply(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::kNil:
      return false;  // the key existed
    case Reply::Type::kStatus:
      return true;
    case Reply::Type::kError:
      return ReplyError(reply);
    default:
      return Unexpected(reply);
  }
}

// The single-command operations below send through here, and failures are counted at this point,
// so they pass the error on uncounted. Errors made later from the reply, such as NilError or an
// unexpected type, are not counted. Run is virtual and picks the server.
Result<Reply> CommandClient::Call(const Context& ctx, const std::vector<std::string>& command) {
  auto r = Run(ctx, command);
  if (!r.ok()) return Counted(r.error());
  if (r->type == Reply::Type::kError) return Counted(ReplyError(*r));
  return r;
}

Status CommandClient::Ping(const Context& ctx) { return AsText(Call(ctx, {"PING"})).status(); }

Result<std::int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger(Call(ctx, WithKeys("DEL", keys)));
}

Result<std::int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger(Call(ctx, WithKeys("EXISTS", keys)));
}

Result<std::string> CommandClient::Get(const Context& ctx, const std::string& key) {
  return AsText(Call(ctx, {"GET", key}));
}

Result<std::int64_t> CommandClient::HDel(const Context& ctx, const std::string& key,
                                         const std::vector<std::string>& fields) {
  Command c{"HDEL", key};
  c.insert(c.end(), fields.begin(), fields.end());
  return AsInteger(Call(ctx, c));
}

Result<std::string> CommandClient::HGet(const Context& ctx, const std::string& key,
                                        const std::string& field) {
  return AsText(Call(ctx, {"HGET", key, field}));
}

Result<FieldValues> CommandClient::HGetAll(const Context& ctx, const std::string& key) {
  auto r = Call(ctx, {"HGETALL", key});
  if (!r.ok()) return r.error();
  return HGetAllReply(std::move(*r));
}

Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const Context& ctx,
                                                                     const std::string& key,
                                                                     const std::vector<std::string>& fields) {
  Command c{"HMGET", key};
  c.insert(c.end(), fields.begin(), fields.end());
  auto r = Call(ctx, c);
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kArray) return Unexpected(*r);
  std::vector<std::optional<std::string>> out;
  for (auto& e : r->elements) {
    // Elements come in the order of `fields`; nullopt marks a missing field and stays distinct
    // from an empty value.
    out.push_back(e.type == Reply::Type::kNil ? std::nullopt : std::optional<std::string>(std::move(e.str)));
  }
  return out;
}

Result<bool> CommandClient::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return AsOK(Call(ctx, WithPairs("HMSET", key, values)));
}

Result<std::int64_t> CommandClient::HSet(const Context& ctx, const std::string& key,
                                         const FieldValues& values) {
  return AsInteger(Call(ctx, WithPairs("HSET", key, values)));
}

Result<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                   const std::string& value) {
  auto n = AsInteger(Call(ctx, {"HSETNX", key, field, value}));
  if (!n.ok()) return n.error();
  // The server answers 1 when it set the field and 0 when the field already existed.
  return *n == 1;
}

Result<std::string> CommandClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                                       std::chrono::milliseconds expiration) {
  Command c{"SET", key, value};
  // A zero or negative duration sends a plain SET, which in Redis also removes an expiry the key
  // had.
  if (expiration.count() > 0) AppendExpiry(c, expiration);
  return AsText(Call(ctx, c));
}

Result<bool> CommandClient::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                  std::chrono::milliseconds expiration) {
  // SETNX cannot carry an expiration and answers with an integer; SET with NX sets value and
  // expiry in one step and answers with a status or nil. Hence the two ways of reading the result.
  if (expiration.count() <= 0) {
    auto n = AsInteger(Call(ctx, {"SETNX", key, value}));
    if (!n.ok()) return n.error();
    return *n == 1;
  }
  auto r = Call(ctx, SetNXCommand(key, value, expiration));
  if (!r.ok()) return r.error();
  return SetNXReply(*r);
}

std::unique_ptr<Pipeline> CommandClient::NewPipeline() {
  return std::make_unique<QueuedPipeline>(this, false);
}

std::unique_ptr<Pipeline> CommandClient::NewTxPipeline() {
  // The flag asks RunPipeline for a MULTI/EXEC transaction; on a cluster the keys must then share
  // one slot.
  return std::make_unique<QueuedPipeline>(this, true);
}

}  // namespace sms::redisdb
