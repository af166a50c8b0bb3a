/*
 * Carries out the SMS store's reads and writes as thin calls into the mongodb layer, each on a
 * collection resolved from a database and a table name. The methods without a table name hand over
 * to their "Any" form with "report", so both share one code path, and DeleteMany names that table
 * itself. Reads fill a local result and return it only on success, while writes are reduced to a
 * bare Status. The two checks, CheckID and CheckName, go back through Sms::Query to look for a
 * record that already holds the value. No call keeps state between operations.
 */
#include "src/sms_node/store.h"

#include <fmt/format.h>

namespace sms::sms_node {
namespace {

// Keeps only the success or error of a write. Whatever else the mongodb call returned is dropped,
// so callers of the Status methods learn nothing more about what was written.
template <class T>
Status OnlyStatus(const Result<T>& r) {
  return r.status();
}

// The text a value stands for in a message: a string as it is, anything else
// as JSON (bytes that are not UTF-8 shown as U+FFFD rather than thrown on).
std::string Text(const json::Value& v) {
  // Dumping a string would add quotes, so strings are returned directly: "r1" gives r1, the number
  // 5 gives 5, and {"a":1} gives {"a":1}.
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The first record of "report" whose `key` equals `value`. The value is
// compared with "$eq", so a document given as a name or identifier is a value
// to compare, never a query operator.
Result<std::optional<json::Value>> FindFirstBy(const Sms& sms, const Context& ctx,
                                               const std::string& database, const std::string& key,
                                               const json::Value& value) {
  // For key "name" and value "taken" this builds {"filter": {"name": {"$eq": "taken"}}}.
  json::Value query = {{"filter", {{key, {{"$eq", value}}}}}};
  auto found = sms.Query(ctx, database, std::move(query));
  if (!found.ok()) return found.error();
  // Finding nothing is a success holding an empty optional, which lets CheckTaken tell a free
  // value from a failed query.
  if (found->Items.empty()) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(found->Items.front()));
}

// The errors of a taken value: for a record still to be made (no id yet),
// and for another record than the one being saved.
struct TakenErrors {
  // Used when the id passed to CheckTaken is empty.
  std::string by_new_record;
  // Used when the record found has a different id from the one being saved.
  std::string by_other_record;
};

// The check shared by CheckID and CheckName.
Status CheckTaken(const Sms& sms, const Context& ctx, const std::string& database, const std::string& key,
                  const json::Value& value, const std::string& id, const TakenErrors& taken) {
  auto found = FindFirstBy(sms, ctx, database, key, value);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return OkStatus();
  // A new record has no id to compare, so a match is already a conflict. This comes before the
  // id's type is looked at, so a match with a numeric id is also reported as taken here.
  if (id.empty()) return Error(taken.by_new_record);
  const json::Value& record = **found;
  auto found_id = record.find("id");
  // The caller's id is text and can only be compared with a text id. A record stored under the
  // number 5 ends here instead of being treated as the same or another record.
  if (found_id == record.end() || !found_id->is_string()) return Error("查询到相关短信.id格式类型不正确");
  // Saving r1 with its own name unchanged finds r1 and passes; saving r2 with that name finds r1
  // and fails.
  if (found_id->get<std::string>() != id) return Error(taken.by_other_record);
  return OkStatus();
}

}  // namespace

// Gives the stored key for each field of a handler record. It reads "_id", not "id", so the
// records it is applied to must still have their stored keys.
void DecodeFields(json::FieldReader& r, EventHandlerMongo& h) {
  r.Field("_id", h.ID)
      .Field("handlerName", h.HandlerName)
      .Field("event", h.Event)
      .Field("settings", h.Settings);
  r.Field("type", h.Type);
}

Result<Records> Sms::Query(const Context& ctx, const std::string& database, json::Value query) const {
  return QueryAny(ctx, database, kReportTable, std::move(query));
}

Result<Records> Sms::QueryAny(const Context& ctx, const std::string& database, const std::string& table,
                              json::Value query) const {
  Records out;
  // The call fills out.Items and returns the count separately, so the two can differ: with a limit
  // of 1 and a count requested, two matches give Count 2 and one item. On an error the partly
  // filled result is discarded.
  auto count = mongodb::FindFilterOld(ctx, Table(database, table), out.Items, query);
  if (!count.ok()) return count.error();
  out.Count = *count;
  return out;
}

Result<Records> Sms::QueryLimit(const Context& ctx, const std::string& database, json::Value query) const {
  return QueryLimitAny(ctx, database, kReportTable, std::move(query));
}

Result<Records> Sms::QueryLimitAny(const Context& ctx, const std::string& database, const std::string& table,
                                   json::Value query) const {
  Records out;
  // Differs from QueryAny only in the mongodb function that runs the query; the count and the
  // items are combined in the same way.
  auto count = mongodb::FindFilterLimitOld(ctx, Table(database, table), out.Items, query);
  if (!count.ok()) return count.error();
  out.Count = *count;
  return out;
}

Result<json::Value> Sms::Get(const Context& ctx, const std::string& database, const std::string& id) const {
  return GetAny(ctx, database, kReportTable, id);
}

Result<json::Value> Sms::GetAny(const Context& ctx, const std::string& database, const std::string& table,
                                const std::string& id) const {
  json::Value record;
  // An id that matches no record comes back as an error, not as a null record.
  Status st = mongodb::FindByID(ctx, Table(database, table), record, id);
  if (!st.ok()) return st.error();
  return record;
}

Status Sms::Create(const Context& ctx, const std::string& database, json::Value doc) const {
  return CreateAny(ctx, database, kReportTable, std::move(doc));
}

Status Sms::CreateAny(const Context& ctx, const std::string& database, const std::string& table,
                      json::Value doc) const {
  // Must come before the next line, because indexing an array, string or number with a text key
  // throws in the JSON library.
  if (!doc.is_object()) return Error("document must be an object", ErrorKind::kInvalid);
  // Looks for "_id" only, so {"id": "mine"} gets a generated "_id" as well; the record is still
  // stored under "mine".
  if (!doc.contains("_id")) doc["_id"] = mongodb::NewObjectIDHex();
  return OnlyStatus(mongodb::SaveOne(ctx, Table(database, table), std::move(doc)));
}

Status Sms::Update(const Context& ctx, const std::string& database, const std::string& id,
                   const json::Value& doc) const {
  return UpdateAny(ctx, database, kReportTable, id, doc);
}

Status Sms::UpdateAny(const Context& ctx, const std::string& database, const std::string& table,
                      const std::string& id, const json::Value& doc) const {
  return OnlyStatus(mongodb::UpdateByID(ctx, Table(database, table), id, doc));
}

Status Sms::UpdateAllAny(const Context& ctx, const std::string& database, const std::string& table,
                         const json::Value& doc) const {
  // Takes no condition, so the table name alone decides which records change.
  return OnlyStatus(mongodb::UpdateAll(ctx, Table(database, table), doc));
}

Status Sms::Replace(const Context& ctx, const std::string& database, const std::string& id,
                    const json::Value& doc) const {
  return ReplaceAny(ctx, database, kReportTable, id, doc);
}

Status Sms::ReplaceAny(const Context& ctx, const std::string& database, const std::string& table,
                       const std::string& id, const json::Value& doc) const {
  // The filter uses the stored key "_id", because this call addresses the collection in its stored
  // form.
  return OnlyStatus(mongodb::ReplaceOne(ctx, Table(database, table), json::Value{{"_id", id}}, doc));
}

Status Sms::Delete(const Context& ctx, const std::string& database, const std::string& id) const {
  return DeleteAny(ctx, database, kReportTable, id);
}

Status Sms::DeleteAny(const Context& ctx, const std::string& database, const std::string& table,
                      const std::string& id) const {
  return OnlyStatus(mongodb::DeleteByID(ctx, Table(database, table), id));
}

Status Sms::DeleteMany(const Context& ctx, const std::string& database, const json::Value& condition) const {
  // As the condition is not translated, it must use stored keys such as "_id". An empty object
  // matches every record in MongoDB.
  return OnlyStatus(mongodb::DeleteMany(ctx, Table(database, kReportTable), condition));
}

Status Sms::UpdateMany(const Context& ctx, const std::string& database, const std::string& table,
                       const json::Value& condition, const json::Value& update) const {
  // The nullptr becomes a JSON null that stands for no options and lives until the call returns.
  return UpdateManyWithOption(ctx, database, table, condition, update, nullptr);
}

Status Sms::UpdateManyWithOption(const Context& ctx, const std::string& database, const std::string& table,
                                 const json::Value& condition, const json::Value& update,
                                 const json::Value& options) const {
  return OnlyStatus(mongodb::UpdateMany(ctx, Table(database, table), condition, update, options));
}

Result<Records> Sms::FindPipeline(const Context& ctx, const std::string& database,
                                  const json::Value& pipeline) const {
  return FindPipelineAny(ctx, database, kReportTable, pipeline);
}

Result<Records> Sms::FindPipelineAny(const Context& ctx, const std::string& database,
                                     const std::string& table, const json::Value& pipeline) const {
  Records out;
  Status st = mongodb::FindPipeline(ctx, Table(database, table), out.Items, pipeline);
  if (!st.ok()) return st.error();
  // Counts what the pipeline returned, not what the collection holds: a pipeline ending in a limit
  // of 10 gives at most 10.
  out.Count = static_cast<std::int64_t>(out.Items.size());
  return out;
}

Result<std::vector<EventHandlerMongo>> Sms::FindPipelineHandler(const Context& ctx,
                                                                const std::string& database,
                                                                const std::string& table,
                                                                const json::Value& pipeline) const {
  std::vector<EventHandlerMongo> handlers;
  // Reads into typed records, whose keys are mapped by DecodeFields, where FindPipelineAny returns
  // plain JSON.
  Status st = mongodb::FindPipeline(ctx, Table(database, table), handlers, pipeline);
  if (!st.ok()) return st.error();
  return handlers;
}

Result<std::int64_t> Sms::FindCount(const Context& ctx, const mongodb::Collection& collection,
                                    const json::Value& pipeline) const {
  // Takes a collection that is already resolved, so the caller chooses the client as well and this
  // object's DB is not used.
  return mongodb::FindCount(ctx, collection, pipeline);
}

Result<mongodb::InsertManyResult> Sms::SaveManyWithoutConvert(const Context& ctx, const std::string& database,
                                                              const std::string& table,
                                                              const std::vector<json::Value>& docs) const {
  // An "id" in a document stays an ordinary field here and does not become the record's
  // identifier, unlike in CreateAny.
  return mongodb::InsertMany(ctx, Table(database, table), docs);
}

Status Sms::CheckID(const Context& ctx, const std::string& database, const json::Value& doc,
                    const std::string& id) const {
  auto given = doc.find("id");
  // A document without an id, or one that is not an object, has nothing to check and passes
  // without a query. Calling find on a non-object yields end() and does not throw.
  if (!doc.is_object() || given == doc.end()) return OkStatus();
  std::string taken = fmt::format("编号{}已被占用", Text(*given));
  // An id has one wording for both cases, so the same text fills both errors.
  return CheckTaken(*this, ctx, database, "id", *given, id, {taken, taken});
}

Status Sms::CheckName(const Context& ctx, const std::string& database, const json::Value& doc,
                      const std::string& id) const {
  auto given = doc.find("name");
  if (!doc.is_object() || given == doc.end()) return OkStatus();
  // The two wordings differ: a new record named "taken" gets 名称taken已被占用, and a save of another
  // record gets 短信名称taken已被占用.
  return CheckTaken(
      *this, ctx, database, "name", *given, id,
      {fmt::format("名称{}已被占用", Text(*given)), fmt::format("短信名称{}已被占用", Text(*given))});
}

}  // namespace sms::sms_node
