// The job shell's figures for operators: jobs activated, completed and
// failed, their handling time and how many are in flight, and the engine
// commands the jobs send.
//
// Thread safety: registered once by the object graph, then only read; every
// update is a lock-free increment on a handle into the registry.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/flow/failure.h"
#include "src/metrics/metrics.h"
#include "src/zeebe/zeebe.h"

namespace sms::flow {

struct JobMetrics {
  std::optional<metrics::Counter> activated;
  std::optional<metrics::Counter> completed;
  // Jobs failed back to the engine, by the origin of their failure.
  std::array<std::optional<metrics::Counter>, kOrigins.size()> failed;
  // Jobs handed back unfinished by a stopping worker (not failures).
  std::optional<metrics::Counter> handed_back;
  std::optional<metrics::Histogram> duration;
  std::optional<metrics::Gauge> in_flight;
  // Engine commands by method and gRPC status code name, every child made at
  // registration so that counting takes no lock.
  std::map<std::string, std::map<std::string, metrics::Counter>> engine_requests;
  std::map<std::string, metrics::Histogram> engine_duration;

  // Registers the figures; the handles keep `registry` alive.
  static Result<std::shared_ptr<const JobMetrics>> Register(std::shared_ptr<metrics::Registry> registry);

  std::shared_ptr<const metrics::Registry> registry;  // the handles point into it

  // Counts one engine command: its gRPC status code (the error's peer code,
  // "OK" on success, "Unknown" for an error without one) and its time.
  void CountCommand(const char* method, const Status& result, double seconds) const;
  // A CompleteJob command: counted as a command, and as a completed job when it succeeded.
  void CountCompletion(const Status& result, double seconds) const;
  // Counts one job the engine took a failure command for.
  void CountFailure(Origin origin) const { failed[static_cast<std::size_t>(origin)]->Inc(); }
};

// A job client that counts the commands it forwards to `inner`, the jobs
// they complete and the jobs handed back (failures are counted with their
// origin by the pipeline, see FailurePolicy::failed).
class CountingJobClient : public zeebe::JobClient {
 public:
  CountingJobClient(zeebe::JobClient& inner, const JobMetrics& metrics) : inner_(inner), metrics_(metrics) {}
  Status CompleteJob(const Context& ctx, std::int64_t jobKey, const std::string& variables) override;
  Status FailJob(const Context& ctx, const zeebe::FailJobCommand& command) override;
  // `then` may run after this client is gone: it gets a counting client of
  // its own for the job's further commands.
  void CompleteJobThen(const Context& ctx, std::int64_t jobKey, const std::string& variables,
                       zeebe::AnswerHandler then) override;

 private:
  zeebe::JobClient& inner_;
  const JobMetrics& metrics_;
};

}  // namespace sms::flow
