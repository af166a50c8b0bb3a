/*
 * Maps JSON keys onto the members of two records, one Field call per key in a chain on the reader.
 */
#include "src/sms/sms_handler_config.h"

namespace sms::entity {

void DecodeFields(json::FieldReader& r, GenrealIDName& record) {
  r.Field("id", record.ID).Field("name", record.Name);
}

void DecodeFields(json::FieldReader& r, SmsHandlerConfig& record) {
  // The strings are the JSON names and need not match the members: "selectType" fills SelectTyp.
  r.Field("content", record.Content)
      .Field("title", record.Title)
      .Field("users", record.Users)
      .Field("department", record.Department)
      .Field("role", record.Role)
      .Field("sendTo", record.SendTo)
      .Field("code", record.Code)
      .Field("signName", record.SignName)
      .Field("selectType", record.SelectTyp)
      .Field("query", record.Query);
}

}  // namespace sms::entity
