/*
 * Applies one configuration section to the process-wide logger by calling its setters in turn:
 * level and form first, then at most one output.
 */
#include "src/logger/setup.h"

#include <algorithm>
#include <limits>

#include "src/logger/logger.h"
#include "src/logger/rotating_writer.h"

namespace sms::logger {

Result<std::function<void()>> NewLogger(const config::Log& c) {
  // A negative level writes nothing but panic lines, like level 0.
  std::int64_t level = std::clamp<std::int64_t>(c.Level, 0, std::numeric_limits<int>::max());
  // The clamp has bounded the value on both sides, so the cast cannot wrap: 2^40 becomes INT_MAX.
  SetLevel(static_cast<int>(level));
  SetFormatter(c.Format);
  if (c.Output == "file" && !c.OutputFile.empty()) {
    auto writer = RotatingWriter::New({
        .base_name = c.OutputFile,
        .link_name = c.OutputFile,
        .rotation_time = std::chrono::minutes(c.RotationTime),
        .rotation_size = c.RotationSize,
        .rotation_count = c.RotationCount,
        .max_age = std::chrono::minutes(c.MaxAge),
        .clock = {},
    });
    // Returning before SetOutput keeps the previous sink installed when the writer cannot be made.
    if (!writer.ok()) return writer.error();
    SetOutput(*writer);
  } else if (c.Output == "stderr") {
    SetOutput(StderrSink());
  } else if (c.Output == "stdout") {
    SetOutput(StdoutSink());
  }
  return std::function<void()>([] {});
}

}  // namespace sms::logger
