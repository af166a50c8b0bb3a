// Fuzzes the path reader of the variable document. Input: a path, a zero
// byte, then the JSON text (any bytes). Checks that a lookup stays inside the
// text, that a found value is a piece of it (or a list/length built by "#"),
// and that the conversions accept whatever was found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/flow/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  std::string_view path = input.substr(0, split), document = input.substr(split + 1);
  auto found = sms::flow::Lookup(document, path);
  (void)sms::flow::TextForm(found);
  if (!found) return 0;
  (void)sms::flow::TypedValue(*found);
  const bool built_by_count = path.find('#') != std::string_view::npos;
  if (!built_by_count && document.find(found->raw) == std::string_view::npos) std::abort();
  if (found->raw.empty()) std::abort();
  return 0;
}
