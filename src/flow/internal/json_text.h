// Scanning helpers over raw JSON text, shared by the path reader and the
// value conversions. Lenient where JSON allows no doubt, strict where a value
// could be misread: every function stays inside the text it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/flow/document.h"

namespace sms::flow::internal {

inline constexpr std::size_t kMalformed = std::string_view::npos;

// The first position at or after `i` that is not JSON white space.
std::size_t SkipSpace(std::string_view s, std::size_t i);

// The end of the value starting at s[i] (no white space before it), or
// kMalformed. Lists and objects are matched by their brackets.
std::size_t SkipValue(std::string_view s, std::size_t i);

// The kind of the (well-formed) value starting at s[i].
JsonKind KindAt(std::string_view s, std::size_t i);

// The characters of a quoted JSON string, escapes resolved; an invalid or
// lone surrogate escape becomes U+FFFD.
std::string Unquote(std::string_view quoted);

}  // namespace sms::flow::internal
