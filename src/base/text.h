// Text helpers shared by the whole service: replacement, quoting for
// messages, UTF-8 decoding and encoding, and the structural form of a value
// in log lines. All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/json.h"

namespace sms::text {

// Every occurrence of `from`, found left to right without overlap, replaced by `to`.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `text` in double quotes with escapes for quotes, backslashes, control and
// format characters (\", \\, \n, \x1b, \u2028, ...) and for bytes that are not
// UTF-8 (\xff); printable Unicode is kept as it is.
std::string Quote(std::string_view text);

// The code point of the UTF-8 sequence at text[i] and its length; length 0
// for an invalid sequence (truncated, overlong, a surrogate, above U+10FFFF).
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendRune(std::string& out, std::uint32_t cp);

// The structural form of a value in log lines: "map[k:v k2:v2]" for
// documents (keys in ascending order), "[a b]" for lists, strings as they
// are, numbers in the shortest form (an exponent below 1e-4 and from 1e21),
// "<nil>" for null.
std::string StructText(const json::Value& value);

}  // namespace sms::text
