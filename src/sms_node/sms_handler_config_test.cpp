/*
 * Checks how JSON text becomes an SmsHandlerConfig: field names, letter case, absent values and
 * wrong types. Most tests go through Decode, which expects success; the last one calls the JSON
 * copy itself because it needs the error.
 */
#include "src/sms_node/sms_handler_config.h"

#include <gtest/gtest.h>

namespace sms::sms_node {
namespace {

// Failures here are recorded without stopping the test, so a failed copy still returns the record
// for the caller's checks.
SmsHandlerConfig Decode(const char* text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value.ok());
  SmsHandlerConfig config;
  Status st = json::CopyByJson(&config, &*value);
  EXPECT_TRUE(st.ok()) << st.message();
  return config;
}

TEST(SmsHandlerConfigTest, ReadsEveryFieldByItsJsonName) {
  SmsHandlerConfig c = Decode(R"({
    "content": "{\"code\":\"1\"}", "title": "t", "sendTo": "s", "code": "SMS_1", "signName": "平台",
    "selectType": "范围筛选", "users": [{"id": "a", "name": "A"}, {"name": "no id"}],
    "department": [{"id": "d"}], "role": [{"id": "r"}], "query": {"filter": {"name": "x"}},
    "unknown": 1})");
  // The content is a JSON string that itself holds JSON; only the outer escaping is removed and
  // the inner text stays a string.
  EXPECT_EQ(c.Content, R"({"code":"1"})");
  EXPECT_EQ(c.Title, "t");
  EXPECT_EQ(c.SendTo, "s");
  EXPECT_EQ(c.Code, "SMS_1");
  EXPECT_EQ(c.SignName, "平台");
  EXPECT_EQ(c.SelectType, kRangeSelection);
  ASSERT_EQ(c.Users.size(), 2u);
  EXPECT_EQ(c.Users[0].ID, "a");
  EXPECT_EQ(c.Users[0].Name, "A");
  // The second user has no "id", which leaves the member empty and still keeps the entry in the
  // list.
  EXPECT_EQ(c.Users[1].ID, "");
  ASSERT_EQ(c.Department.size(), 1u);
  EXPECT_EQ(c.Role.at(0).ID, "r");
  ASSERT_TRUE(c.Query.has_value());
  EXPECT_EQ(c.Query->at("filter"), json::Value::parse(R"({"name": "x"})"));
}

TEST(SmsHandlerConfigTest, KeysMatchWithoutRegardToCase) {
  SmsHandlerConfig c = Decode(R"({"SELECTTYPE": "x", "SignName": "y", "Users": [{"ID": "u"}]})");
  EXPECT_EQ(c.SelectType, "x");
  EXPECT_EQ(c.SignName, "y");
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Users[0].ID, "u");
}

TEST(SmsHandlerConfigTest, AbsentNullAndEmptyQueryDiffer) {
  EXPECT_FALSE(Decode(R"({})").Query.has_value());
  EXPECT_FALSE(Decode(R"({"query": null})").Query.has_value());
  // An empty object is a value that is present with no entries, unlike the two cases above.
  auto empty = Decode(R"({"query": {}})").Query;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SmsHandlerConfigTest, WrongKindsAreErrors) {
  // A string where a list belongs, a string where an object belongs, and a number where a string
  // belongs: none is converted.
  for (const char* text : {R"({"users": "a,b"})", R"({"query": "x"})", R"({"code": 5})"}) {
    auto value = json::Parse(text);
    ASSERT_TRUE(value.ok());
    SmsHandlerConfig config;
    Status st = json::CopyByJson(&config, &*value);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_TRUE(st.message().starts_with("unable to unmarshal into dst: json: cannot unmarshal "))
        << st.message();
  }
}

}  // namespace
}  // namespace sms::sms_node
