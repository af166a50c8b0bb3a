// The one conversion between BSON and json::Value, used by every helper.
//
// Reading (BSON to JSON): documents and arrays as themselves; strings;
// booleans; null and undefined as null; int32 and int64 as integers; doubles
// as floating-point numbers; an object identifier as its 24-character
// hexadecimal text; a date as an RFC 3339 text in the local zone (fraction
// only when not zero, "Z" for a zero offset); decimal128 as its text; binary
// data as base64 text; a timestamp as {"t": seconds, "i": increment}; a
// regular expression as "/pattern/options"; JavaScript code and symbols as
// their text; min and max keys as {"$minKey": 1} and {"$maxKey": 1}.
//
// Writing (JSON to BSON): objects, arrays, strings, booleans and null as
// themselves; integers as int32 when they fit, else int64; floating-point
// numbers as doubles. An object that is exactly {"$oid": "<24 hex>"} becomes
// an object identifier and one that is exactly {"$date": <RFC 3339 text or
// integer milliseconds>} a date, so that callers can write both kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/mongodb/internal/wrappers.h"

namespace sms::mongodb::internal {

// A JSON object as a BSON document (kInvalid error for anything else, for a
// key holding a NUL byte, for a malformed extended value or, with
// json::DepthError, for one nested deeper than json::kMaxDepth).
Result<BsonPtr> ToBson(const json::Value& object);
// Appends `value` to `doc` under `key` (ToBson has checked the depth).
Status AppendValue(bson_t* doc, std::string_view key, const json::Value& value);
// A BSON document as a JSON object; json::DepthError for one nested deeper
// than json::kMaxDepth.
Result<json::Value> FromBson(const bson_t* doc);

// Dates as milliseconds since the epoch <-> RFC 3339 text in the local zone.
std::string FormatDate(std::int64_t millis);
std::optional<std::int64_t> ParseDate(std::string_view text);

}  // namespace sms::mongodb::internal
