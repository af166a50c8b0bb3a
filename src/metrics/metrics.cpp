/*
 * Registers metric families and computed metrics, hands out the handles that update them, and
 * writes them all as text. A registration goes through MakeStored or MakeComputed, which check the
 * metric name, and then through Registry::Add, which claims its sample names and stores the
 * collector under the registry's mutex. An error at either step ends the registration before a
 * handle is returned. Render copies the collector pointers under the same mutex and calls them
 * after releasing it, while Histogram::Observe writes to its cell's atomics without going near the
 * registry.
 */
#include "src/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "src/base/mutex.h"
#include "src/metrics/internal/family.h"
#include "src/metrics/internal/text.h"

namespace sms::metrics {

namespace internal {

struct RegistryState {
  Mutex mutex;
  // Never shrinks: Render keeps raw pointers.
  std::vector<std::unique_ptr<Collector>> collectors SMS_GUARDED_BY(mutex);
  // Holds all sample names of each stored collector, not just its own name, so that a series a
  // histogram writes, such as job_seconds_count, cannot be claimed by another metric.
  std::set<std::string> taken_names SMS_GUARDED_BY(mutex);
};

}  // namespace internal

namespace {

Status CheckMetricName(const std::string& name) {
  if (internal::IsMetricName(name)) return OkStatus();
  return Error("metrics: invalid metric name \"" + name + "\" (must match [a-zA-Z_:][a-zA-Z0-9_:]*)",
               ErrorKind::kInvalid);
}

Result<std::unique_ptr<internal::StoredFamily>> MakeStored(std::string name, std::string help,
                                                           internal::Type type,
                                                           std::vector<std::string> label_names,
                                                           std::vector<double> bounds = {}) {
  // Runs before the moves below, which would leave nothing to check.
  if (Status status = CheckMetricName(name); !status) return status.error();
  return internal::StoredFamily::Make(std::move(name), std::move(help), type, std::move(label_names),
                                      std::move(bounds));
}

Result<std::unique_ptr<internal::Collector>> MakeComputed(std::string name, std::string help,
                                                          internal::Type type, std::function<double()> read) {
  if (Status status = CheckMetricName(name); !status) return status.error();
  // Calling an empty std::function throws, so it is refused here rather than found out during a
  // scrape.
  if (!read) return Error("metrics: metric " + name + " has no callback", ErrorKind::kInvalid);
  return std::unique_ptr<internal::Collector>(
      std::make_unique<internal::ComputedMetric>(std::move(name), std::move(help), type, std::move(read)));
}

// Drops the last bits of rounding error, so that a bound of 0.1 * 3 is
// written out as le="0.3" rather than le="0.30000000000000004".
double RoundTo15Digits(double value) {
  // Large enough for "%.15g", which needs at most 22 characters and the terminator: a sign, 15
  // digits, a point and an exponent such as e-308.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return std::strtod(text, nullptr);
}

}  // namespace

void Histogram::Observe(double value) const {
  const std::vector<double>& bounds = cell_->bounds;
  // lower_bound finds the first bound not below the value: with bounds {0.1, 0.5, 1}, 0.5 gives
  // index 1 and 4 gives index 3, the "+Inf" slot after the last bound. NaN compares false with
  // each bound and would land in bucket 0, so it is sent to "+Inf" by hand.
  std::size_t bucket = std::isnan(value)
                           ? bounds.size()
                           : std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  // Raises this one bucket only; the cumulative figures that "le" stands for are left to
  // rendering, which keeps an observation at two atomic additions.
  cell_->counts[bucket].fetch_add(1, std::memory_order_relaxed);
  cell_->sum.fetch_add(value, std::memory_order_relaxed);
}

template <class Metric>
Result<Metric> Family<Metric>::WithLabels(const std::vector<std::string>& values) const {
  return family_->Child<Metric>(values);
}

// The template's body is in this file, so other files link only against the metric types
// instantiated here; a new type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Registry::Registry() : state_(std::make_unique<internal::RegistryState>()) {}
// Defined here because destroying the unique_ptr needs the complete RegistryState, which the
// header only declares.
Registry::~Registry() = default;

// Checks all the names before recording one, so a refused collector leaves no name behind. Check
// and insertion share one lock; otherwise two threads could both find the same name free.
Status Registry::Add(std::unique_ptr<internal::Collector> collector) {
  std::vector<std::string> names = collector->SampleNames();
  MutexLock lock(state_->mutex);
  for (const std::string& name : names) {
    if (state_->taken_names.contains(name))
      return Error("metrics: metric " + collector->name() + " clashes with the registered name " + name,
                   ErrorKind::kInvalid);
  }
  state_->taken_names.insert(names.begin(), names.end());
  state_->collectors.push_back(std::move(collector));
  return OkStatus();
}

template <class Metric>
Result<Family<Metric>> Registry::AddFamily(Result<std::unique_ptr<internal::StoredFamily>> made,
                                           bool sparse) {
  if (!made) return made.error();
  internal::StoredFamily* family = made->get();
  // Set before Add, since from then on another thread's Render can reach the family.
  if (sparse) family->LeaveOutZeros();
  // Add takes ownership, and destroys the family if it refuses it, so the raw pointer may be used
  // only after success. It then stays valid as long as the registry.
  if (Status status = Add(std::move(*made)); !status) return status.error();
  // An unlabelled metric is written out (at zero) before anyone uses it.
  if (!family->labelled()) (void)family->Child<Metric>({});
  return Family<Metric>(family);
}

Result<CounterFamily> Registry::AddCounter(std::string name, std::string help,
                                           std::vector<std::string> label_names) {
  return AddFamily<Counter>(
      MakeStored(std::move(name), std::move(help), internal::Type::kCounter, std::move(label_names)));
}

Result<GaugeFamily> Registry::AddGauge(std::string name, std::string help,
                                       std::vector<std::string> label_names) {
  return AddFamily<Gauge>(
      MakeStored(std::move(name), std::move(help), internal::Type::kGauge, std::move(label_names)));
}

Result<HistogramFamily> Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                               std::vector<std::string> label_names) {
  return AddFamily<Histogram>(MakeStored(std::move(name), std::move(help), internal::Type::kHistogram,
                                         std::move(label_names), std::move(bounds)));
}

Result<CounterFamily> Registry::AddSparseCounter(std::string name, std::string help,
                                                 std::vector<std::string> label_names) {
  return AddFamily<Counter>(
      MakeStored(std::move(name), std::move(help), internal::Type::kCounter, std::move(label_names)), true);
}

Result<HistogramFamily> Registry::AddSparseHistogram(std::string name, std::string help,
                                                     std::vector<double> bounds,
                                                     std::vector<std::string> label_names) {
  return AddFamily<Histogram>(MakeStored(std::move(name), std::move(help), internal::Type::kHistogram,
                                         std::move(label_names), std::move(bounds)),
                              true);
}

Status Registry::AddComputedGauge(std::string name, std::string help, std::function<double()> read) {
  auto made = MakeComputed(std::move(name), std::move(help), internal::Type::kGauge, std::move(read));
  return made ? Add(std::move(*made)) : made.status();
}

Status Registry::AddComputedCounter(std::string name, std::string help, std::function<double()> read) {
  auto made = MakeComputed(std::move(name), std::move(help), internal::Type::kCounter, std::move(read));
  return made ? Add(std::move(*made)) : made.status();
}

// Holds the lock only while copying pointers, so a computed metric's callback may itself call the
// registry without deadlock. A metric added after the copy appears in the next Render.
std::string Registry::Render() const {
  std::vector<const internal::Collector*> collectors;
  {
    MutexLock lock(state_->mutex);
    for (const auto& collector : state_->collectors) collectors.push_back(collector.get());
  }
  std::string out;
  for (const internal::Collector* collector : collectors) collector->Render(out);
  return out;
}

namespace {
// Indexed by the value of ErrorKind, so the order must follow the enum.
constexpr const char* kErrorKindLabels[] = {"other",  "nil",   "timeout",   "canceled", "io",
                                            "closed", "reply", "not_found", "invalid",  "unavailable"};
constexpr std::size_t kErrorKinds = std::size(kErrorKindLabels);
// Stops the build when the number of labels no longer fits the value of kUnavailable; it does not
// check their order.
static_assert(static_cast<std::size_t>(ErrorKind::kUnavailable) + 1 == kErrorKinds);
}  // namespace

const char* ErrorKindLabel(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kErrorKinds ? kErrorKindLabels[index] : "other";
}

Result<std::shared_ptr<const ErrorKindCounters>> ErrorKindCounters::Register(
    std::shared_ptr<Registry> registry, std::string name, std::string help) {
  auto family = registry->AddCounter(std::move(name), std::move(help), {"kind"});
  if (!family.ok()) return family.error();
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<ErrorKindCounters> counters(new ErrorKindCounters());
  // Makes the children in table order, so that an index into counters_ is the value of the kind.
  // If one fails, its error is returned and no counters are.
  for (const char* label : kErrorKindLabels) {
    auto child = family->WithLabels({label});
    if (!child.ok()) return child.error();
    counters->counters_.push_back(*child);
  }
  counters->registry_ = std::move(registry);
  return std::shared_ptr<const ErrorKindCounters>(std::move(counters));
}

void ErrorKindCounters::Count(ErrorKind kind) const {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the table counts at index 0, "other", which agrees with ErrorKindLabel.
  counters_[index < counters_.size() ? index : 0].Inc();
}

std::vector<double> ExponentialBounds(double start, double factor, int count) {
  std::vector<double> bounds;
  // Written as negated comparisons so that a NaN start or factor is refused too.
  if (!(start > 0) || !(factor > 1) || count < 1) return bounds;
  // Computes each bound from start, so rounding errors do not build up from one bound to the next:
  // 0.001, 10 and 4 give 0.001, 0.01, 0.1 and 1.
  for (int i = 0; i < count; ++i) bounds.push_back(RoundTo15Digits(start * std::pow(factor, i)));
  return bounds;
}

}  // namespace sms::metrics
