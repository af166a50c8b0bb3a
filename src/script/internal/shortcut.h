// Answers the service gives itself for scripts whose outcome needs no run and
// no context: the same text, byte for byte, that an evaluator gives for them.
//
//   a lone identifier that names no global: "ReferenceError: <name> is not
//     defined (line 1)". Only names made of ASCII letters, digits, "_", "$"
//     and CJK ideographs are decided here (their characters are identifier
//     characters in every Unicode version an engine may carry); reserved and
//     contextual words go to an evaluator.
//   a text starting {"<key>": (an object written as JSON, which a script reads
//     as a block holding a string and then a stray colon): "SyntaxError:
//     Unexpected token ':' (line 1)". Only keys without escapes and line
//     breaks are decided here.
//
// Everything else goes to an evaluator. A table test compares both ways.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "src/base/error.h"

namespace sms::script::internal {

// The names a fresh global scope binds, as the evaluator reports them.
using GlobalNames = std::unordered_set<std::string>;

// The error the script would end with, or nullopt when an evaluator must
// run it.
std::optional<Error> AnswerWithoutRunning(std::string_view source, const GlobalNames& globals);

}  // namespace sms::script::internal
