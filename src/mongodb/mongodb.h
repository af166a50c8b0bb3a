// The MongoDB connection of the service and the shared document helpers.
//
// Documents are json::Value objects. Reading helpers hand documents out in
// API form (the identifier under "id", at every depth); the single-document
// insert stores the top-level identifier as "_id". Identifiers are always
// compared as strings, never as object identifiers.
//
// Values read from the store become JSON values as follows (see internal/bson_json.h):
// documents, arrays, strings, booleans and null as themselves; int32 and
// int64 as integers; doubles as floating-point numbers; an object identifier
// as its 24-character hexadecimal text; a date as an RFC 3339 text in the
// local zone (fraction only when not zero). When writing, the extended forms
// {"$oid": "<24 hex>"} and {"$date": "<RFC 3339>" | <milliseconds>} produce an
// object identifier and a date.
//
// Object keys of json::Value are kept in ascending order, so a multi-key
// document (a sort with several keys, say) reaches the server in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/config/sections.h"
#include "src/metrics/metrics.h"

namespace sms::mongodb {

namespace internal {
struct Pool;  // the mongoc client pool and its URI
}

// The process's MongoDB client: a pool of driver clients.
//
// Thread safety: one Client is shared by all job threads. Every operation
// leases a driver client from the pool for its own duration and gives it back
// afterwards; the pool itself is safe for concurrent use. Close() must not
// run while operations are in flight (the object graph closes it last).
class Client {
 public:
  explicit Client(std::unique_ptr<internal::Pool> pool);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the primary (or the server the read preference selects) for "ping".
  Status Ping(const Context& ctx) const;
  // Closes every pooled connection. Idempotent.
  Status Close();

  internal::Pool& pool() const { return *pool_; }

  // Counts every error the driver reports from now on, by its kind. Set
  // before the client is shared with other threads.
  void CountErrorsInto(std::shared_ptr<const metrics::ErrorKindCounters> errors);

 private:
  std::unique_ptr<internal::Pool> pool_;
};

// A collection of one database, as chosen by the caller. The client must
// outlive the handle. Copyable and cheap.
struct Collection {
  const Client* client = nullptr;
  std::string database;
  std::string name;
};
inline Collection CollectionOf(const Client& client, std::string database, std::string name) {
  return Collection{&client, std::move(database), std::move(name)};
}

// NewMongoDB opens the pool for the "Mongo" section: the URI `Addr` with the
// pool size, heartbeat interval and idle time always set over what the URI
// says, then pings. Returns the client (null on failure), the clean-up
// function (set once the pool exists) and an error:
// "创建Mongo客户端错误: ..." when the URI or its options are refused,
// "Mongo客户端Ping错误: ..." when no server answers. The URI's user and
// password never appear in the error text.
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  Status status;
};
Opened NewMongoDB(const config::Mongo& settings);

// Outcomes of the writing helpers.
struct InsertOneResult {
  json::Value InsertedID;
};
struct InsertManyResult {
  std::vector<json::Value> InsertedIDs;
};
struct UpdateResult {
  std::int64_t MatchedCount = 0;
  std::int64_t ModifiedCount = 0;
  std::int64_t UpsertedCount = 0;
  json::Value UpsertedID;  // null unless a document was upserted
};
struct DeleteResult {
  std::int64_t DeletedCount = 0;
};

// The error FindByID gives when nothing matches (kind kNotFound).
inline constexpr const char* kNoDocumentsText = "mongo: no documents in result";

// --- Document helpers -------------------------------------------------------
// Every helper takes the caller's context and collection first. Store errors
// are returned with their text unchanged. A context that is already done
// fails before anything is sent; reads carry the time left as maxTimeMS.

// Aggregates `pipeline` (a JSON array of stages) with allowDiskUse and returns
// every document with ConvertKeyUnderlineID applied.
Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<json::Value>& result,
                    const json::Value& pipeline);
// The same into typed records: documents are read in stored form (no "id"
// conversion) and decoded with the record's own field mapping.
template <class T>
Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<T>& result,
                    const json::Value& pipeline);
// Aggregates without any conversion (stored form).
Status AggregateRaw(const Context& ctx, const Collection& coll, const json::Value& pipeline,
                    bool allow_disk_use, std::vector<json::Value>& result);

// Finds {"_id": id}; fails with kNoDocumentsText when nothing matches.
Status FindByID(const Context& ctx, const Collection& coll, json::Value& result, const std::string& id);
// Appends {"$count": "count"} and returns the first document's "count", or 0.
Result<std::int64_t> FindCount(const Context& ctx, const Collection& coll, const json::Value& pipeline);
// Inserts ConvertKeyID(item).
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, json::Value item);
// {"_id": id} with {"$set": item}; the item is not converted.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const json::Value& item);
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id);
// Deletes every document matching `filter`, used unchanged.
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const json::Value& filter);
// Empty filter with {"$set": item}.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const json::Value& item);

// Plain collection operations used by the record store.
Result<UpdateResult> ReplaceOne(const Context& ctx, const Collection& coll, const json::Value& filter,
                                const json::Value& replacement);
// `update` must carry its own operators; `options` is a document of update
// options such as {"upsert": true} (null for none).
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const json::Value& filter,
                                const json::Value& update, const json::Value& options = nullptr);
// Inserts the documents unchanged.
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll,
                                    const std::vector<json::Value>& docs);

// The 24-character hexadecimal text of a new object identifier.
std::string NewObjectIDHex();

// Renames "_id" to "id" at every depth, in place; returns `value`.
json::Value& ConvertKeyUnderlineID(json::Value& value);
// Renames a document's top-level "id" to "_id" and converts everything below
// with ConvertKeyUnderlineID; list elements are converted with
// ConvertKeyUnderlineID. In place; returns `value`.
json::Value& ConvertKeyID(json::Value& value);

// --- Query translation -------------------------------------------------------

// The pipeline a query object translates to, before it runs.
struct BuiltQuery {
  json::Value pipeline = json::Value::array();
  // Count the documents of the first `count_stages` stages (set for
  // "withCount" or "withoutBody").
  std::optional<std::size_t> count_stages;
  // "withoutBody": return the count only, run nothing else.
  bool without_body = false;
};

// Translate a plain query (`FindFilterOld`) or a paged query whose joins run
// after paging (`FindFilterLimitOld`). The query object is changed while it is
// translated; the caller must not reuse it.
Result<BuiltQuery> BuildFilterOld(json::Value& query);
Result<BuiltQuery> BuildFilterLimitOld(json::Value& query);

// Translate and run: documents into `result` (API form), and the count when
// "withCount" or "withoutBody" asked for it (0 otherwise).
Result<std::int64_t> FindFilterOld(const Context& ctx, const Collection& coll,
                                   std::vector<json::Value>& result, json::Value& query);
Result<std::int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll,
                                        std::vector<json::Value>& result, json::Value& query);

// Cleans filter values: a document holding a "$in" that is null or an empty
// list becomes the marker text kDropMarker; entries that became the marker or
// an empty list under a "$" key are removed; "id"/"xxxId" keys are renamed.
inline constexpr const char* kDropMarker = "dropBadValueEmptyArray";
json::Value RemoveEmptyOrNilArray(json::Value value);

// ---------------------------------------------------------------------------

template <class T>
Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<T>& result,
                    const json::Value& pipeline) {
  std::vector<json::Value> docs;
  Status st = AggregateRaw(ctx, coll, pipeline, true, docs);
  if (!st.ok()) return st;
  std::vector<T> records(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    st = json::DecodeValue(docs[i], records[i]);
    if (!st.ok()) return st;
  }
  result = std::move(records);
  return OkStatus();
}

}  // namespace sms::mongodb
