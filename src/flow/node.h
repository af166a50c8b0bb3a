// A node: what one kind of task does with a job once the job shell (see
// worker.h) has activated it, decoded it and filled its configuration.
//
// A node names the job type it serves, decodes its configuration into its
// own record, and handles one job: a result for the process, or an error
// attributed to where it came from (Error::From; the shell counts the failure
// under that origin and spaces the job's retries by it). Everything around
// that (registration, lease, retries, stop, metrics) is the shell's.
//
// Thread safety: a node is shared by the worker's handler threads; Handle
// runs on many threads at once and must only read the node's own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/flow/pipeline.h"

namespace sms::flow {

// A job's budget, from its activation to its node's result; a node's later
// step that needs a budget of its own gets as much (see NodeJob::service).
inline constexpr std::chrono::seconds kJobTimeout{10};

// The engine's lease of an activated job, as the shell computed it.
struct JobLease {
  std::int64_t key = 0;
  std::int64_t deadline_ms = 0;    // the activation's deadline, epoch ms
  Context::Clock::time_point end;  // that deadline less a margin: no irreversible step starts after it
  // Set by a node whose work another attempt of the same job holds: when
  // that hold ends (epoch ms). The job's retry back-off lasts at least until then.
  mutable std::int64_t held_until_ms = 0;
};

// What a node is given of the job it handles.
struct NodeJob {
  // Bounds the job: its budget, cancelled at the lease end and when the
  // worker's stop grace is over.
  const Context& ctx;
  // Cancelled when the worker's stop grace is over and never else: a later
  // step that needs a budget of its own derives it from this.
  const Context& service;
  // The job's lease; null when the job runs outside a worker (a test).
  const JobLease* lease = nullptr;
  // The project the job belongs to ("#project" of its variables).
  const std::string& project;
};

class Node {
 public:
  virtual ~Node() = default;
  // The job type the worker subscribes to for this node.
  virtual const std::string& JobType() const = 0;
  // One job, given its configuration after substitution.
  virtual Result<HandlerResult> Handle(const NodeJob& job, const json::Value& config) const = 0;
};

// A node whose configuration decodes into a record of type `Config`: a
// configuration that does not decode fails the job as the job's own data.
template <class Config>
class NodeOf : public Node {
 public:
  Result<HandlerResult> Handle(const NodeJob& job, const json::Value& config) const final {
    Result<Config> decoded = Decode(config);
    if (!decoded.ok()) return decoded.error().From(Origin::kJobData);
    return Run(job, *decoded);
  }

 protected:
  virtual Result<Config> Decode(const json::Value& config) const = 0;
  virtual Result<HandlerResult> Run(const NodeJob& job, const Config& config) const = 0;
};

}  // namespace sms::flow
