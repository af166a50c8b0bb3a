// Recipient resolution of the SMS node: from a job's recipient settings to the
// phone text, the recipients' numbers joined by ",".
//
// Record selection filters the platform's users by the chosen identifiers;
// range selection takes the designer's query, turns its "@#$" spellings into
// "$" and its "createTime" period keywords into time ranges. Either way the
// core service is asked for the matching users' "id" and "phone" through the
// platform API client, and the numbers are collected in the reply's order.
//
// Thread safety: the functions keep no state. The API client is shared and
// safe for concurrent use; everything else belongs to the calling job.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/timex.h"
#include "src/sms_node/sms_handler_config.h"

namespace sms::sms_node {

using Query = std::optional<std::map<std::string, json::Value>>;
using UserRecord = std::map<std::string, json::Value>;

// The outcome of a resolution that did not fail: `phones` is the phone text,
// or absent when record selection had no users (nothing to send).
struct Recipients {
  std::optional<std::string> phones;
};

// Resolves the recipients of one job. Failures are logged here and returned
// unchanged; "记录选择长度为0" is logged when record selection has no users.
Result<Recipients> ResolveRecipients(const Context& ctx, api::Client& client, const std::string& project,
                                     const SmsHandlerConfig& config,
                                     const timex::Clock& now = timex::SystemNow);

// {"_id": {"$in": [the ID of each user, in order, duplicates kept]}}.
json::Value RecordFilter(const std::vector<GeneralIDName>& users);

// The recipient filter of range selection: the query written as JSON with
// every "@#$" turned into "$", read back; its "filter" member when that is an
// object, else the whole query (null when there is none); then its top-level
// "createTime" and those in the objects of a top-level "$or" list converted
// (ConvertCreateTime). Errors are the writer's or the reader's, logged.
Result<json::Value> RangeFilter(const Context& ctx, const Query& query,
                                const timex::Clock& now = timex::SystemNow);

// A "createTime" value as the query sends it:
//   a period keyword                 {"$gte": start, "$lt": end}
//   another text that reads as a date-time by its own layout   that time
//   an object of operators           each text operand converted: a keyword
//                                    compares with the whole period ("$gte" K
//                                    and "$lt" K use its start, "$gt" K becomes
//                                    "$gte" its end, "$lte" K becomes "$lt" its
//                                    end); other operators keep their operand
//   anything else                    unchanged
// Times are RFC 3339 texts in the local zone.
json::Value ConvertCreateTime(const json::Value& value, const timex::Clock& now = timex::SystemNow);

// The phone text of a reply: the text "phone" of each record with a text
// "id" (a later record with the same "id" stands for both), in reply order,
// joined by ","; empty phone texts are left out.
std::string PhoneText(const std::vector<UserRecord>& users);

// A value in the structural form of the log lines: maps as
// map[key:value ...] with sorted keys, lists as [a b], texts bare, null as
// <nil>, numbers in their shortest form (1e+06 from a million up).
using text::StructText;

}  // namespace sms::sms_node
