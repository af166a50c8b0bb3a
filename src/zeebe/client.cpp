// The gateway client: commands, topology and the workers it opened.
#include <memory>
#include <vector>

#include "src/base/mutex.h"
#include "src/zeebe/internal/connection.h"
#include "src/zeebe/internal/job_worker.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe {
namespace {

using internal::Connection;
using internal::JobWorkerImpl;

// Carries out the Client interface over one shared Connection. Commands first check the closed
// flag, then build a protobuf request and hand it to Connection::Unary, which adds deadline and
// token and decides on retries. Workers opened here get the same connection and a reference to the
// client, and Close stops them before it shuts off commands. A call turned down because of closing
// gets an error marked kNotSent, so a caller can tell that it did not reach the gateway.
Error ClosedError() {
  return Error("rpc error: code = Canceled desc = grpc: the client connection is closing", ErrorKind::kClosed)
      .Reached(Reach::kNotSent, static_cast<int>(grpc::StatusCode::CANCELLED), "Canceled");
}

Topology FromProto(const gateway_protocol::TopologyResponse& p) {
  Topology topology;
  for (const auto& b : p.brokers()) {
    topology.brokers.push_back({b.nodeid(), b.host(), b.port(), b.version(), b.partitions_size()});
  }
  topology.clusterSize = p.clustersize();
  topology.partitionsCount = p.partitionscount();
  topology.replicationFactor = p.replicationfactor();
  topology.gatewayVersion = p.gatewayversion();
  return topology;
}

// Thread safety: see zeebe.h. `mu_` guards the closed flag and the list of
// workers; commands read the flag and then run without the lock.
class ClientImpl : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~ClientImpl() override = default;

  Status CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) override {
    if (IsClosed()) return ClosedError();
    gateway_protocol::CompleteJobRequest request;
    request.set_jobkey(jobKey);
    request.set_variables(variables);
    // Unary may run this lambda several times, with a new ClientContext per attempt, so the
    // response is created inside it. It returns only once the command is settled, which keeps the
    // captured request valid.
    return connection_->Unary(ctx, [&](grpc::ClientContext& call) {
      gateway_protocol::CompleteJobResponse response;
      return connection_->stub().CompleteJob(&call, request, &response);
    });
  }

  Status FailJob(const Context& ctx, const FailJobCommand& command) override {
    if (IsClosed()) return ClosedError();
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(command.jobKey);
    request.set_retries(command.retries);
    request.set_errormessage(command.errorMessage);
    request.set_retrybackoff(command.retryBackOff.count());
    return connection_->Unary(ctx, [&](grpc::ClientContext& call) {
      gateway_protocol::FailJobResponse response;
      return connection_->stub().FailJob(&call, request, &response);
    });
  }

  Result<Topology> GetTopology(const Context& ctx) override {
    if (IsClosed()) return ClosedError();
    gateway_protocol::TopologyResponse response;
    Status sent = connection_->Unary(ctx, [&](grpc::ClientContext& call) {
      return connection_->stub().Topology(&call, gateway_protocol::TopologyRequest(), &response);
    });
    if (!sent) return sent.error();
    return FromProto(response);
  }

  Result<std::shared_ptr<JobWorker>> NewJobWorker(JobWorkerConfig config) override {
    if (!config.handler) return Error("job worker needs a handler", ErrorKind::kInvalid);
    if (config.jobType.empty()) return Error("job worker needs a job type", ErrorKind::kInvalid);
    // Held from the check until the worker is listed, so Close finds each worker that was started.
    // Start must therefore not wait for a client command: IsClosed takes the same lock.
    MutexLock lock(mu_);
    if (closing_ || closed_) return ClosedError();
    // shared_from_this needs the client to be owned by a shared_ptr, as NewClient arranges.
    auto worker = std::make_shared<JobWorkerImpl>(connection_, shared_from_this(), std::move(config));
    worker->Start();
    workers_.push_back(worker);
    return std::shared_ptr<JobWorker>(worker);
  }

  Status Close() override {
    std::vector<std::weak_ptr<JobWorkerImpl>> workers;
    {
      MutexLock lock(mu_);
      if (closed_) return Error("grpc: the client connection is closing", ErrorKind::kClosed);
      // From here NewJobWorker refuses, while commands still pass because IsClosed looks at
      // closed_ alone.
      closing_ = true;
      workers.swap(workers_);
    }
    // Handlers still running may complete their jobs while the workers close.
    for (auto& weak : workers) {
      // Runs without mu_, since a handler finishing its job takes that lock in IsClosed. A worker
      // already destroyed yields null and is skipped.
      if (auto worker = weak.lock()) worker->Close();
    }
    MutexLock lock(mu_);
    closed_ = true;
    return OkStatus();
  }

 private:
  bool IsClosed() {
    MutexLock lock(mu_);
    return closed_;
  }

  const std::shared_ptr<Connection> connection_;
  Mutex mu_;
  bool closing_ SMS_GUARDED_BY(mu_) = false;  // no new workers
  bool closed_ SMS_GUARDED_BY(mu_) = false;   // no more commands
  std::vector<std::weak_ptr<JobWorkerImpl>> workers_ SMS_GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const ClientSettings& settings) {
  // Unusable certificate settings fail here, but gRPC connects lazily, so an unreachable gateway
  // first shows in a command.
  auto connection = Connection::Open(settings);
  if (!connection) return connection.error();
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(std::move(*connection)));
}

Status FailJobWithMessage(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::string& message, std::chrono::milliseconds retryBackOff) {
  FailJobCommand command;
  command.jobKey = job.key;
  // Counts this attempt as used: a job with 3 retries goes back with 2, and one with 1 goes back
  // with 0, at which the engine raises an incident.
  command.retries = job.retries - 1;
  command.errorMessage = message;
  command.retryBackOff = retryBackOff;
  Status sent = client.FailJob(ctx, command);
  // Keeps the kind so callers can still branch on it; the text becomes, for example, "fail job 42:
  // rpc error: code = NotFound desc = ...".
  if (!sent) return Error(fmt::format("fail job {}: {}", job.key, sent.message()), sent.error().kind());
  return OkStatus();
}

}  // namespace sms::zeebe
