// The variable document: a job's process variables as one JSON text, and the
// path language used to read values out of it.
//
// Paths are dotted: object keys separated by ".", a decimal number selecting
// a list element, and a backslash making the next character literal
// ('a\.b' is the key "a.b"). Beyond that:
//   - "*" (any run of characters) and "?" (any one character) in a key select
//     the first key of the object that matches;
//   - "#" on a list is its length; "list.#.key" collects "key" of every
//     element that has it into a list.
// Lookups work over the raw text, so a value's text keeps the form it has in
// the document (numbers as written, objects with their keys in order).
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"

namespace sms::flow {

enum class JsonKind { kNull, kFalse, kTrue, kNumber, kString, kObject, kArray };

// A value found by a path: its kind and its JSON text as the document holds it.
struct Found {
  JsonKind kind = JsonKind::kNull;
  std::string raw;

  friend bool operator==(const Found&, const Found&) = default;
};

// Writes the decoded variables as the document: the shared JSON writer's
// compact text, keys in ascending order. A writer error is returned unchanged.
Result<std::string> WriteVariableDocument(const json::Value& variables);

// The value at `path` in the JSON text `document`, or nullopt when the path
// does not exist there (a value of null exists). Malformed text yields
// whatever could be read before the fault, never more.
std::optional<Found> Lookup(std::string_view document, std::string_view path);

// The text form: a string's characters; a number as written when that is an
// optional "-" and digits only, otherwise the shortest decimal of its value
// without an exponent; "true" or "false"; the empty text for null and for
// nothing found; an object or list as its JSON text in the document.
std::string TextForm(const std::optional<Found>& found);

// The typed value: string, double, boolean, null, or a map or list of such
// values (numbers inside them doubles as well).
json::Value TypedValue(const Found& found);

// A found value for a text (as FindExtra returns for the time).
Found FoundString(std::string_view text);

}  // namespace sms::flow
