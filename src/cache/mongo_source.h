// Binds the record cache's document source to the MongoDB client: every
// document of the project's database and the table's collection, through
// FindPipeline with an empty pipeline.
#pragma once

#include <memory>

#include "src/cache/cache.h"
#include "src/mongodb/mongodb.h"

namespace sms::cache {

// The client must stay open while the source is used.
DocumentSource MongoDocuments(std::shared_ptr<const mongodb::Client> client);

}  // namespace sms::cache
