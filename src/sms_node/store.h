// The SMS record store (`Sms`): the three shared clients, and the records
// on the collection "report" of a database the caller names (or on a
// collection the caller names: the operations ending in "Any").
//
// Records are documents in API form (identifier under "id"); the store keeps
// the identifier under "_id". Store errors come back with their text
// unchanged.
//
// Thread safety: an Sms is shared by all job threads. Its fields are set once
// when the object graph builds it and only read afterwards; every operation
// works on the caller's values and the shared clients, which are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/mongodb/mongodb.h"
#include "src/redisdb/redisdb.h"

namespace sms::zeebe {
class Client;
}

namespace sms::sms_node {

inline constexpr const char* kReportTable = "report";

// A page of records and, when the query asked for it, their total count.
struct Records {
  std::int64_t Count = 0;
  std::vector<json::Value> Items;
};

// An event-handler record read with its own field mapping ("id" is stored as
// "_id").
struct EventHandlerMongo {
  std::string ID;
  std::string HandlerName;
  json::Value Event;
  json::Value Settings;
  std::string Type;
};
void DecodeFields(json::FieldReader& r, EventHandlerMongo& h);

struct Sms {
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<redisdb::Client> RedisDB;
  std::shared_ptr<zeebe::Client> ZBClient;

  // Query objects are changed while they are translated; pass a copy to keep one.
  Result<Records> Query(const Context& ctx, const std::string& database, json::Value query) const;
  Result<Records> QueryAny(const Context& ctx, const std::string& database, const std::string& table,
                           json::Value query) const;
  Result<Records> QueryLimit(const Context& ctx, const std::string& database, json::Value query) const;
  Result<Records> QueryLimitAny(const Context& ctx, const std::string& database, const std::string& table,
                                json::Value query) const;

  Result<json::Value> Get(const Context& ctx, const std::string& database, const std::string& id) const;
  Result<json::Value> GetAny(const Context& ctx, const std::string& database, const std::string& table,
                             const std::string& id) const;

  // A document without "_id" gets a new identifier; a top-level "id" wins over it.
  Status Create(const Context& ctx, const std::string& database, json::Value doc) const;
  Status CreateAny(const Context& ctx, const std::string& database, const std::string& table,
                   json::Value doc) const;

  // Sets the document's fields on the record.
  Status Update(const Context& ctx, const std::string& database, const std::string& id,
                const json::Value& doc) const;
  Status UpdateAny(const Context& ctx, const std::string& database, const std::string& table,
                   const std::string& id, const json::Value& doc) const;
  // Sets the document's fields on every record of the table.
  Status UpdateAllAny(const Context& ctx, const std::string& database, const std::string& table,
                      const json::Value& doc) const;

  // Replaces the record by the document, unconverted.
  Status Replace(const Context& ctx, const std::string& database, const std::string& id,
                 const json::Value& doc) const;
  Status ReplaceAny(const Context& ctx, const std::string& database, const std::string& table,
                    const std::string& id, const json::Value& doc) const;

  Status Delete(const Context& ctx, const std::string& database, const std::string& id) const;
  Status DeleteAny(const Context& ctx, const std::string& database, const std::string& table,
                   const std::string& id) const;
  // Deletes every record of "report" matching the condition, used unchanged.
  Status DeleteMany(const Context& ctx, const std::string& database, const json::Value& condition) const;

  // `update` carries its own operators; `options` such as {"upsert": true}.
  Status UpdateMany(const Context& ctx, const std::string& database, const std::string& table,
                    const json::Value& condition, const json::Value& update) const;
  Status UpdateManyWithOption(const Context& ctx, const std::string& database, const std::string& table,
                              const json::Value& condition, const json::Value& update,
                              const json::Value& options) const;

  // Count is the number of records returned.
  Result<Records> FindPipeline(const Context& ctx, const std::string& database,
                               const json::Value& pipeline) const;
  Result<Records> FindPipelineAny(const Context& ctx, const std::string& database, const std::string& table,
                                  const json::Value& pipeline) const;
  Result<std::vector<EventHandlerMongo>> FindPipelineHandler(const Context& ctx, const std::string& database,
                                                             const std::string& table,
                                                             const json::Value& pipeline) const;
  Result<std::int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                                 const json::Value& pipeline) const;

  // Inserts the documents unchanged, with no identifier conversion.
  Result<mongodb::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& database,
                                                           const std::string& table,
                                                           const std::vector<json::Value>& docs) const;

  // Fails when the document's "id" (CheckID) or "name" (CheckName) is already
  // used by a record of "report" other than `id` (empty for a new record).
  Status CheckID(const Context& ctx, const std::string& database, const json::Value& doc,
                 const std::string& id) const;
  Status CheckName(const Context& ctx, const std::string& database, const json::Value& doc,
                   const std::string& id) const;

 private:
  mongodb::Collection Table(const std::string& database, const std::string& table) const {
    return mongodb::CollectionOf(*DB, database, table);
  }
};

}  // namespace sms::sms_node
