// Calendar helpers in the local time zone: local midnights relative to
// today, the eight relative period keywords ("今天", "上周", "去年", ...),
// date-time layouts derived from a text's shape, and RFC 3339 output.
//
// The local zone is the process's zone (the TZ environment variable, else
// the system's), read through localtime_r/mktime. Every function that needs
// "now" takes a clock, so that tests can fix the date.
//
// Thread safety: every function is stateless and may run on any thread. The
// zone is read by the C library on each call; changing TZ while other threads
// convert times is not supported (set it before threads start).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace sms::timex {

// An instant with nanosecond resolution. Which zone it is shown in is chosen
// when it is written (see FormatRFC3339).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Where "now" comes from. The default reads the system clock.
using Clock = std::function<Time()>;
Time SystemNow();

// The zone a wall-clock reading is interpreted in.
enum class Location { kLocal, kUTC };

// 00:00 local time on the calendar date (Y, M, D + n) of today. Days outside
// the month roll over into the neighbouring months and years.
Time GetUnixToNewTimeDay(int n, const Clock& now = SystemNow);

// 00:00 local time on day 1 of month M - m of year Y - n, where Y and M are
// today's year and month. Months outside 1..12 roll into neighbouring years.
Time GetUnixToOldYearTime(int n, int m, const Clock& now = SystemNow);

// A period [start, end): start inclusive, end exclusive.
struct Range {
  Time start;
  Time end;
};

// The period named by a keyword ("今天", "昨天", "明天", "本周", "上周",
// "今年", "去年", "明年"); nullopt for any other text. Matching is exact,
// byte for byte. Weeks run Monday to Monday (Sunday is day 7); the year
// periods begin on the first day of the current month. Each bound reads the
// clock anew.
std::optional<Range> KeywordRange(std::string_view text, const Clock& now = SystemNow);

// One element of a layout: a numeric field of fixed width, or a literal
// character sequence. Literals copied from a text stay literals, so they can
// never be mistaken for fields.
struct LayoutElement {
  enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };
  Kind kind = Kind::kLiteral;
  int width = 0;        // digits of a field (a fraction's digit count)
  std::string literal;  // kLiteral only
  friend bool operator==(const LayoutElement&, const LayoutElement&) = default;
};

// A date-time layout: a sequence of fields and literal characters.
struct Layout {
  std::vector<LayoutElement> elements;

  // The layout in the notation YYYY-MM-DD hh:mm:ss.fff with literals as they are.
  std::string ToString() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Derives a layout from the shape of `text`:
//   length 10                      YYYY-MM-DD
//   otherwise the base             YYYY-MM-DD{T or blank}hh:mm:ss  (T if the text has a "T")
//   no "Z", length 25              base + the text's last six characters (an offset)
//   no "Z", length >= 27           base + "." + (length-26) f + the text's last six characters
//   "Z", length 20                 base + "Z"
//   "Z", length >= 22              base + "." + (length-21) f + "Z"
//   any other length               the base alone
Layout FormatTimeFormat(std::string_view text);

// Reads `text` against `layout` as a wall-clock time in `location`. Fields take
// exactly their width (the hour also one digit); literals must be equal; where
// the layout has no fraction, "." and digits right after the seconds are read
// as one. Errors ("parsing time ...") name the text and what did not fit; a
// reading outside the instants a Time holds (about 1677-09-21 to 2262-04-11)
// is refused with such an error rather than wrapped around.
Result<Time> ConvertStringToTime(const Layout& layout, std::string_view text, Location location);

// RFC 3339 in the given zone, with a fraction only when it is not zero
// (trailing zeros dropped) and Z for a zero offset:
// 2021-05-10T00:00:00+08:00, 2021-05-01T10:20:30.5Z.
std::string FormatRFC3339(Time time, Location location = Location::kLocal);

}  // namespace sms::timex
