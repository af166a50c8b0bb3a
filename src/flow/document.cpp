#include "src/flow/document.h"

#include <charconv>

#include "src/flow/internal/json_text.h"

namespace sms::flow {
namespace {

bool IsPlainInteger(std::string_view raw) {
  std::size_t i = (!raw.empty() && raw[0] == '-') ? 1 : 0;
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

double NumberValue(std::string_view raw) {
  double value = 0;
  std::from_chars(raw.data(), raw.data() + raw.size(), value);  // out of range: left at 0
  return value;
}

}  // namespace

Result<std::string> WriteVariableDocument(const json::Value& variables) { return json::Marshal(variables); }

std::string TextForm(const std::optional<Found>& found) {
  if (!found) return "";
  switch (found->kind) {
    case JsonKind::kNull:
      return "";
    case JsonKind::kFalse:
      return "false";
    case JsonKind::kTrue:
      return "true";
    case JsonKind::kString:
      return internal::Unquote(found->raw);
    case JsonKind::kNumber:
      return IsPlainInteger(found->raw) ? found->raw : json::FormatPlainNumber(NumberValue(found->raw));
    case JsonKind::kObject:
    case JsonKind::kArray:
      return found->raw;
  }
  return "";
}

json::Value TypedValue(const Found& found) {
  switch (found.kind) {
    case JsonKind::kNull:
      return nullptr;
    case JsonKind::kFalse:
      return false;
    case JsonKind::kTrue:
      return true;
    case JsonKind::kString:
      return internal::Unquote(found.raw);
    case JsonKind::kNumber:
      return NumberValue(found.raw);
    case JsonKind::kObject:
    case JsonKind::kArray: {
      auto value = json::Parse(found.raw);
      return value.ok() ? std::move(*value) : json::Value();
    }
  }
  return nullptr;
}

Found FoundString(std::string_view text) {
  Found found{JsonKind::kString, {}};
  json::AppendQuoted(found.raw, text);
  return found;
}

}  // namespace sms::flow
