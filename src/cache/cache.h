// The platform record cache: a project's small configuration tables read from
// the shared Redis cache, loaded from the project's MongoDB database on a miss
// and written back for every platform service.
//
// Redis keys (hashes): "{project}/{table}" maps a record's id to its JSON
// text; "{project}/{table}/lock" maps the id to 0, a marker that the record
// has been written. Neither expires, and the cache never removes what another
// reader wrote: keeping the data current is the business of whoever changes
// a record. A marker found without its record gets the Unix time in
// milliseconds at which a reader first saw it so; one older than a minute
// counts as absent, so that a write that failed without taking its marker
// back (a crash, an unreachable server) heals.
//
// The cache holds nothing in memory. Thread safety: every function may run on
// any number of threads at once; concurrent misses are arbitrated by the
// marker's set-if-absent in Redis, so only the first loader writes a record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/metrics/metrics.h"
#include "src/redisdb/redisdb.h"

namespace sms::cache {

// The cache's figures: reads answered from Redis (hit) or not (miss), and
// loads from the document store by outcome. Every child is made at
// registration, so counting takes no lock; the handles keep the registry alive.
struct CacheMetrics {
  std::optional<metrics::Counter> hits;
  std::optional<metrics::Counter> misses;
  std::optional<metrics::Counter> loads_ok;
  std::optional<metrics::Counter> loads_failed;
  std::shared_ptr<const metrics::Registry> registry;

  // sms_cache_requests_total{result="hit|miss"}, sms_cache_loads_total{outcome="ok|error"}.
  static Result<std::shared_ptr<const CacheMetrics>> Register(std::shared_ptr<metrics::Registry> registry);
};

// Every document of a database's collection in API form ("_id" presented as
// "id"), in the order the store gives them: an aggregation without stages.
// The object graph binds it to the MongoDB client (see mongo_source.h); its
// error is returned unchanged. A source may carry the figures that the
// cache's reads through it count into.
//
// Copyable; immutable once made, so one source may serve every thread.
class DocumentSource {
 public:
  using Load = std::function<Status(const Context& ctx, const std::string& database,
                                    const std::string& collection, std::vector<json::Value>& documents)>;

  DocumentSource() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, DocumentSource> && std::is_constructible_v<Load, F>)
      DocumentSource(F load)
      : load_(std::move(load)) {}  // NOLINT: a loader is a source

  Status operator()(const Context& ctx, const std::string& database, const std::string& collection,
                    std::vector<json::Value>& documents) const {
    return load_(ctx, database, collection, documents);
  }
  explicit operator bool() const { return static_cast<bool>(load_); }

  // The same source, with the reads through it counted into `metrics`.
  DocumentSource CountingInto(std::shared_ptr<const CacheMetrics> metrics) const {
    DocumentSource counting = *this;
    counting.metrics_ = std::move(metrics);
    return counting;
  }
  const CacheMetrics* metrics() const { return metrics_.get(); }

 private:
  Load load_;
  std::shared_ptr<const CacheMetrics> metrics_;
};

// The table's record as JSON object text. On a hit, the values of all fields
// of the data hash merged into one object (later members overwrite earlier
// ones); on a miss, the first document of the collection (or {} when it is
// empty), after every document with a text "id" was written with Set.
Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& redis,
                                    const DocumentSource& documents, const std::string& project,
                                    const std::string& table);

// The Redis key of a table's data hash: "{project}/{table}".
std::string DataKey(const std::string& project, const std::string& table);

// One read of a table's record, before it is written as text or read into a
// record type: the fields of the data hash merged into one object on a hit,
// the loaded record's JSON text on a miss.
struct RecordRead {
  std::variant<json::Value, std::string> record;

  // The record as a value; the text of a miss is parsed.
  Result<json::Value> TakeValue() &&;
};

// The record from a read of the data hash that the caller made, for one that
// sent its HGETALL together with other commands: `fields` is that read's
// outcome (a failure is returned as GetByDBAllToOne returns it; no fields is
// a miss, loaded as GetByDBAllToOne loads it). The hit's object is not
// written as text: a caller that reads it into a record type decodes it.
Result<RecordRead> ReadRecord(const Context& ctx, redisdb::Client& redis, const DocumentSource& documents,
                              const std::string& project, const std::string& table,
                              Result<redisdb::FieldValues> fields);

// GetAllToOne with the data hash already read (see ReadRecord).
template <class T>
Status GetAllToOneFromRead(const Context& ctx, redisdb::Client& redis, const DocumentSource& documents,
                           const std::string& project, const std::string& table,
                           Result<redisdb::FieldValues> fields, T& dst) {
  auto read = ReadRecord(ctx, redis, documents, project, table, std::move(fields));
  if (!read.ok()) return read.error();
  auto value = std::move(*read).TakeValue();
  if (!value.ok()) return value.error();
  return json::DecodeValue(*value, dst);
}

// Fills `dst` with the table's record, read with the shared JSON reader:
// members `dst` lacks are ignored, members the text lacks keep their value.
template <class T>
Status GetAllToOne(const Context& ctx, redisdb::Client& redis, const DocumentSource& documents,
                   const std::string& project, const std::string& table, T& dst) {
  return GetAllToOneFromRead(ctx, redis, documents, project, table,
                             redis.HGetAll(ctx, DataKey(project, table)), dst);
}

// Writes one record into the data hash under its marker: the marker is set if
// absent (or stale, see above), and only a reader that set it writes the
// record. A failed write takes the marker back under a short deadline of its
// own, whatever the state of `ctx`.
// "序列化数据错误, {}", "增加缓存锁错误, {}", "更新缓存数据错误, {}",
// "保存数据未成功", "提交更新缓存数据事务错误, {}".
Status Set(const Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& table,
           const std::string& id, const json::Value& record);

}  // namespace sms::cache
