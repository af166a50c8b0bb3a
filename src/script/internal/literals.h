// Texts that can run in a context shared with others of their kind.
#pragma once

#include <string_view>

namespace sms::script::internal {

// A text made of string literals, digits, whitespace and operator signs,
// with no letter outside its strings and no bracket: it names nothing, so it
// can neither read nor change anything a context holds, and any context made
// from the same snapshot gives it the same outcome (`'SMS_' + 123`,
// `(12 + 30) * 1.5`, `"张三" + "先生"`).
bool IsLiteralsOnly(std::string_view source);

}  // namespace sms::script::internal
