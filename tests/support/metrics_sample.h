// Reads one series of a metrics registry, as a scrape would see it.
#pragma once

#include <string>

#include "src/metrics/metrics.h"

namespace sms::testsupport {

// The value of `series` (its name and labels as rendered, such as
// `sms_jobs_failed_total{reason="store"}`) in the registry's exposition
// text; -1 when the registry does not show it.
inline double Sample(const metrics::Registry& registry, const std::string& series) {
  const std::string text = registry.Render();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

}  // namespace sms::testsupport
