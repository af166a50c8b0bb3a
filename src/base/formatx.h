// Copies of generic documents.
#pragma once

#include "src/base/json.h"

namespace sms::formatx {

// A copy of `value`: documents and lists are copied at every depth, so the
// copy can be changed without touching the original. Thread-safe.
json::Value DeepCopy(const json::Value& value);

}  // namespace sms::formatx
