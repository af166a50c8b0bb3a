// Values a placeholder can name beyond the process variables: the time, a
// project's system variable, and a field of a platform record that a
// variable refers to by "id" and "_tableName".
#pragma once

#include <string>
#include <string_view>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/flow/document.h"

namespace sms::flow {

// A project system variable as the platform returns it.
struct SystemVariable {
  std::string Uid;    // "uid"
  std::string Type;   // "type"
  json::Value Value;  // "value", any JSON value
};
void DecodeFields(json::FieldReader& r, SystemVariable& variable);

// Resolves a placeholder path the variables do not hold:
//   "#$time" / "#$time,date"         the host's local time, "2006-01-02 15:04:05" / "2006-01-02";
//   "...#$systemVariable.<uid>..."   the value of the project's system variable <uid>;
//   "<anchor path>.<field path>"     the field of the record the reference object at the anchor names.
// The anchor is the first "."-separated element starting with "#$" (at least
// two characters), else the first element. Requests carry the header
// "x-request-project" with the text of "#project" and are bounded by the
// client's own time-out, not by `ctx`.
//
// Keeps no state; safe from any thread (the client is shared by contract).
Result<Found> FindExtra(const Context& ctx, api::Client& client, std::string_view path,
                        std::string_view document);

}  // namespace sms::flow
