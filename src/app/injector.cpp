/*
 * Builds the object graph in one pass: settings, opened clients, their counters, then nodes and
 * the workers that run them. BuildInjector drives the order and hands each opened client to the
 * Graph straight away, so an early return closes what is open by destroying the Graph. Errors
 * travel upwards as results, and the first one ends the build. The clients are configured from the
 * global configuration, which must be loaded before any of this runs.
 */
#include "src/app/injector.h"

#include <string_view>

#include "src/cache/mongo_source.h"
#include "src/config/config.h"
#include "src/logger/logger.h"
#include "src/sms_node/node.h"

namespace sms::app {

mongodb::Opened InitMongoDB() { return mongodb::NewMongoDB(config::C.Mongo); }

redisdb::Opened InitRedisDB() { return redisdb::NewRedisDB(config::C.Redis); }

zeebe::Opened InitZBCClient() { return zeebe::NewZeebe(config::C.Zeebe); }

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis,
                                           std::shared_ptr<const api::ClientMetrics> metrics,
                                           std::size_t concurrency) {
  api::Options options;
  options.metrics = std::move(metrics);
  // Keeps as many connections as there are callers at once, so with 8 handlers the value is 8.
  options.kept_connections = concurrency;
  return api::NewClient(std::move(redis), config::C.API, std::move(options));
}

namespace {

// The figures of the clients the job path reaches beyond the engine.
struct StoreMetrics {
  std::shared_ptr<const api::ClientMetrics> api;
  std::shared_ptr<const cache::CacheMetrics> cache;
};

// Registers the platform API's, the record cache's and the stores' error
// figures, and has the Redis and MongoDB clients count their errors.
Result<StoreMetrics> CountStores(const std::shared_ptr<metrics::Registry>& registry, redisdb::Client& redis,
                                 mongodb::Client& mongo) {
  StoreMetrics out;
  auto api_metrics = api::RegisterClientMetrics(registry);
  if (!api_metrics.ok()) return api_metrics.error();
  out.api = *api_metrics;
  auto cache_metrics = cache::CacheMetrics::Register(registry);
  if (!cache_metrics.ok()) return cache_metrics.error();
  out.cache = *cache_metrics;
  auto redis_errors = metrics::ErrorKindCounters::Register(registry, "sms_redis_errors_total",
                                                           "Failed Redis commands by kind.");
  if (!redis_errors.ok()) return redis_errors.error();
  // The counter is attached only once its registration has succeeded, and before any worker
  // exists, so commands issued by jobs are counted from the first one.
  redis.CountErrorsInto(*redis_errors);
  auto mongo_errors = metrics::ErrorKindCounters::Register(
      registry, "sms_mongodb_errors_total", "MongoDB operations failed by the driver, by kind.");
  if (!mongo_errors.ok()) return mongo_errors.error();
  mongo.CountErrorsInto(*mongo_errors);
  return out;
}

// Every worker gets the same settings, so the concurrency and job limits apply to each worker and
// are not shared out between them.
flow::WorkerSettings WorkerSettingsOf(const sms_node::DeliverySettings& delivery) {
  flow::WorkerSettings settings;
  settings.retry_backoff = delivery.retry_backoff;
  settings.shutdown_grace = delivery.shutdown_grace;
  settings.job_lease = delivery.job_lease;
  settings.concurrency = delivery.worker_concurrency;
  settings.max_jobs = delivery.worker_max_jobs;
  return settings;
}

// What the nodes are built from.
struct NodeDependencies {
  // BuildInjector fills this record by position, so a change in the order of these fields must be
  // repeated there.
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<api::Client> api;
  cache::DocumentSource documents;
  sms_node::DeliverySettings delivery;
  std::shared_ptr<metrics::Registry> registry;
};

// The nodes this service runs, each under its own job type. A new kind of
// task is one more entry here: a flow::Node built from the shared clients.
Result<std::vector<std::shared_ptr<const flow::Node>>> Nodes(const NodeDependencies& d) {
  // Metrics and endpoint are obtained before a node is made, so a failure in either returns an
  // error and no partial list.
  auto send_metrics = sms_node::SendMetrics::Register(d.registry);
  if (!send_metrics.ok()) return send_metrics.error();
  auto endpoint = sms_node::ProviderEndpoint();
  if (!endpoint.ok()) return endpoint.error();
  return std::vector<std::shared_ptr<const flow::Node>>{
      std::make_shared<sms_node::SmsNode>(config::C.FlowTypeName,
                                          sms_node::SmsClients{d.redis, d.api, d.documents}, d.delivery,
                                          *endpoint, *send_metrics),
  };
}

// Takes over what one of the clients' New* functions opened; its error,
// when opening failed.
template <class Client, class Opened>
Status TakeOver(internal::OpenedClient<Client>& into, Opened opened, std::string_view what) {
  // The client and its clean-up are stored even when opening failed; the status is returned
  // separately, and the caller must check it before using the client. The callers pass literals as
  // the name, so the text viewed lasts as long as the program.
  into = internal::OpenedClient<Client>(std::move(opened.client), std::move(opened.cleanup), what);
  return std::move(opened.status);
}

}  // namespace

Result<std::unique_ptr<Graph>> BuildInjector(std::shared_ptr<script::Runtime> scripts,
                                             const std::shared_ptr<metrics::Registry>& registry) {
  // Read before any client is opened, so a bad setting ends the build with nothing to close.
  auto delivery = sms_node::DeliverySettingsFromEnvironment();
  if (!delivery.ok()) return delivery.error();
  // From here on the Graph owns whatever is opened, and each early return below destroys it.
  auto graph = std::make_unique<Graph>();
  // The opening order must match the order of the members in Graph. Destruction follows the
  // members in reverse, so swapping two lines here alone would no longer close the clients in the
  // reverse of the order they were opened.
  if (Status st = TakeOver(graph->mongo, InitMongoDB(), "Mongo客户端"); !st.ok()) return st.error();
  if (Status st = TakeOver(graph->redis, InitRedisDB(), "Redis客户端"); !st.ok()) return st.error();
  if (Status st = TakeOver(graph->zbc, InitZBCClient(), "流程引擎客户端"); !st.ok()) return st.error();
  const auto& redis = graph->redis.client();

  // Needs the opened Redis and MongoDB clients, because it attaches the error counters to them.
  auto counted = CountStores(registry, *redis, *graph->mongo.client());
  if (!counted.ok()) return counted.error();
  // The connection count comes from the worker concurrency, the number of handlers that may call
  // the platform at the same time.
  auto api_client =
      InitAPIClient(redis, counted->api, static_cast<std::size_t>(delivery->worker_concurrency));
  auto documents = cache::MongoDocuments(graph->mongo.client()).CountingInto(counted->cache);

  // Registered once, outside the loop, and shared by all workers; they report into the same
  // figures.
  auto job_metrics = flow::JobMetrics::Register(registry);
  if (!job_metrics.ok()) return job_metrics.error();
  auto nodes = Nodes({redis, api_client, std::move(documents), *delivery, registry});
  if (!nodes.ok()) return nodes.error();
  // One set of clients serves every worker. The script runtime is moved in because this is its
  // last use here.
  const flow::WorkerClients clients{graph->zbc.client(), api_client, std::move(scripts)};
  // The reference is not const so that each node can be moved into its worker. The list is left
  // with empty pointers and must not be used after the loop.
  for (auto& node : *nodes) {
    graph->injector.Workers.push_back(
        std::make_shared<flow::Worker>(std::move(node), clients, WorkerSettingsOf(*delivery), *job_metrics));
  }
  return graph;
}

}  // namespace sms::app
