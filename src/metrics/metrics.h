// Counters, gauges and histograms kept by the service and written out in the
// Prometheus text exposition format (version 0.0.4) for a scraper.
//
// A Registry is made once by the object graph and handed by reference to the
// parts that count something. Each metric is a family: a name, a help text and
// a fixed list of label names. A labelled child (one value per label name) is
// looked up once, at set-up, and kept as a handle; the handle's Inc, Set, Add
// and Observe are lock-free atomic operations meant for hot paths.
//
//   metrics::Registry registry;
//   auto sends = registry.AddCounter("sms_sends_total", "SMS send attempts by outcome.", {"outcome"});
//   if (!sends) return sends.error();
//   auto accepted = sends->WithLabels({"accepted"});
//   if (!accepted) return accepted.error();
//   accepted->Inc();
//   std::string body = registry.Render();
//
// Names follow Prometheus' rules: a metric name matches
// [a-zA-Z_:][a-zA-Z0-9_:]*, a label name matches [a-zA-Z_][a-zA-Z0-9_]* and
// does not start with "__"; histograms may not use the label "le". A bad
// name, a name registered twice or a wrong number of label values is refused
// with an error of kind kInvalid.
//
// Thread safety: every member of Registry and of the family handles may be
// called from any thread; registering and creating children take a lock. The
// metric handles (Counter, Gauge, Histogram) are copyable pointers into the
// registry, valid as long as it lives; their updates take no lock and may run
// concurrently with each other and with Render. Render reads each value
// atomically, so a scrape taken during updates may see a histogram's _sum and
// its buckets a few observations apart; its _count always equals its "+Inf"
// bucket. Callbacks of computed metrics run on the thread calling Render, with
// no lock of the registry held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace sms::metrics {

namespace internal {
class Collector;
class StoredFamily;
struct HistogramCell;
struct RegistryState;
}  // namespace internal

// A value that only goes up (requests made, errors seen).
class Counter {
 public:
  // Adds `amount`; a negative or NaN amount is ignored, since a counter never
  // goes down.
  void Inc(double amount = 1) const {
    if (amount >= 0) value_->fetch_add(amount, std::memory_order_relaxed);
  }
  double Value() const { return value_->load(std::memory_order_relaxed); }

 private:
  friend class internal::StoredFamily;
  explicit Counter(std::atomic<double>* value) : value_(value) {}
  std::atomic<double>* value_;
};

// A value that goes up and down (jobs in flight, readiness).
class Gauge {
 public:
  void Set(double value) const { value_->store(value, std::memory_order_relaxed); }
  void Add(double amount) const { value_->fetch_add(amount, std::memory_order_relaxed); }
  double Value() const { return value_->load(std::memory_order_relaxed); }

 private:
  friend class internal::StoredFamily;
  explicit Gauge(std::atomic<double>* value) : value_(value) {}
  std::atomic<double>* value_;
};

// Observations (durations, sizes) counted in fixed buckets, with their sum.
class Histogram {
 public:
  // Counts `value` in the first bucket whose upper bound is >= value (a value
  // equal to a bound belongs to that bound's bucket); NaN counts in "+Inf".
  void Observe(double value) const;

 private:
  friend class internal::StoredFamily;
  explicit Histogram(internal::HistogramCell* cell) : cell_(cell) {}
  internal::HistogramCell* cell_;
};

// A registered metric; hands out its labelled children.
template <class Metric>
class Family {
 public:
  // The child with these label values, in the order of the family's label
  // names, created at zero on first use. Takes the family's lock: look a
  // child up once and keep the handle. An unlabelled family takes {}.
  Result<Metric> WithLabels(const std::vector<std::string>& values) const;

 private:
  friend class Registry;
  explicit Family(internal::StoredFamily* family) : family_(family) {}
  internal::StoredFamily* family_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Looks up the child of a family into `out`, for building a set of handles
// one step after another; given a registration's result, its error stops it.
template <class Metric>
Status Child(const Family<Metric>& family, const std::vector<std::string>& labels,
             std::optional<Metric>& out) {
  auto child = family.WithLabels(labels);
  if (!child.ok()) return child.error();
  out = *child;
  return OkStatus();
}
template <class Metric>
Status Child(const Result<Family<Metric>>& family, const std::vector<std::string>& labels,
             std::optional<Metric>& out) {
  if (!family.ok()) return family.error();
  return Child(*family, labels, out);
}

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<CounterFamily> AddCounter(std::string name, std::string help,
                                   std::vector<std::string> label_names = {});
  Result<GaugeFamily> AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  // `bounds` are the finite upper bounds of the buckets, strictly increasing;
  // the "+Inf" bucket is always added (a trailing +Inf in `bounds` is dropped).
  Result<HistogramFamily> AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                       std::vector<std::string> label_names = {});

  // The same families, but Render leaves out a child still at zero (a
  // histogram child with no observation): for families whose label sets are
  // all made up front, of which a few are used.
  Result<CounterFamily> AddSparseCounter(std::string name, std::string help,
                                         std::vector<std::string> label_names);
  Result<HistogramFamily> AddSparseHistogram(std::string name, std::string help, std::vector<double> bounds,
                                             std::vector<std::string> label_names);

  // Unlabelled metrics whose value `read` computes at each Render.
  Status AddComputedGauge(std::string name, std::string help, std::function<double()> read);
  Status AddComputedCounter(std::string name, std::string help, std::function<double()> read);

  // Every metric in registration order, children ordered by label values.
  // A labelled family with no child yet is left out.
  std::string Render() const;

 private:
  Status Add(std::unique_ptr<internal::Collector> collector);
  template <class Metric>
  Result<Family<Metric>> AddFamily(Result<std::unique_ptr<internal::StoredFamily>> made, bool sparse = false);
  std::unique_ptr<internal::RegistryState> state_;
};

// One counter per error kind in a family labelled "kind" (other, nil,
// timeout, canceled, io, closed, reply, not_found, invalid, unavailable),
// every child made at registration: counting takes no lock. For the errors
// of a store client. The handles keep the registry alive.
class ErrorKindCounters {
 public:
  static Result<std::shared_ptr<const ErrorKindCounters>> Register(std::shared_ptr<Registry> registry,
                                                                   std::string name, std::string help);
  void Count(ErrorKind kind) const;

 private:
  ErrorKindCounters() = default;
  std::vector<Counter> counters_;  // by the value of ErrorKind
  std::shared_ptr<const Registry> registry_;
};

// The label value of an error kind, as ErrorKindCounters writes it.
const char* ErrorKindLabel(ErrorKind kind);

// `count` bounds: start, start*factor, start*factor^2, ... (start > 0,
// factor > 1, count >= 1; otherwise empty).
std::vector<double> ExponentialBounds(double start, double factor, int count);

// Registers process_resident_memory_bytes, process_cpu_seconds_total,
// process_open_fds and process_start_time_seconds for this process, read from
// /proc/self at each Render.
Status AddProcessMetrics(Registry& registry);

// Registers a computed gauge: the summed resident memory, in bytes, of the
// processes whose ids `pids` returns at each Render (a process that has gone
// counts 0). For the service's helper processes.
Status AddResidentMemoryOf(Registry& registry, std::string name, std::string help,
                           std::function<std::vector<pid_t>()> pids);

}  // namespace sms::metrics
