/*
 * Binds JSON names to the members of the two configuration records, so the JSON reader can fill
 * them.
 */
#include "src/sms_node/sms_handler_config.h"

namespace sms::sms_node {

// Also serves the elements of the "users", "department" and "role" lists in the record below.
void DecodeFields(json::FieldReader& r, GeneralIDName& record) {
  r.Field("id", record.ID).Field("name", record.Name);
}

void DecodeFields(json::FieldReader& r, SmsHandlerConfig& record) {
  r.Field("content", record.Content)
      .Field("title", record.Title)
      .Field("users", record.Users)
      .Field("department", record.Department)
      .Field("role", record.Role)
      .Field("sendTo", record.SendTo)
      .Field("code", record.Code)
      .Field("signName", record.SignName)
      .Field("selectType", record.SelectType)
      .Field("query", record.Query);
}

}  // namespace sms::sms_node
