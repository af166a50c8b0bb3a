#include "src/cache/mongo_source.h"

namespace sms::cache {

DocumentSource MongoDocuments(std::shared_ptr<const mongodb::Client> client) {
  return [client = std::move(client)](const Context& ctx, const std::string& database,
                                      const std::string& collection, std::vector<json::Value>& documents) {
    return mongodb::FindPipeline(ctx, mongodb::CollectionOf(*client, database, collection), documents,
                                 json::Value::array());
  };
}

}  // namespace sms::cache
