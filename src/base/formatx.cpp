#include "src/base/formatx.h"

namespace sms::formatx {

json::Value DeepCopy(const json::Value& value) {
  // A JSON value owns its members, so its copy is a deep one.
  return json::Value(value);
}

}  // namespace sms::formatx
