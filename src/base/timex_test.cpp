/*
 * Checks the calendar helpers against fixed dates and zones, from keyword periods to the reading
 * and writing of date-time texts. Most expectations are RFC 3339 strings, so FormatRFC3339 is the
 * common yardstick, and it has a test of its own that starts from instants built in UTC. Texts
 * take a two-step path: FormatTimeFormat derives a layout, then ConvertStringToTime reads the text
 * against it. The tests share the process's TZ variable, which the fixture sets before and after
 * each one; dates come from a fixed clock, so results don't depend on the day of the run.
 */
#include "src/base/timex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace sms::timex {
namespace {

using namespace std::chrono;

// Runs every test in a zone eight hours east of UTC without daylight saving,
// so local midnights differ visibly from UTC ones.
class TimexTest : public ::testing::Test {
 protected:
  // In POSIX zone strings the sign counts westward, so CST-8 lies eight hours east of UTC and
  // prints as +08:00.
  void SetUp() override { SetZone("CST-8"); }
  // A test may switch zones midway, even return early from a failed ASSERT; setting the zone again
  // here keeps that from leaking into code that runs later in the process.
  void TearDown() override { SetZone("CST-8"); }
  static void SetZone(const char* tz) {
    // The last argument makes setenv replace a TZ that is already set, so the machine's own zone
    // can't influence the results.
    setenv("TZ", tz, 1);
    // The C library keeps its own parsed copy of the zone, and localtime_r isn't required to
    // reread TZ by itself, so tzset must follow each change.
    tzset();
  }
};

year_month_day Ymd(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

// A clock fixed at noon local (04:00 UTC in CST-8) of the given date.
Clock NoonOf(year_month_day date) {
  // The addition is done in UTC, so this is noon only under CST-8; a test that changes the zone
  // gets another local hour from the same clock.
  Time t = time_point_cast<nanoseconds>(sys_days(date) + 4h);
  return [t] { return t; };
}

struct KeywordCase {
  year_month_day today;
  const char* keyword;
  const char* start;
  const char* end;
};

TEST_F(TimexTest, KeywordRangesAtFixedDates) {
  // The dates sit on edges: the week of 31 December ends in January, and the day before 1 March is
  // the 28th in 2021 but the 29th in 2020.
  const KeywordCase cases[] = {
      // Sunday 16 May 2021 is day 7 of the week that began on Monday 10 May.
      {Ymd(2021, 5, 16), "本周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {Ymd(2021, 5, 16), "上周", "2021-05-03T00:00:00+08:00", "2021-05-10T00:00:00+08:00"},
      {Ymd(2021, 5, 17), "本周", "2021-05-17T00:00:00+08:00", "2021-05-24T00:00:00+08:00"},
      {Ymd(2021, 5, 17), "上周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {Ymd(2021, 5, 17), "今天", "2021-05-17T00:00:00+08:00", "2021-05-18T00:00:00+08:00"},
      {Ymd(2021, 3, 1), "昨天", "2021-02-28T00:00:00+08:00", "2021-03-01T00:00:00+08:00"},
      {Ymd(2020, 3, 1), "昨天", "2020-02-29T00:00:00+08:00", "2020-03-01T00:00:00+08:00"},
      {Ymd(2021, 12, 31), "明天", "2022-01-01T00:00:00+08:00", "2022-01-02T00:00:00+08:00"},
      {Ymd(2021, 12, 31), "本周", "2021-12-27T00:00:00+08:00", "2022-01-03T00:00:00+08:00"},
      // The year periods start on the first of the current month.
      {Ymd(2021, 5, 15), "今年", "2021-05-01T00:00:00+08:00", "2022-05-01T00:00:00+08:00"},
      {Ymd(2021, 5, 15), "去年", "2020-05-01T00:00:00+08:00", "2021-05-01T00:00:00+08:00"},
      {Ymd(2021, 5, 15), "明年", "2022-05-01T00:00:00+08:00", "2023-05-01T00:00:00+08:00"},
      {Ymd(2021, 1, 20), "去年", "2020-01-01T00:00:00+08:00", "2021-01-01T00:00:00+08:00"},
      {Ymd(2021, 12, 3), "去年", "2020-12-01T00:00:00+08:00", "2021-12-01T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    // Each row shares the same assertions below, so the trace puts keyword and date into a
    // failure's message; without it the failing row would be unknown.
    SCOPED_TRACE(testing::Message() << c.keyword << " on " << static_cast<int>(c.today.year()) << "-"
                                    << static_cast<unsigned>(c.today.month()) << "-"
                                    << static_cast<unsigned>(c.today.day()));
    auto range = KeywordRange(c.keyword, NoonOf(c.today));
    // Must stay an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(FormatRFC3339(range->start), c.start);
    EXPECT_EQ(FormatRFC3339(range->end), c.end);
  }
}

TEST_F(TimexTest, KeywordsUseTheLocalDateNotTheUtcOne) {
  // 17 May 2021 01:00 local is still 16 May in UTC.
  Time t = time_point_cast<nanoseconds>(sys_days(Ymd(2021, 5, 16)) + 17h);
  // The lambda returns the same instant on every call, which matters since each bound of a period
  // asks the clock again.
  auto range = KeywordRange("今天", [t] { return t; });
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(FormatRFC3339(range->start), "2021-05-17T00:00:00+08:00");
}

TEST_F(TimexTest, OnlyExactKeywordsMatch) {
  // Near misses only: added blanks, a cut-off or doubled keyword, a translation, and a day word
  // that isn't among the eight.
  for (const char* text : {" 今天", "今天 ", "今", "today", "", "前天", "今天今天"}) {
    EXPECT_FALSE(KeywordRange(text, NoonOf(Ymd(2021, 5, 16))).has_value()) << text;
  }
}

TEST_F(TimexTest, DayAndYearOffsetsRollOver) {
  auto clock = NoonOf(Ymd(2021, 1, 31));
  EXPECT_EQ(FormatRFC3339(GetUnixToNewTimeDay(1, clock)), "2021-02-01T00:00:00+08:00");
  // Day 31 - 31 is day 0 of January, which normalizes to the last day of December.
  EXPECT_EQ(FormatRFC3339(GetUnixToNewTimeDay(-31, clock)), "2020-12-31T00:00:00+08:00");
  EXPECT_EQ(FormatRFC3339(GetUnixToOldYearTime(0, 1, clock)), "2020-12-01T00:00:00+08:00");
  // A negative month offset moves forward: month 1 + 12 = 13 of 2020 becomes January 2021.
  EXPECT_EQ(FormatRFC3339(GetUnixToOldYearTime(1, -12, clock)), "2021-01-01T00:00:00+08:00");
}

TEST_F(TimexTest, Rfc3339Output) {
  Time t = time_point_cast<nanoseconds>(sys_days(Ymd(2021, 5, 1)) + 2h + 20min + 30s);
  EXPECT_EQ(FormatRFC3339(t), "2021-05-01T10:20:30+08:00");
  EXPECT_EQ(FormatRFC3339(t + 500ms), "2021-05-01T10:20:30.5+08:00");
  EXPECT_EQ(FormatRFC3339(t + 123456789ns, Location::kUTC), "2021-05-01T02:20:30.123456789Z");
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2021-05-01T02:20:30Z");
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  // The rule string has daylight saving from March to November, so 1 May is four hours behind UTC
  // and 02:20:30 falls on the previous evening.
  EXPECT_EQ(FormatRFC3339(t), "2021-04-30T22:20:30-04:00");
  // 180 days earlier is 2 November 02:20:30 UTC, after the change back on 1 November 2020, hence
  // five hours; the offset must follow the instant shown, not the current date.
  EXPECT_EQ(FormatRFC3339(t - days(180)), "2020-11-01T21:20:30-05:00");
}

struct LayoutCase {
  const char* text;
  const char* layout;
};

TEST_F(TimexTest, LayoutsFollowTheTextsShape) {
  // Lengths count bytes and pick the layout. A text with six fraction digits and an offset has 32,
  // giving 32 - 26 = 6 f; one ending in ".5Z" has 22, giving 22 - 21 = 1. Length 21 with a Z
  // matches no rule and falls back to the base.
  const LayoutCase cases[] = {
      {"2021-05-01", "YYYY-MM-DD"},
      {"2021-5-1", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01 10:20:30", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01T10:20:30", "YYYY-MM-DDThh:mm:ss"},
      {"2021-05-01 10:20:30.123", "YYYY-MM-DD hh:mm:ss"},
      {"2021-05-01T10:20:30+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
      {"2021-05-01T10:20:30.5+08:00", "YYYY-MM-DDThh:mm:ss.f+08:00"},
      {"2021-05-01T10:20:30.123456-07:00", "YYYY-MM-DDThh:mm:ss.ffffff-07:00"},
      {"2021-05-01T10:20:30Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2021-05-01T10:20:30.5Z", "YYYY-MM-DDThh:mm:ss.fZ"},
      {"2021-05-01T10:20:30.Z", "YYYY-MM-DDThh:mm:ss"},
      {"指定时间", "YYYY-MM-DD hh:mm:ss"},
  };
  // ToString writes fields and literals alike, so this comparison can't tell a copied "YY" from a
  // year field; the next test looks at the element's kind instead.
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormat(c.text).ToString(), c.layout) << c.text;
}

TEST_F(TimexTest, CopiedEndingsStayLiterals) {
  // An ending whose characters look like fields is still matched literally.
  Layout layout = FormatTimeFormat("2021-05-01T10:20:30YYMMDD");
  // Calling back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(layout.elements.empty());
  EXPECT_EQ(layout.elements.back().kind, LayoutElement::Kind::kLiteral);
  EXPECT_EQ(layout.elements.back().literal, "YYMMDD");
  auto read = ConvertStringToTime(layout, "2021-05-01T10:20:30YYMMDD", Location::kLocal);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(FormatRFC3339(*read), "2021-05-01T10:20:30+08:00");
}

struct ReadCase {
  const char* text;
  const char* local;  // the time read, as RFC 3339 in CST-8
};

TEST_F(TimexTest, ReadsTextsWithTheirOwnLayout) {
  // Fractions arrive by two routes: the 23-byte "10:20:30.123" text gets the base layout and its
  // digits are picked up after the seconds, while ".25Z" has fraction fields of its own (23 - 21 =
  // 2).
  const ReadCase cases[] = {
      {"2021-05-01", "2021-05-01T00:00:00+08:00"},
      {"2021-05-01 10:20:30", "2021-05-01T10:20:30+08:00"},
      {"2021-05-01T10:20:30", "2021-05-01T10:20:30+08:00"},
      {"2021-05-01 10:20:30.123", "2021-05-01T10:20:30.123+08:00"},
      {"2021-05-01T10:20:30.5", "2021-05-01T10:20:30.5+08:00"},
      {"2021-05-01T10:20:30.123456", "2021-05-01T10:20:30.123456+08:00"},
      // A trailing Z or offset leaves the zone local.
      {"2021-05-01T10:00:00Z", "2021-05-01T10:00:00+08:00"},
      {"2021-05-01T10:00:00+08:00", "2021-05-01T10:00:00+08:00"},
      {"2021-05-01T10:00:00-07:00", "2021-05-01T10:00:00+08:00"},
      {"2021-05-01T10:20:30.25Z", "2021-05-01T10:20:30.25+08:00"},
      {"2021-05-01T10:20:30.125+01:00", "2021-05-01T10:20:30.125+08:00"},
      {"2020-02-29", "2020-02-29T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    auto read = ConvertStringToTime(FormatTimeFormat(c.text), c.text, Location::kLocal);
    // The streamed message is evaluated only when the assertion fails, so error() is never asked
    // of a successful result.
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
    EXPECT_EQ(FormatRFC3339(*read), c.local) << c.text;
  }
}

TEST_F(TimexTest, HourAcceptsOneDigit) {
  Layout layout = FormatTimeFormat("2021-05-01 10:20:30");
  // Read and written in UTC, so the fixture's zone plays no part in the expected hour.
  auto read = ConvertStringToTime(layout, "2021-05-01 9:20:30", Location::kUTC);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(FormatRFC3339(*read, Location::kUTC), "2021-05-01T09:20:30Z");
}

struct BadCase {
  const char* text;
  const char* error;
};

TEST_F(TimexTest, MismatchesAreErrors) {
  // Two forms of message appear: a shape that doesn't fit names the layout and the unread rest,
  // while a field with a value out of range names only the text and the field.
  const BadCase cases[] = {
      {"2021-5-1", "parsing time \"2021-5-1\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"5-1\" as \"MM\""},
      {"2021-05-01x", "parsing time \"2021-05-01x\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"x\" as \" \""},
      {"2021-13-01", "parsing time \"2021-13-01\": month out of range"},
      {"2021-02-29", "parsing time \"2021-02-29\": day out of range"},
      {"2021-05-01 24:00:00", "parsing time \"2021-05-01 24:00:00\": hour out of range"},
      {"2021-05-01 10:60:00", "parsing time \"2021-05-01 10:60:00\": minute out of range"},
      {"2021-05-01 10:20:60", "parsing time \"2021-05-01 10:20:60\": second out of range"},
      {"指定时间",
       "parsing time \"指定时间\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"指定时间\" as \"YYYY\""},
      {"", "parsing time \"\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"\" as \"YYYY\""},
      // 25 bytes: the last six (".12345") are copied, but the fraction after the seconds took them.
      {"2021-05-01 10:20:30.12345",
       "parsing time \"2021-05-01 10:20:30.12345\" as \"YYYY-MM-DD hh:mm:ss.12345\": cannot parse \"\" as "
       "\".12345\""},
      {"2021-05-01T10:20:30.5Zx",
       "parsing time \"2021-05-01T10:20:30.5Zx\" as \"YYYY-MM-DDThh:mm:ss.ffZ\": cannot parse \"5Zx\" as "
       "\"ff\""},
  };
  for (const auto& c : cases) {
    auto read = ConvertStringToTime(FormatTimeFormat(c.text), c.text, Location::kLocal);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// Readings beyond the nanosecond count are refused instead of wrapping
// around (9999-12-31 once became 1816-03-29); the edges still read.
TEST_F(TimexTest, FarOffDatesAreRefusedNotWrapped) {
  // The count's lower edge is 1677-09-21 00:12:43.145224192, so the whole second :43 lies just
  // before it; at the upper end :17 lies just past 23:47:16.854775807.
  const char* refused[] = {"0001-01-01",          "1600-02-29", "1677-09-21 00:12:43",
                           "2262-04-11 23:47:17", "2300-01-01", "9999-12-31T23:59:59"};
  for (const char* text : refused) {
    auto read = ConvertStringToTime(FormatTimeFormat(text), text, Location::kUTC);
    ASSERT_FALSE(read.ok()) << text << " read as " << FormatRFC3339(*read, Location::kUTC);
    EXPECT_EQ(read.error().message(), fmt::format("parsing time \"{}\": outside the times that can be held "
                                                  "(1677-09-21T00:12:43Z to 2262-04-11T23:47:16Z)",
                                                  text));
  }
  // With a fraction of .2 the second :43 is inside again, so the limit has to be checked with the
  // fraction included, not on whole seconds.
  const std::pair<const char*, const char*> held[] = {
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},
      {"1677-09-21T00:12:43.2Z", "1677-09-21T00:12:43.2Z"},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"1970-01-01", "1970-01-01T00:00:00Z"},
  };
  for (const auto& [text, want] : held) {
    auto read = ConvertStringToTime(FormatTimeFormat(text), text, Location::kUTC);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
    EXPECT_EQ(FormatRFC3339(*read, Location::kUTC), want);
  }
}

TEST_F(TimexTest, ExtraTextIsAnError) {
  // The layout comes from the ten-byte date on purpose: the eleven-byte text's own layout would
  // take the blank as its separator and fail on the missing hour instead.
  auto read = ConvertStringToTime(FormatTimeFormat("2021-05-01"), "2021-05-01 ", Location::kLocal);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "parsing time \"2021-05-01 \": extra text: \" \"");
}

}  // namespace
}  // namespace sms::timex
