/*
 * Stores metric values and writes them out as Prometheus text. Make validates the label names and
 * bounds, so the later steps can rely on them. Child requests then find or create one cell per
 * list of label values and hand out its address, through which the value is updated without the
 * lock. Render walks the cells under the lock but reads them with relaxed loads, so one output may
 * mix values from slightly different moments. ComputedMetric keeps no value and calls its function
 * at each render.
 */
#include "src/metrics/internal/family.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "src/metrics/internal/text.h"

namespace sms::metrics::internal {
namespace {

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

Error Invalid(std::string message) { return Error("metrics: " + std::move(message), ErrorKind::kInvalid); }

Error BadLabelName(const std::string& metric, const std::string& name, std::string_view problem) {
  return Invalid("metric " + metric + ": label name \"" + name + "\" " + std::string(problem));
}

Status CheckLabelNames(const std::string& metric, Type type, const std::vector<std::string>& names) {
  for (auto name = names.begin(); name != names.end(); ++name) {
    if (!IsLabelName(*name))
      return BadLabelName(metric, *name,
                          "is invalid (must match [a-zA-Z_][a-zA-Z0-9_]* and not start with \"__\")");
    if (type == Type::kHistogram && *name == "le")
      return BadLabelName(metric, *name, "is reserved for histogram buckets");
    // Searches only the names before this one, so a name never matches itself: {"a", "b", "a"}
    // fails at the third.
    if (std::find(names.begin(), name, *name) != name) return BadLabelName(metric, *name, "is given twice");
  }
  return OkStatus();
}

// Drops a trailing +Inf (the bucket every histogram has) and checks the rest.
Result<std::vector<double>> CheckBounds(const std::string& metric, std::vector<double> bounds) {
  // Only one is dropped: {1, +Inf} becomes {1}, while {+Inf, +Inf} keeps one and fails the finite
  // check.
  if (!bounds.empty() && bounds.back() == std::numeric_limits<double>::infinity()) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // NaN must be caught here, because comparisons with it are false and the order check below
    // would let it pass.
    if (!std::isfinite(bounds[i]))
      return Invalid("metric " + metric + ": bucket bound " + FormatNumber(bounds[i]) + " is not finite");
    if (i > 0 && bounds[i] <= bounds[i - 1])
      return Invalid("metric " + metric + ": bucket bounds must increase, " + FormatNumber(bounds[i]) +
                     " follows " + FormatNumber(bounds[i - 1]));
  }
  return bounds;
}

}  // namespace

// Holds a reference to the bounds, so the vector must outlive the cell; StoredFamily passes its
// own bounds_, declared before the cells and so destroyed after them. The extra slot is the "+Inf"
// bucket, and all counts start at zero.
HistogramCell::HistogramCell(const std::vector<double>& bounds)
    : bounds(bounds), counts(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

Collector::Collector(std::string name, std::string help, Type type)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {}

// A histogram writes no sample under its plain name, but its HELP and TYPE lines use it, so it is
// listed too.
std::vector<std::string> Collector::SampleNames() const {
  if (type_ != Type::kHistogram) return {name_};
  return {name_, name_ + "_bucket", name_ + "_sum", name_ + "_count"};
}

void Collector::RenderHeader(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendHelp(out, help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += TypeName(type_);
  out += '\n';
}

Result<std::unique_ptr<StoredFamily>> StoredFamily::Make(std::string name, std::string help, Type type,
                                                         std::vector<std::string> label_names,
                                                         std::vector<double> bounds) {
  if (Status status = CheckLabelNames(name, type, label_names); !status) return status.error();
  auto checked = CheckBounds(name, std::move(bounds));
  if (!checked) return checked.error();
  // The constructor is private, which rules out make_unique. The name is moved only now because
  // both checks above put it in their errors.
  return std::unique_ptr<StoredFamily>(
      new StoredFamily(std::move(name), std::move(help), type, std::move(label_names), std::move(*checked)));
}

StoredFamily::StoredFamily(std::string name, std::string help, Type type,
                           std::vector<std::string> label_names, std::vector<double> bounds)
    : Collector(std::move(name), std::move(help), type),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)) {}

// AppendSeries reads one value per label name, so a shorter list would be read past its end.
Status StoredFamily::CheckValues(const std::vector<std::string>& values) const {
  if (values.size() == label_names_.size()) return OkStatus();
  return Invalid("metric " + name() + ": " + std::to_string(values.size()) + " label values given for " +
                 std::to_string(label_names_.size()) + " label names");
}

Result<std::atomic<double>*> StoredFamily::ScalarChild(const std::vector<std::string>& values) {
  if (Status status = CheckValues(values); !status) return status.error();
  MutexLock lock(mutex_);
  // try_emplace keeps an existing child's value and starts a new one at zero. Map nodes do not
  // move, so the address survives later insertions.
  return &scalars_.try_emplace(values).first->second;
}

Result<HistogramCell*> StoredFamily::HistogramChild(const std::vector<std::string>& values) {
  if (Status status = CheckValues(values); !status) return status.error();
  MutexLock lock(mutex_);
  auto& cell = histograms_[values];
  // The map entry starts as a null pointer and is filled under the same lock, so Render cannot run
  // between the two steps.
  if (!cell) cell = std::make_unique<HistogramCell>(bounds_);
  return cell.get();
}

void StoredFamily::AppendSeries(std::string& out, std::string_view suffix,
                                const std::vector<std::string>& values, std::string_view extra_label) const {
  out += name();
  out += suffix;
  // Without labels the braces are left out. With label names a and b, values x and y and an le
  // label of 1, the result is name_bucket{a="x",b="y",le="1"}.
  if (label_names_.empty() && extra_label.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < label_names_.size(); ++i) {
    if (i > 0) out += ',';
    out += label_names_[i];
    out += "=\"";
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (!extra_label.empty()) {
    if (!label_names_.empty()) out += ',';
    // Added as it stands, so the caller must pass it already quoted and escaped.
    out += extra_label;
  }
  out += '}';
}

// Turns separate bucket counts into running totals: bounds {1, 5} with counts {2, 3, 1} give 2 for
// le="1", 5 for le="5" and 6 for le="+Inf".
void StoredFamily::RenderHistogram(std::string& out, const std::vector<std::string>& values,
                                   const HistogramCell& cell) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += cell.counts[i].load(std::memory_order_relaxed);
    std::string le = "le=\"" + (i < bounds_.size() ? FormatNumber(bounds_[i]) : "+Inf") + "\"";
    AppendSeries(out, "_bucket", values, le);
    out += ' ' + std::to_string(cumulative) + '\n';
  }
  AppendSeries(out, "_sum", values);
  out += ' ' + FormatNumber(cell.sum.load(std::memory_order_relaxed)) + '\n';
  AppendSeries(out, "_count", values);
  // Reuses the total from the loop, so _count equals the "+Inf" bucket even if observations arrive
  // meanwhile. The sum is loaded separately and may already include a newer one.
  out += ' ' + std::to_string(cumulative) + '\n';
}

void StoredFamily::Render(std::string& out) const {
  MutexLock lock(mutex_);
  // Kept apart from `out`, since only after both loops is it known whether a header is needed.
  std::string samples;
  for (const auto& [values, value] : scalars_) {
    // Loaded once, so the value tested for zero is also the one written.
    const double now = value.load(std::memory_order_relaxed);
    if (leave_out_zeros_ && now == 0) continue;
    AppendSeries(samples, "", values);
    samples += ' ' + FormatNumber(now) + '\n';
  }
  for (const auto& [values, cell] : histograms_) {
    // Tests the number of observations and not the sum, which is also zero after observing 2 and
    // -2.
    if (leave_out_zeros_ && cell->Count() == 0) continue;
    RenderHistogram(samples, values, *cell);
  }
  if (samples.empty()) return;
  RenderHeader(out);
  out += samples;
}

ComputedMetric::ComputedMetric(std::string name, std::string help, Type type, std::function<double()> read)
    : Collector(std::move(name), std::move(help), type), read_(std::move(read)) {}

// The callback runs on the rendering thread with no lock taken here, so it must do its own
// synchronisation.
void ComputedMetric::Render(std::string& out) const {
  RenderHeader(out);
  out += name() + ' ' + FormatNumber(read_()) + '\n';
}

}  // namespace sms::metrics::internal
