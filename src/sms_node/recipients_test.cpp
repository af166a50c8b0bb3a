/*
 * Checks the recipient functions without any server: how chosen users become a filter, how a range
 * query is rewritten, how creation-time values are converted and how a reply becomes the phone
 * text. Expected filters are written as JSON and compared as parsed values, so their spacing does
 * not matter. The clock is fixed and the fixture sets the zone, which keeps the period bounds
 * constant.
 */
#include "src/sms_node/recipients.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace sms::sms_node {
namespace {

using namespace std::chrono;

json::Value J(const char* text) { return json::Value::parse(text); }

// Monday 17 May 2021, noon, in a zone eight hours east of UTC.
timex::Time Noon17May() { return time_point_cast<nanoseconds>(sys_days(year{2021} / 5 / 17) + 4h); }
timex::Time FixedNow() { return Noon17May(); }

class RecipientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are read and written in the local zone, so it must be set before any conversion; with
    // "CST-8" the expected texts end in +08:00.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  Context ctx_ = Context::Background();
};

// The end is the next midnight, which "$lt" excludes, so one day meets the next without gap or
// overlap.
constexpr const char* kToday = R"({"$gte": "2021-05-17T00:00:00+08:00", "$lt": "2021-05-18T00:00:00+08:00"})";

TEST_F(RecipientsTest, RecordFilterKeepsOrderAndDuplicates) {
  // The filter takes only the IDs: names are left out, and the empty ID stays in the list.
  std::vector<GeneralIDName> users = {{"a", "A"}, {"b", ""}, {"a", ""}, {"", "no id"}};
  EXPECT_EQ(RecordFilter(users), J(R"({"_id": {"$in": ["a", "b", "a", ""]}})"));
}

struct RangeCase {
  const char* name;
  const char* query;  // "absent" for no query
  // A std::string, because one case joins kToday into its text at run time.
  std::string filter;
};

// In the operator case, "$gt" yesterday becomes "$gte" yesterday's end, 17 May 00:00, and "$lte"
// this week becomes "$lt" the week's end, 24 May 00:00. Conversion stops at the top-level member
// and the elements of a top-level "$or", so the same keyword under "$and" or in a nested "$or"
// stays a text.
TEST_F(RecipientsTest, RangeFilters) {
  const RangeCase cases[] = {
      {"filter member with an @#$or list; other members dropped",
       R"({"filter": {"@#$or": [{"createTime": "今天"}, {"name": "x"}, 5]}, "limit": 10})",
       std::string(R"({"$or": [{"createTime": )") + kToday + R"(}, {"name": "x"}, 5]})"},
      {"no filter member: the whole query", R"({"createTime": "去年", "group": "g1"})",
       R"({"createTime": {"$gte": "2020-05-01T00:00:00+08:00", "$lt": "2021-05-01T00:00:00+08:00"}, "group": "g1"})"},
      {"absent query", "absent", "null"},
      {"empty query", "{}", "{}"},
      {"filter that is a text", R"({"filter": "f", "a": 1})", R"({"filter": "f", "a": 1})"},
      {"@#$ rewritten in names and texts, left to right",
       R"({"name": "a@#$b x@#@#$y", "@#$and": [{"createTime": "今天"}]})",
       R"({"name": "a$b x@#$y", "$and": [{"createTime": "今天"}]})"},
      {"deeper levels are not visited",
       R"({"$or": [{"$or": [{"createTime": "今天"}]}, {"other": {"createTime": "今天"}}]})",
       R"({"$or": [{"$or": [{"createTime": "今天"}]}, {"other": {"createTime": "今天"}}]})"},
      {"texts that are no keyword", R"({"createTime": " 今天", "$or": [{"createTime": "指定时间"}]})",
       R"({"createTime": " 今天", "$or": [{"createTime": "指定时间"}]})"},
      {"date-time texts name an exact time",
       R"({"createTime": "2021-05-01 10:20:30", "$or": [{"createTime": "2021-05-01"}]})",
       R"({"createTime": "2021-05-01T10:20:30+08:00", "$or": [{"createTime": "2021-05-01T00:00:00+08:00"}]})"},
      {"operators with keywords compare with the whole period",
       R"({"filter": {"createTime": {"@#$gt": "昨天", "$lte": "本周"}, "$or": [{"createTime": {"$lt": "明年"}}]}})",
       R"({"createTime": {"$gte": "2021-05-17T00:00:00+08:00", "$lt": "2021-05-24T00:00:00+08:00"},
           "$or": [{"createTime": {"$lt": "2022-05-01T00:00:00+08:00"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query query;
    // An unset query and an empty one are different inputs: the first gives a null filter, the
    // second an empty object.
    if (std::string_view(c.query) != "absent") query = J(c.query).get<std::map<std::string, json::Value>>();
    auto filter = RangeFilter(ctx_, query, FixedNow);
    ASSERT_TRUE(filter.ok()) << filter.error().message();
    EXPECT_EQ(*filter, J(c.filter.c_str())) << filter->dump();
  }
}

struct CreateTimeCase {
  const char* value;
  const char* converted;
};

// The row with "$lt" tomorrow and "$lte" today meets "$lt" twice, both times at 18 May 00:00, and
// gives one bound. "$ne" stays because it has no period bound, "$in" because its operand is a
// list, and "x" because it is neither keyword nor date.
TEST_F(RecipientsTest, CreateTimeValues) {
  const CreateTimeCase cases[] = {
      {R"("今天")", kToday},
      {R"("上周")", R"({"$gte": "2021-05-10T00:00:00+08:00", "$lt": "2021-05-17T00:00:00+08:00"})"},
      {R"("2021-05-01T10:00:00Z")", R"("2021-05-01T10:00:00+08:00")"},
      {R"("2021-5-1")", R"("2021-5-1")"},
      // Dates a time value cannot hold stay as given rather than wrapping to another century.
      {R"("9999-12-31")", R"("9999-12-31")"},
      {R"({"$lt": "9999-12-31T23:59:59", "$gte": "0001-01-01"})",
       R"({"$lt": "9999-12-31T23:59:59", "$gte": "0001-01-01"})"},
      {R"(12)", R"(12)"},
      {R"(null)", R"(null)"},
      {R"({"$gte": "今天"})", R"({"$gte": "2021-05-17T00:00:00+08:00"})"},
      {R"({"$lt": "今天"})", R"({"$lt": "2021-05-17T00:00:00+08:00"})"},
      {R"({"$gt": "今天"})", R"({"$gte": "2021-05-18T00:00:00+08:00"})"},
      {R"({"$lte": "今天"})", R"({"$lt": "2021-05-18T00:00:00+08:00"})"},
      {R"({"$ne": "今天", "$in": ["今天"]})", R"({"$ne": "今天", "$in": ["今天"]})"},
      {R"({"$gte": "2021-05-01", "$lt": "x"})", R"({"$gte": "2021-05-01T00:00:00+08:00", "$lt": "x"})"},
      // Two bounds on one operator keep the stricter; a converted bound outranks a kept operand.
      {R"({"$gte": "今天", "$gt": "今天"})", R"({"$gte": "2021-05-18T00:00:00+08:00"})"},
      {R"({"$gt": "昨天", "$gte": "2021-05-10"})", R"({"$gte": "2021-05-17T00:00:00+08:00"})"},
      {R"({"$lt": "明天", "$lte": "今天"})", R"({"$lt": "2021-05-18T00:00:00+08:00"})"},
      {R"({"$gt": "今天", "$gte": 5})", R"({"$gte": "2021-05-18T00:00:00+08:00"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertCreateTime(J(c.value), FixedNow), J(c.converted)) << c.value;
  }
}

struct PhoneCase {
  const char* name;
  const char* reply;
  const char* phones;
};

// In the first case the numeric id 4 and the numeric phone 5 are skipped as well, since only texts
// count. Two ids that share a number keep both entries, because records are matched by id and
// numbers are not compared.
TEST_F(RecipientsTest, PhoneTextWalksTheReply) {
  const PhoneCase cases[] = {
      {"records without text id or phone", R"([{"id": "u1", "phone": "p1"}, {"id": "u2"}, {"phone": "p2"},
          {"id": "u3", "phone": "p3"}, {"id": 4, "phone": "p4"}, {"id": "u5", "phone": 5}])",
       "p1,p3"},
      {"a repeated id stands for the later record twice",
       R"([{"id": "u1", "phone": "p1"}, {"id": "u2", "phone": "p2"}, {"id": "u1", "phone": "p9"}])",
       "p9,p2,p9"},
      {"empty phone texts are left out", R"([{"id": "a", "phone": ""}, {"id": "b", "phone": "p2"},
          {"id": "c", "phone": ""}, {"id": "d", "phone": "p4"}])",
       "p2,p4"},
      {"no duplicates removed, no blanks", R"([{"id": "a", "phone": "p1"}, {"id": "b", "phone": "p1"}])",
       "p1,p1"},
      {"empty reply", "[]", ""},
  };
  for (const auto& c : cases) {
    auto users = J(c.reply).get<std::vector<UserRecord>>();
    EXPECT_EQ(PhoneText(users), c.phones) << c.name;
  }
}

// Large numbers switch to the exponent form at a million: 123456 stays plain and 1000000 becomes
// 1e+06. On the small side 0.0001 stays plain and 0.00001 becomes 1e-05. Keys come out sorted, so
// "id" precedes "phone" although the input has them the other way round.
TEST_F(RecipientsTest, StructTextIsTheLogsStructuralForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"phone": "p1", "id": "u1"}, {"id": "u2"}])", "[map[id:u1 phone:p1] map[id:u2]]"},
      {R"({"n": null, "b": true, "l": [1, "a"], "m": {}})", "map[b:true l:[1 a] m:map[] n:<nil>]"},
      {"[123456, 1000000, 1234567, 0.5, 0.0001, 0.00001, -2.5e-7, 1e21]",
       "[123456 1e+06 1.234567e+06 0.5 0.0001 1e-05 -2.5e-07 1e+21]"},
  };
  for (const auto& [value, text] : cases) {
    auto parsed = json::Parse(value);  // numbers as doubles, as the reader gives them
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(StructText(*parsed), text);
  }
}

}  // namespace
}  // namespace sms::sms_node
