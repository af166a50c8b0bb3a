// The SMS node's configuration record, read from a job's node configuration
// (its custom header "config" after placeholder substitution).
//
// Members are matched to fields by their JSON names without regard to case;
// unknown members are ignored and missing ones leave a field empty.
//
// Thread safety: plain values; each job decodes its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/json.h"

namespace sms::sms_node {

// A reference to a platform record by identifier and display name.
struct GeneralIDName {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

// The text of SelectType that chooses range selection; any other text chooses
// record selection.
inline constexpr const char* kRangeSelection = "范围筛选";

struct SmsHandlerConfig {
  std::string Content;                    // "content": template parameters, sent unchanged
  std::string Title;                      // "title": not used
  std::vector<GeneralIDName> Users;       // "users": recipients of record selection (their ID)
  std::vector<GeneralIDName> Department;  // "department": not used
  std::vector<GeneralIDName> Role;        // "role": not used
  std::string SendTo;                     // "sendTo": not used
  std::string Code;                       // "code": the message template's code
  std::string SignName;                   // "signName": the signature name
  std::string SelectType;                 // "selectType": the recipient mode
  // "query": the designer's query for range selection; absent (not the same
  // as an empty object) when the configuration has none or null.
  std::optional<std::map<std::string, json::Value>> Query;
};

void DecodeFields(json::FieldReader& r, GeneralIDName& record);
void DecodeFields(json::FieldReader& r, SmsHandlerConfig& record);

}  // namespace sms::sms_node
