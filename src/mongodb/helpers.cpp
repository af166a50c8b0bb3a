// The shared document helpers: reads through aggregation, single-document
// reads and writes, and the "id"/"_id" conversions.
#include <chrono>

#include "src/mongodb/internal/bson_json.h"
#include "src/mongodb/internal/pool.h"
#include "src/mongodb/mongodb.h"

namespace sms::mongodb {
namespace {

using internal::BsonPtr;

// A reply document the driver initialises on every call, success or not.
struct Reply {
  // The destructor frees this unconditionally, so declare a Reply only where the driver call that
  // fills it is sure to follow. An early return between the two would destroy an uninitialised
  // document.
  bson_t doc;
  ~Reply() { bson_destroy(&doc); }
};

// One operation's driver client and collection, released in reverse order.
// The wait for a pooled client ends with the context.
class Session {
 public:
  // Dereferences coll.client, so CheckUsable must have passed first. pool_ is declared before
  // lease_ and is therefore ready when the lease is taken from it.
  Session(const Context& ctx, const Collection& coll)
      : ctx_(ctx), pool_(coll.client->pool()), lease_(pool_.pool.get(), ctx) {
    if (lease_.get() != nullptr)
      collection_.reset(mongoc_client_get_collection(lease_.get(), coll.database.c_str(), coll.name.c_str()));
  }

  // The context's error when it ended before a client was free.
  Status Ready() const { return lease_.get() != nullptr ? OkStatus() : ctx_.Err(); }
  // Null until a client was leased; callers check Ready() before they use it.
  mongoc_collection_t* collection() const { return collection_.get(); }
  Error Fail(const bson_error_t& error) const { return pool_.FromBson(error); }

 private:
  // Held by reference, like the pool: the context and the collection's client must outlive the
  // session.
  const Context& ctx_;
  const internal::Pool& pool_;
  internal::ClientLease lease_;  // must outlive collection_
  internal::CollectionPtr collection_;
};

// Every operation that reaches the driver runs this before it builds a Session. An ended context
// is reported first, even when the client is disconnected too.
Status CheckUsable(const Context& ctx, const Collection& coll) {
  if (ctx.Done()) return ctx.Err();
  if (coll.client == nullptr || !coll.client->pool().pool) {
    return Error("mongo: client is disconnected", ErrorKind::kClosed);
  }
  return OkStatus();
}

// Read options: the time the context has left, as the server's own limit.
json::Value ReadOptions(const Context& ctx) {
  json::Value opts = json::Value::object();
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    // The server takes a maxTimeMS of 0 as "no limit". With 0.4 ms left the cast gives 0, which
    // would lift the limit just as time runs out, so 1 is the least value sent.
    opts["maxTimeMS"] = ms > 0 ? ms : 1;
  }
  return opts;
}

// Converts each document at once, because the driver's `doc` pointer holds only until the next
// call on the cursor. The size test comes before the fetch, so the cursor is not advanced again
// once max_docs is reached. The count includes whatever `out` already held, which is why callers
// pass an empty vector.
Status ReadCursor(const Session& session, mongoc_cursor_t* cursor, std::vector<json::Value>& out,
                  std::size_t max_docs = SIZE_MAX) {
  const bson_t* doc = nullptr;
  while (out.size() < max_docs && mongoc_cursor_next(cursor, &doc)) {
    Result<json::Value> read = internal::FromBson(doc);
    if (!read.ok()) return read.error();
    out.push_back(std::move(*read));
  }
  // mongoc_cursor_next returns false both at the end and on failure; only this query tells a
  // complete result from a broken one. On an error `out` may hold the documents read so far.
  bson_error_t error{};
  if (mongoc_cursor_error(cursor, &error)) return session.Fail(error);
  return OkStatus();
}

// A BSON root is always a document, so the list of stages travels under the key "pipeline", a form
// the driver's aggregate call accepts.
Result<BsonPtr> PipelineCommand(const json::Value& pipeline) {
  if (!pipeline.is_array()) return Error("a pipeline must be a list of stages", ErrorKind::kInvalid);
  return internal::ToBson(json::Value{{"pipeline", pipeline}});
}

// The id goes out as a BSON string. An object identifier would need the {"$oid": ...} shape that
// ToBson recognises.
json::Value IDFilter(const std::string& id) { return json::Value{{"_id", id}}; }

// Missing counts read as 0, and a reply that cannot be converted gives a result of zeros rather
// than an error, since the write itself has already succeeded. UpsertedID is set only when the
// reply carries one.
UpdateResult ReadUpdateReply(const bson_t* reply) {
  Result<json::Value> read = internal::FromBson(reply);  // the server's own reply: shallow
  json::Value r = read.ok() ? std::move(*read) : json::Value::object();
  UpdateResult out;
  out.MatchedCount = r.value("matchedCount", std::int64_t{0});
  out.ModifiedCount = r.value("modifiedCount", std::int64_t{0});
  out.UpsertedCount = r.value("upsertedCount", std::int64_t{0});
  if (r.contains("upsertedId")) out.UpsertedID = r["upsertedId"];
  return out;
}

enum class UpdateKind { kOne, kMany, kReplace };

// The common path of every update and replace. All three documents are encoded before the Session
// is made, so bad input fails without waiting for a pooled client or holding one. The kind then
// picks the driver call; the arguments are the same for all three.
Result<UpdateResult> RunUpdate(const Context& ctx, const Collection& coll, UpdateKind kind,
                               const json::Value& filter, const json::Value& update,
                               const json::Value& options) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st.error();
  auto selector = internal::ToBson(filter);
  if (!selector.ok()) return selector.error();
  auto change = internal::ToBson(update);
  if (!change.ok()) return change.error();
  // ToBson accepts only objects, so the nullptr that the short forms pass as "no options" becomes
  // an empty object here.
  auto opts = internal::ToBson(options.is_null() ? json::Value::object() : options);
  if (!opts.ok()) return opts.error();
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  Reply reply;
  bson_error_t error{};
  bool ok = false;
  switch (kind) {
    case UpdateKind::kOne:
      ok = mongoc_collection_update_one(session.collection(), selector->get(), change->get(), opts->get(),
                                        &reply.doc, &error);
      break;
    case UpdateKind::kMany:
      ok = mongoc_collection_update_many(session.collection(), selector->get(), change->get(), opts->get(),
                                         &reply.doc, &error);
      break;
    case UpdateKind::kReplace:
      ok = mongoc_collection_replace_one(session.collection(), selector->get(), change->get(), opts->get(),
                                         &reply.doc, &error);
      break;
  }
  if (!ok) return session.Fail(error);
  return ReadUpdateReply(&reply.doc);
}

// Follows the same order as RunUpdate: check, encode, lease, run. With `many` false at most one
// matching document goes. An unreadable reply after a successful delete counts as 0.
Result<DeleteResult> RunDelete(const Context& ctx, const Collection& coll, const json::Value& filter,
                               bool many) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st.error();
  auto selector = internal::ToBson(filter);
  if (!selector.ok()) return selector.error();
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  Reply reply;
  bson_error_t error{};
  bool ok =
      many ? mongoc_collection_delete_many(session.collection(), selector->get(), nullptr, &reply.doc, &error)
           : mongoc_collection_delete_one(session.collection(), selector->get(), nullptr, &reply.doc, &error);
  if (!ok) return session.Fail(error);
  Result<json::Value> read = internal::FromBson(&reply.doc);  // the server's own reply: shallow
  return DeleteResult{read.ok() ? read->value("deletedCount", std::int64_t{0}) : 0};
}

// Gives a document without "_id" a new object identifier, as the driver
// would, so that the caller learns it.
json::Value EnsureID(json::Value& doc) {
  if (!doc.contains("_id")) {
    std::string hex = NewObjectIDHex();
    // The {"$oid": ...} shape makes ToBson write a real object identifier, while the caller gets
    // the bare hex text. An "_id" that was already there is returned as it stands, whatever its
    // type.
    doc["_id"] = json::Value{{"$oid", hex}};
    return hex;
  }
  return doc["_id"];
}

}  // namespace

std::string NewObjectIDHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // 24 hexadecimal digits and the closing NUL that bson_oid_to_string writes.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

// The base of the pipeline reads: FindPipeline and FindCount both go through it. Documents keep
// their "_id" key. They are gathered in a local vector, so `result` is replaced only when the
// whole cursor was read and stays as it was on any error.
Status AggregateRaw(const Context& ctx, const Collection& coll, const json::Value& pipeline,
                    bool allow_disk_use, std::vector<json::Value>& result) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st;
  auto command = PipelineCommand(pipeline);
  if (!command.ok()) return command.error();
  json::Value options = ReadOptions(ctx);
  if (allow_disk_use) options["allowDiskUse"] = true;
  auto opts = internal::ToBson(options);
  if (!opts.ok()) return opts.error();
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  internal::CursorPtr cursor(mongoc_collection_aggregate(session.collection(), MONGOC_QUERY_NONE,
                                                         command->get(), opts->get(), nullptr));
  std::vector<json::Value> docs;
  Status st = ReadCursor(session, cursor.get(), docs);
  if (!st.ok()) return st;
  result = std::move(docs);
  return OkStatus();
}

// Lets the server spill large stages to disk, then renames "_id" to "id" in every document before
// handing them over. `result` is left alone on failure.
Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<json::Value>& result,
                    const json::Value& pipeline) {
  std::vector<json::Value> docs;
  Status st = AggregateRaw(ctx, coll, pipeline, true, docs);
  if (!st.ok()) return st;
  for (auto& doc : docs) ConvertKeyUnderlineID(doc);
  result = std::move(docs);
  return OkStatus();
}

Status FindByID(const Context& ctx, const Collection& coll, json::Value& result, const std::string& id) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st;
  auto filter = internal::ToBson(IDFilter(id));
  json::Value options = ReadOptions(ctx);
  // The server sends one document at most, and the limit of 1 passed to ReadCursor stops the loop
  // without a second fetch.
  options["limit"] = 1;
  auto opts = internal::ToBson(options);
  if (!filter.ok() || !opts.ok()) return Error("mongo: cannot encode the filter", ErrorKind::kInvalid);
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  internal::CursorPtr cursor(
      mongoc_collection_find_with_opts(session.collection(), filter->get(), opts->get(), nullptr));
  std::vector<json::Value> docs;
  Status st = ReadCursor(session, cursor.get(), docs, 1);
  if (!st.ok()) return st;
  // A missing document is an error of kind kNotFound here, not an empty result; `result` is not
  // touched.
  if (docs.empty()) return Error(kNoDocumentsText, ErrorKind::kNotFound);
  result = std::move(ConvertKeyUnderlineID(docs.front()));
  return OkStatus();
}

// Appends a $count stage to a copy of the pipeline, so the server counts and sends back one small
// document. For 42 matches that is {"count": 42}.
Result<std::int64_t> FindCount(const Context& ctx, const Collection& coll, const json::Value& pipeline) {
  // Tested here as well as in PipelineCommand, because push_back on a value that is not a list
  // would throw first.
  if (!pipeline.is_array()) return Error("a pipeline must be a list of stages", ErrorKind::kInvalid);
  json::Value counted = pipeline;
  counted.push_back({{"$count", "count"}});
  std::vector<json::Value> docs;
  Status st = AggregateRaw(ctx, coll, counted, false, docs);
  if (!st.ok()) return st.error();
  for (const auto& doc : docs) {
    auto it = doc.find("count");
    if (it == doc.end()) continue;
    if (!it->is_number()) return Error("mongo: \"count\" is not a number", ErrorKind::kReply);
    return it->get<std::int64_t>();
  }
  // $count emits no document at all when nothing reaches it, so an empty reply means zero.
  return std::int64_t{0};
}

// Takes the item by value because it is changed before writing: a top-level "id" becomes "_id",
// and a missing one is filled in. The id returned is the one EnsureID gave, so no reply from the
// server is needed to learn it.
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, json::Value item) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st.error();
  // Must run before EnsureID, which would otherwise find no "_id" and generate one although the
  // caller had supplied "id".
  ConvertKeyID(item);
  if (!item.is_object()) return Error("mongo: a document must be an object", ErrorKind::kInvalid);
  json::Value id = EnsureID(item);
  auto doc = internal::ToBson(item);
  if (!doc.ok()) return doc.error();
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  bson_error_t error{};
  if (!mongoc_collection_insert_one(session.collection(), doc->get(), nullptr, nullptr, &error)) {
    return session.Fail(error);
  }
  return InsertOneResult{std::move(id)};
}

// Unlike SaveOne it does not rename "id" to "_id"; documents go in under the keys they have. One
// bad document refuses the whole batch before anything is sent. The ids returned follow the order
// of `docs`.
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll,
                                    const std::vector<json::Value>& docs) {
  if (Status st = CheckUsable(ctx, coll); !st.ok()) return st.error();
  if (docs.empty()) return Error("must provide at least one element in input slice", ErrorKind::kInvalid);
  InsertManyResult out;
  std::vector<BsonPtr> owned;
  std::vector<const bson_t*> raw;
  // Copied on purpose: EnsureID may add an "_id", and the caller's documents must not change.
  for (json::Value doc : docs) {
    if (!doc.is_object()) return Error("mongo: a document must be an object", ErrorKind::kInvalid);
    out.InsertedIDs.push_back(EnsureID(doc));
    auto b = internal::ToBson(doc);
    if (!b.ok()) return b.error();
    // The driver wants an array of plain pointers, while `owned` keeps the documents alive until
    // the insert is done. Moving the owner leaves the document at the same address, so the pointer
    // taken here stays good.
    raw.push_back(b->get());
    owned.push_back(std::move(*b));
  }
  Session session(ctx, coll);
  if (Status ready = session.Ready(); !ready.ok()) return ready.error();
  bson_error_t error{};
  if (!mongoc_collection_insert_many(session.collection(), raw.data(), raw.size(), nullptr, nullptr,
                                     &error)) {
    return session.Fail(error);
  }
  return out;
}

// Wraps the item in $set, so only the fields it names change and the others stay as stored. An id
// that matches nothing is no error: MatchedCount is 0.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const json::Value& item) {
  return RunUpdate(ctx, coll, UpdateKind::kOne, IDFilter(id), json::Value{{"$set", item}}, nullptr);
}

// The empty filter matches every document in the collection.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const json::Value& item) {
  return RunUpdate(ctx, coll, UpdateKind::kMany, json::Value::object(), json::Value{{"$set", item}}, nullptr);
}

// The update goes through as given, without the $set wrapping of UpdateByID and UpdateAll, so the
// caller supplies the operators. Null options mean none.
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const json::Value& filter,
                                const json::Value& update, const json::Value& options) {
  return RunUpdate(ctx, coll, UpdateKind::kMany, filter, update, options);
}

// The replacement is the whole new document: stored fields it leaves out are lost, apart from
// "_id".
Result<UpdateResult> ReplaceOne(const Context& ctx, const Collection& coll, const json::Value& filter,
                                const json::Value& replacement) {
  return RunUpdate(ctx, coll, UpdateKind::kReplace, filter, replacement, nullptr);
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id) {
  return RunDelete(ctx, coll, IDFilter(id), false);
}

// An empty object as filter deletes every document in the collection.
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const json::Value& filter) {
  return RunDelete(ctx, coll, filter, true);
}

// Works in place through lists and maps at every depth, children first, and returns the same value
// so that calls can be chained. Scalars are left alone.
json::Value& ConvertKeyUnderlineID(json::Value& value) {
  if (value.is_array()) {
    for (auto& element : value) ConvertKeyUnderlineID(element);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) ConvertKeyUnderlineID(item);
    auto it = value.find("_id");
    if (it != value.end()) {
      // The value is moved out before the erase, which invalidates the iterator. The rename waits
      // until the loop over the members has ended, as adding or removing keys would disturb it. An
      // existing "id" is overwritten: {"_id": 1, "id": 2} becomes {"id": 1}.
      json::Value moved = std::move(*it);
      value.erase(it);
      value["id"] = std::move(moved);
    }
  }
  return value;
}

json::Value& ConvertKeyID(json::Value& value) {
  if (value.is_array()) {
    for (auto& element : value) ConvertKeyUnderlineID(element);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) ConvertKeyUnderlineID(item);
    auto it = value.find("id");
    if (it != value.end()) {
      // Same steps as in ConvertKeyUnderlineID, in the other direction: an "_id" already in this
      // map is overwritten by the value of "id".
      json::Value moved = std::move(*it);
      value.erase(it);
      value["_id"] = std::move(moved);
    }
  }
  return value;
}

}  // namespace sms::mongodb
