#include "src/cache/cache.h"

#include <charconv>
#include <chrono>

namespace sms::cache {

std::string DataKey(const std::string& project, const std::string& table) { return project + "/" + table; }

namespace {

using namespace std::chrono_literals;

constexpr auto kReleaseTimeout = 2s;       // the marker's release after a failed write
constexpr auto kStaleMarkerAge = 60000ms;  // a marker without its record this long counts as absent

std::string LockKey(const std::string& project, const std::string& table) {
  return project + "/" + table + "/lock";
}

// Every field's value, a JSON object, merged into one object: later members
// overwrite earlier ones, a null field adds nothing. Nothing is copied: the
// members a later field lacks are moved into it node by node, and it becomes
// the merge (a record of one field is its parsed object as it stands).
Result<json::Value> MergeRecords(const redisdb::FieldValues& fields) {
  json::Value merged = json::Value::object();
  for (const auto& [id, text] : fields) {
    auto value = json::ParseObject(text);
    if (!value.ok()) return value.error();
    value->get_ref<json::Value::object_t&>().merge(merged.get_ref<json::Value::object_t&>());
    merged = std::move(*value);
  }
  return merged;
}

Result<std::string> LoadAndCache(const Context& ctx, redisdb::Client& redis, const DocumentSource& source,
                                 const std::string& project, const std::string& table) {
  std::vector<json::Value> documents;
  if (Status st = source(ctx, project, table, documents); !st.ok()) return st.error();
  auto result = documents.empty() ? Result<std::string>(std::string("{}")) : json::Marshal(documents.front());
  if (!result.ok()) return result.error();
  for (const auto& document : documents) {
    auto id = document.is_object() ? document.find("id") : document.end();
    if (!document.is_object() || id == document.end() || !id->is_string()) continue;  // not cacheable
    if (Status st = Set(ctx, redis, project, table, id->get<std::string>(), document); !st.ok()) {
      return Error("更新缓存数据错误, " + st.message(), st.error().kind());
    }
  }
  return result;
}

// Takes the marker back after a failed write, so that a later reader writes
// the record instead of trusting a marker that covers nothing. The caller's
// context may be the reason the write failed (its deadline passed, the job
// was cancelled), so the release keeps a short deadline of its own. Best
// effort: when Redis is unreachable this fails too and the write's error is
// reported; the marker then heals by age (see MarkerStale).
void ReleaseMarker(redisdb::Client& redis, const std::string& lock_key, const std::string& id) {
  (void)redis.HDel(Context::Background().WithTimeout(kReleaseTimeout), lock_key, {id});
}

std::int64_t UnixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A marker that is set but whose record is missing: either a write in flight
// or one that failed and was never taken back (a crash between the two
// commands, an unreachable server). Its age counts from the first reader that
// saw it so, which stamps the time into it ("0" and other values carry no
// time); once older than kStaleMarkerAge it counts as absent and this reader
// takes it over. Returns whether to write the record.
Result<bool> MarkerStale(const Context& ctx, redisdb::Client& redis, const std::string& data_key,
                         const std::string& lock_key, const std::string& id) {
  auto written = redis.HMGet(ctx, data_key, {id});
  if (!written.ok()) return written.error();
  if (!written->empty() && written->front().has_value()) return false;  // the record is there
  auto stamp = redis.HGet(ctx, lock_key, id);
  if (!stamp.ok() && !redisdb::IsNil(stamp.error())) return stamp.error();
  const std::int64_t now = UnixMillisNow();
  std::int64_t since = 0;
  bool stamped = false;
  if (stamp.ok()) {
    auto [end, ec] = std::from_chars(stamp->data(), stamp->data() + stamp->size(), since);
    stamped = ec == std::errc() && end == stamp->data() + stamp->size() && since > 0;
  }
  const bool stale = stamped && now - since >= kStaleMarkerAge.count();
  if (stamped && !stale) return false;  // a write may still be in flight
  // Start the clock (or restart it for this reader's own write).
  auto set = redis.HSet(ctx, lock_key, {{id, std::to_string(now)}});
  if (!set.ok()) return set.error();
  return stale || !stamp.ok();
}

}  // namespace

Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& redis,
                                    const DocumentSource& documents, const std::string& project,
                                    const std::string& table) {
  auto read = ReadRecord(ctx, redis, documents, project, table, redis.HGetAll(ctx, DataKey(project, table)));
  if (!read.ok()) return read.error();
  if (auto* text = std::get_if<std::string>(&read->record)) return std::move(*text);
  return json::Marshal(std::get<json::Value>(read->record));
}

Result<RecordRead> ReadRecord(const Context& ctx, redisdb::Client& redis, const DocumentSource& documents,
                              const std::string& project, const std::string& table,
                              Result<redisdb::FieldValues> fields) {
  const CacheMetrics* metrics = documents.metrics();
  if (!fields.ok() && !redisdb::IsNil(fields.error())) return fields.error();
  if (!fields.ok() || fields->empty()) {
    if (metrics) metrics->misses->Inc();
    auto loaded = LoadAndCache(ctx, redis, documents, project, table);
    if (metrics) (loaded.ok() ? metrics->loads_ok : metrics->loads_failed)->Inc();
    if (!loaded.ok()) return loaded.error();
    return RecordRead{std::move(*loaded)};
  }
  if (metrics) metrics->hits->Inc();
  auto merged = MergeRecords(*fields);
  if (!merged.ok()) return merged.error();
  return RecordRead{std::move(*merged)};
}

Result<json::Value> RecordRead::TakeValue() && {
  if (auto* merged = std::get_if<json::Value>(&record)) return std::move(*merged);
  return json::Parse(std::get<std::string>(record));
}

Result<std::shared_ptr<const CacheMetrics>> CacheMetrics::Register(
    std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<CacheMetrics>();
  auto requests = registry->AddCounter(
      "sms_cache_requests_total", "Record cache reads: answered from Redis (hit) or not (miss).", {"result"});
  if (!requests.ok()) return requests.error();
  auto loads = registry->AddCounter("sms_cache_loads_total",
                                    "Records loaded into the cache from MongoDB, by outcome.", {"outcome"});
  if (!loads.ok()) return loads.error();
  const std::pair<const metrics::CounterFamily*, std::pair<const char*, std::optional<metrics::Counter>*>>
      children[] = {{&*requests, {"hit", &m->hits}},
                    {&*requests, {"miss", &m->misses}},
                    {&*loads, {"ok", &m->loads_ok}},
                    {&*loads, {"error", &m->loads_failed}}};
  for (const auto& [family, child] : children) {
    auto counter = family->WithLabels({child.first});
    if (!counter.ok()) return counter.error();
    *child.second = *counter;
  }
  m->registry = std::move(registry);
  return std::shared_ptr<const CacheMetrics>(std::move(m));
}

// The marker and the record are two keys that a cluster may place on
// different nodes, and a MULTI block must keep to one slot; besides, whether
// to write depends on the marker's reply, which a queued block only gives at
// EXEC. So the marker's set-if-absent runs on its own first, and only the
// reader that set it sends the record's write, in a block of its own (one key,
// so valid on a cluster too).
Status Set(const Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& table,
           const std::string& id, const json::Value& record) {
  auto text = json::Marshal(record);
  if (!text.ok()) return Error("序列化数据错误, " + text.error().message(), text.error().kind());

  const std::string lock_key = LockKey(project, table);
  auto marked = redis.HSetNX(ctx, lock_key, id, "0");
  if (!marked.ok()) return Error("增加缓存锁错误, " + marked.error().message(), marked.error().kind());
  if (!*marked) {  // another reader wrote (or is writing) the record, unless its marker is stale
    auto take_over = MarkerStale(ctx, redis, DataKey(project, table), lock_key, id);
    if (!take_over.ok())
      return Error("增加缓存锁错误, " + take_over.error().message(), take_over.error().kind());
    if (!*take_over) return OkStatus();
  }

  auto tx = redis.NewTxPipeline();
  tx->HMSet(DataKey(project, table), {{id, *text}});
  auto replies = tx->Exec(ctx);
  if (!replies.ok()) {
    ReleaseMarker(redis, lock_key, id);
    return Error("提交更新缓存数据事务错误, " + replies.error().message(), replies.error().kind());
  }
  const redisdb::Reply& write = replies->front();
  if (write.type == redisdb::Reply::Type::kError) {
    ReleaseMarker(redis, lock_key, id);
    return Error("更新缓存数据错误, " + write.str, ErrorKind::kReply);
  }
  if (write.type != redisdb::Reply::Type::kStatus || write.str != "OK") {
    ReleaseMarker(redis, lock_key, id);
    return Error("保存数据未成功");
  }
  return OkStatus();
}

}  // namespace sms::cache
