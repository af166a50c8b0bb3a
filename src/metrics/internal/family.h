// What the registry keeps: one Collector per metric, written out by Render.
// A StoredFamily owns its children's values; a ComputedMetric asks a callback.
//
// Thread safety: a StoredFamily's lock guards its map of children; the values
// themselves are atomics updated through the handles without it. A child is
// never removed, so handles stay valid for the family's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/metrics/metrics.h"

namespace sms::metrics::internal {

enum class Type { kCounter, kGauge, kHistogram };

struct HistogramCell {
  explicit HistogramCell(const std::vector<double>& bounds);

  const std::vector<double>& bounds;                     // finite, increasing; the last bucket is "+Inf"
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // per bucket, not cumulative
  std::atomic<double> sum{0};

  // Observations so far, over every bucket.
  std::uint64_t Count() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) total += counts[i].load(std::memory_order_relaxed);
    return total;
  }
};

class Collector {
 public:
  Collector(std::string name, std::string help, Type type);
  virtual ~Collector() = default;

  const std::string& name() const { return name_; }
  // The names this metric's samples use (a histogram's _bucket, _sum and
  // _count); none may be taken by another metric.
  std::vector<std::string> SampleNames() const;
  // Appends the metric's HELP, TYPE and samples; nothing when it has no sample.
  virtual void Render(std::string& out) const = 0;

 protected:
  void RenderHeader(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  Type type_;
};

class StoredFamily final : public Collector {
 public:
  // Checks the label names (and the bounds of a histogram) before making one.
  static Result<std::unique_ptr<StoredFamily>> Make(std::string name, std::string help, Type type,
                                                    std::vector<std::string> label_names,
                                                    std::vector<double> bounds = {});

  template <class Metric>
  Result<Metric> Child(const std::vector<std::string>& values) {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      auto cell = HistogramChild(values);
      if (!cell) return cell.error();
      return Histogram(*cell);
    } else {
      auto cell = ScalarChild(values);
      if (!cell) return cell.error();
      return Metric(*cell);
    }
  }

  bool labelled() const { return !label_names_.empty(); }
  // From now on Render leaves out children still at zero (a histogram child
  // with no observation). Called before the family is registered.
  void LeaveOutZeros() { leave_out_zeros_ = true; }
  void Render(std::string& out) const override;

 private:
  StoredFamily(std::string name, std::string help, Type type, std::vector<std::string> label_names,
               std::vector<double> bounds);
  Status CheckValues(const std::vector<std::string>& values) const;
  Result<std::atomic<double>*> ScalarChild(const std::vector<std::string>& values);
  Result<HistogramCell*> HistogramChild(const std::vector<std::string>& values);
  void RenderHistogram(std::string& out, const std::vector<std::string>& values,
                       const HistogramCell& cell) const;
  // name{label="value",...,extra} with the label values escaped.
  void AppendSeries(std::string& out, std::string_view suffix, const std::vector<std::string>& values,
                    std::string_view extra_label = {}) const;

  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  bool leave_out_zeros_ = false;
  mutable Mutex mutex_;
  std::map<std::vector<std::string>, std::atomic<double>> scalars_ SMS_GUARDED_BY(mutex_);
  std::map<std::vector<std::string>, std::unique_ptr<HistogramCell>> histograms_ SMS_GUARDED_BY(mutex_);
};

class ComputedMetric final : public Collector {
 public:
  ComputedMetric(std::string name, std::string help, Type type, std::function<double()> read);
  void Render(std::string& out) const override;

 private:
  std::function<double()> read_;
};

}  // namespace sms::metrics::internal
