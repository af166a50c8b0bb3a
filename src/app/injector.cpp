#include "src/app/injector.h"

#include "src/config/config.h"
#include "src/cache/mongo_source.h"

namespace sms::app {

mongodb::Opened InitMongoDB() { return mongodb::NewMongoDB(config::C.Mongo); }

redisdb::Opened InitRedisDB() { return redisdb::NewRedisDB(config::C.Redis); }

zeebe::Opened InitZBCClient() { return zeebe::NewZeebe(config::C.Zeebe); }

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis) {
  return api::NewClient(std::move(redis), config::C.API);
}

namespace {
void RunAll(std::initializer_list<std::function<void()>> cleanups) {
  for (const auto& cleanup : cleanups) {
    if (cleanup) cleanup();
  }
}
}  // namespace

Result<BuiltInjector> BuildInjector(std::shared_ptr<script::Runtime> scripts) {
  auto delivery = bll::DeliverySettingsFromEnvironment();
  if (!delivery.ok()) return delivery.error();
  auto mongo = InitMongoDB();
  if (!mongo.status.ok()) {
    RunAll({mongo.cleanup});
    return mongo.status.error();
  }
  auto redis = InitRedisDB();
  if (!redis.status.ok()) {
    RunAll({redis.cleanup, mongo.cleanup});
    return redis.status.error();
  }
  auto zbc = InitZBCClient();
  if (!zbc.status.ok()) {
    RunAll({zbc.cleanup, redis.cleanup, mongo.cleanup});
    return zbc.status.error();
  }

  auto api_client = InitAPIClient(redis.client);
  auto documents = cache::MongoDocuments(mongo.client);

  BuiltInjector built;
  built.injector.SmsBll = std::make_shared<bll::Sms>(redis.client, zbc.client, api_client, std::move(scripts),
                                                       std::move(documents), *delivery);
  built.zbc = zbc.client;
  built.redis = redis.client;
  built.mongo = mongo.client;
  built.cleanup = [zbc_cleanup = zbc.cleanup, redis_cleanup = redis.cleanup, mongo_cleanup = mongo.cleanup] {
    RunAll({zbc_cleanup, redis_cleanup, mongo_cleanup});
  };
  return built;
}

}  // namespace sms::app
