// Fuzzes the JSON reader and writer, deep inputs included. Input: two bytes
// giving a number of lists (0 to 65535) to wrap around the rest, then the
// text. Checks that the reader refuses exactly the texts nested deeper than
// its bound, and that whatever it accepts is written, copied and read back
// unchanged without recursion (the wrapped forms reach depths that a
// recursive walk would not survive in this build).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t wraps = static_cast<std::size_t>(data[0]) << 8 | data[1];
  std::string_view inner(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string text(wraps, '[');
  text.append(inner);
  text.append(wraps, ']');

  auto value = sms::json::Parse(text);
  const bool too_deep = sms::json::NestsDeeperThan(text);
  if (too_deep) {
    if (value.ok() || value.error().message() != sms::json::DepthError().message()) std::abort();
    return 0;
  }
  if (!value.ok()) return 0;
  if (sms::json::DeeperThan(*value)) std::abort();
  auto written = sms::json::Marshal(*value);
  if (!written.ok()) std::abort();  // parsed numbers are finite, the depth is within the bound
  auto copied = sms::json::Marshal(sms::json::Copy(*value));
  if (!copied.ok() || *copied != *written) std::abort();
  auto again = sms::json::Parse(*written);
  if (!again.ok()) std::abort();
  auto rewritten = sms::json::Marshal(*again);
  if (!rewritten.ok() || *rewritten != *written) std::abort();
  return 0;
}
