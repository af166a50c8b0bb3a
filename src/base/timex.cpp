/*
 * Converts between text and instants kept as 64-bit nanosecond counts from the Unix epoch, and
 * turns a few Chinese keywords into ranges of local time. To read a time, FormatTimeFormat derives
 * a Layout from the shape of a text, and ConvertStringToTime runs a Reader over the text, gets
 * Unix seconds from WallSeconds and lets Holds approve them before FromUnix multiplies.
 * FormatRFC3339 goes the other way through SplitUnix. Local results depend on the process-wide
 * zone of the C library, refreshed with tzset.
 */
#include "src/base/timex.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>

namespace sms::timex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct LocalDate {
  int year = 0;
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int weekday = 0;  // Monday 1 .. Sunday 7
};

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Whether an instant `secs` + `nanos` (0 <= nanos < 1e9) fits a Time.
bool Holds(time_t secs, long nanos) {
  // A 64-bit count spans -9223372036.854775808 to 9223372036.854775807 seconds. With seconds
  // rounded down, the earliest instant is second -9223372037 plus 145224192 nanoseconds, which is
  // what the edge comparisons below work out.
  constexpr std::int64_t kMax = std::numeric_limits<Time::rep>::max();
  constexpr std::int64_t kMin = std::numeric_limits<Time::rep>::min();
  const std::int64_t s = static_cast<std::int64_t>(secs);
  if (s > kMax / kNanosPerSecond || s < kMin / kNanosPerSecond - 1) return false;
  if (s == kMax / kNanosPerSecond) return nanos <= kMax % kNanosPerSecond;
  if (s == kMin / kNanosPerSecond - 1) return nanos >= kNanosPerSecond + kMin % kNanosPerSecond;
  return true;
}

// Counted so that no step leaves the range, even at the earliest instant.
Time FromUnix(time_t secs, long nanos = 0) {
  std::int64_t s = static_cast<std::int64_t>(secs);
  // Multiplying the lowest second, -9223372037, by 1e9 would overflow although the sum fits, so
  // one second is held back and the remainder subtracted: -2 s and 500000000 ns become -1000000000
  // - 500000000.
  if (s < 0 && nanos > 0) return Time(nanoseconds((s + 1) * kNanosPerSecond - (kNanosPerSecond - nanos)));
  return Time(nanoseconds(s * kNanosPerSecond + nanos));
}

// Splits an instant into whole seconds (rounded down) and the nanoseconds after them.
void SplitUnix(Time t, time_t* secs, long* nanos) {
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t whole = count / kNanosPerSecond;
  std::int64_t rest = count % kNanosPerSecond;
  // Division truncates toward zero, so -1500000000 first gives -1 and -500000000; the correction
  // makes it -2 and 500000000, the form FromUnix and the C calendar functions expect.
  if (rest < 0) {
    whole -= 1;
    rest += kNanosPerSecond;
  }
  *secs = static_cast<time_t>(whole);
  *nanos = static_cast<long>(rest);
}

LocalDate Today(const Clock& now) {
  time_t secs = 0;
  long nanos = 0;
  SplitUnix(now(), &secs, &nanos);
  tzset();  // pick up a changed TZ; localtime_r alone need not
  struct tm local {};
  localtime_r(&secs, &local);
  return LocalDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_wday == 0 ? 7 : local.tm_wday};
}

// A wall-clock reading, field by field as written.
struct WallClock {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long nanos = 0;
};

// The Unix seconds of a wall-clock reading in `location`; out-of-range months
// and days roll over.
time_t WallSeconds(const WallClock& c, Location location) {
  struct tm t {};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  // Lets mktime work out whether daylight saving time applies on that date; a 0 would assert
  // standard time and shift summer readings.
  t.tm_isdst = -1;
  return location == Location::kUTC ? timegm(&t) : mktime(&t);
}

Time LocalMidnight(int year, int month, int day) {
  const WallClock midnight{year, month, day};
  return FromUnix(WallSeconds(midnight, Location::kLocal), 0);
}

}  // namespace

Time SystemNow() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

// Moves by calendar days rather than by 24 hours, so the result is a local midnight even across a
// change of daylight saving time. Negative n goes back.
Time GetUnixToNewTimeDay(int n, const Clock& now) {
  LocalDate today = Today(now);
  return LocalMidnight(today.year, today.month, today.day + n);
}

// Returns the first day of a month, n years and m months back; negative values go forward. From
// February 2024 with n = 0 and m = 3 the month is -1, which mktime turns into November 2023.
Time GetUnixToOldYearTime(int n, int m, const Clock& now) {
  LocalDate today = Today(now);
  return LocalMidnight(today.year - n, today.month - m, 1);
}

// Only an exact match of the whole text counts; other text gives nullopt. For the day and week
// words the second bound is the midnight that opens the following day or week.
std::optional<Range> KeywordRange(std::string_view text, const Clock& now) {
  auto day = [&](int n) { return GetUnixToNewTimeDay(n, now); };
  auto year_start = [&](int n) { return GetUnixToOldYearTime(n, 0, now); };
  if (text == "今天") return Range{day(0), day(1)};
  if (text == "昨天") return Range{day(-1), day(0)};
  if (text == "明天") return Range{day(1), day(2)};
  if (text == "本周" || text == "上周") {
    // On a Wednesday w is 3: this week runs from day(-2), Monday, to day(5), the next Monday, and
    // last week from day(-9) to day(-2).
    int w = Today(now).weekday;
    if (text == "本周") return Range{day(1 - w), day(8 - w)};
    return Range{day(-6 - w), day(1 - w)};
  }
  if (text == "今年") return Range{year_start(0), year_start(-1)};
  if (text == "去年") return Range{year_start(1), year_start(0)};
  if (text == "明年") return Range{year_start(-1), year_start(-2)};
  return std::nullopt;
}

// ---- Layouts ----

namespace {

using Kind = LayoutElement::Kind;

LayoutElement Field(Kind kind, int width) { return LayoutElement{kind, width, {}}; }
LayoutElement Literal(std::string_view text) { return LayoutElement{Kind::kLiteral, 0, std::string(text)}; }

std::string FieldNotation(const LayoutElement& e) {
  switch (e.kind) {
    case Kind::kYear:
      return "YYYY";
    case Kind::kMonth:
      return "MM";
    case Kind::kDay:
      return "DD";
    case Kind::kHour:
      return "hh";
    case Kind::kMinute:
      return "mm";
    case Kind::kSecond:
      return "ss";
    case Kind::kFraction:
      return std::string(static_cast<std::size_t>(e.width), 'f');
    case Kind::kLiteral:
      return e.literal;
  }
  return {};
}

void AppendDate(Layout& layout) {
  layout.elements.insert(layout.elements.end(), {Field(Kind::kYear, 4), Literal("-"), Field(Kind::kMonth, 2),
                                                 Literal("-"), Field(Kind::kDay, 2)});
}

void AppendClock(Layout& layout, bool with_t) {
  layout.elements.insert(layout.elements.end(),
                         {Literal(with_t ? "T" : " "), Field(Kind::kHour, 2), Literal(":"),
                          Field(Kind::kMinute, 2), Literal(":"), Field(Kind::kSecond, 2)});
}

void AppendFraction(Layout& layout, std::size_t digits) {
  layout.elements.push_back(Literal("."));
  layout.elements.push_back(Field(Kind::kFraction, static_cast<int>(digits)));
}

}  // namespace

std::string Layout::ToString() const {
  std::string out;
  for (const auto& e : elements) out += FieldNotation(e);
  return out;
}

// Judges the text by its length and by whether it contains T or Z, not by its digits; wrong
// characters surface later in Reader. A length of 10 means a bare date.
Layout FormatTimeFormat(std::string_view text) {
  Layout layout;
  AppendDate(layout);
  const std::size_t length = text.size();
  if (length == 10) return layout;
  AppendClock(layout, text.find('T') != std::string_view::npos);
  if (text.find('Z') == std::string_view::npos) {
    if (length == 25) {
      // The offset is copied in as a literal, so Reader only checks that the same characters stand
      // there; the zone used is the Location given to ConvertStringToTime.
      layout.elements.push_back(Literal(text.substr(length - 6)));
    } else if (length >= 27) {
      // 19 characters of date and clock, the point and a 6-character offset make 26, so length 29
      // leaves 3 fraction digits.
      AppendFraction(layout, length - 26);
      layout.elements.push_back(Literal(text.substr(length - 6)));
    }
  } else {
    if (length == 20) {
      layout.elements.push_back(Literal("Z"));
    } else if (length >= 22) {
      AppendFraction(layout, length - 21);
      layout.elements.push_back(Literal("Z"));
    }
  }
  return layout;
}

// ---- Reading ----

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits of a fraction ("5" is half a second); digits after the ninth are ignored.
long FractionNanos(std::string_view digits) {
  long nanos = 0;
  // Pads short fractions with zeros to nine places: "25" gives 250000000.
  for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return nanos;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A cursor over one text: pos_ moves forward only past what has matched, and clock_ collects the
// fields. It keeps a reference and a view, so layout and text must outlive it.
class Reader {
 public:
  Reader(const Layout& layout, std::string_view text) : layout_(layout), text_(text) {}

  Result<WallClock> Read() {
    const auto& elements = layout_.elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!ReadElement(elements[i], FractionFollows(i))) return Mismatch(elements[i]);
    }
    if (pos_ != text_.size()) return Error(Prefix() + ": extra text: \"" + std::string(Rest()) + "\"");
    return CheckRanges();
  }

 private:
  // Whether the layout reads a fraction right after element i ("." and f's, or f's).
  bool FractionFollows(std::size_t i) const {
    // With a layout of ss, a point and fff, the seconds must leave the point alone, or the literal
    // after them would find nothing to match.
    const auto& e = layout_.elements;
    auto is_fraction = [&](std::size_t j) { return j < e.size() && e[j].kind == Kind::kFraction; };
    const bool dot_next = i + 1 < e.size() && e[i + 1].kind == Kind::kLiteral && e[i + 1].literal == ".";
    return is_fraction(i + 1) || (dot_next && is_fraction(i + 2));
  }

  std::string_view Rest() const { return text_.substr(pos_); }
  std::string Prefix() const { return fmt::format("parsing time \"{}\"", text_); }

  Error Mismatch(const LayoutElement& e) const {
    // pos_ still stands at the start of the failed element, so Rest shows where reading stopped:
    // 2024-0x-01 reports that 0x-01 cannot be parsed as MM.
    return Error(fmt::format("{} as \"{}\": cannot parse \"{}\" as \"{}\"", Prefix(), layout_.ToString(),
                             Rest(), FieldNotation(e)));
  }

  // Reads exactly `width` digits (or 1..width when `flexible`).
  bool Number(int width, bool flexible, int* out) {
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(width) && pos_ + n < text_.size() && IsDigit(text_[pos_ + n])) ++n;
    // Only hours are read as flexible, so 9:05 is accepted while minutes need both digits.
    if (n == 0 || (!flexible && n != static_cast<std::size_t>(width))) return false;
    *out = 0;
    for (std::size_t i = 0; i < n; ++i) *out = *out * 10 + (text_[pos_ + i] - '0');
    pos_ += n;
    return true;
  }

  // A "." and digits directly after the seconds, when the layout has no fraction there.
  void OptionalFraction() {
    // A point without a digit behind it is not consumed and is left for the next element or the
    // extra-text check.
    if (pos_ + 1 >= text_.size() || text_[pos_] != '.' || !IsDigit(text_[pos_ + 1])) return;
    std::size_t end = pos_ + 1;
    while (end < text_.size() && IsDigit(text_[end])) ++end;
    clock_.nanos = FractionNanos(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end;
  }

  bool ReadElement(const LayoutElement& e, bool fraction_follows) {
    switch (e.kind) {
      case Kind::kYear:
        return Number(4, false, &clock_.year);
      case Kind::kMonth:
        return Number(2, false, &clock_.month);
      case Kind::kDay:
        return Number(2, false, &clock_.day);
      case Kind::kHour:
        return Number(2, true, &clock_.hour);
      case Kind::kMinute:
        return Number(2, false, &clock_.minute);
      case Kind::kSecond:
        if (!Number(2, false, &clock_.second)) return false;
        if (!fraction_follows) OptionalFraction();
        return true;
      case Kind::kFraction: {
        const auto width = static_cast<std::size_t>(e.width);
        for (std::size_t i = 0; i < width; ++i)
          if (pos_ + i >= text_.size() || !IsDigit(text_[pos_ + i])) return false;
        clock_.nanos = FractionNanos(text_.substr(pos_, width));
        pos_ += width;
        return true;
      }
      case Kind::kLiteral:
        if (!Rest().starts_with(e.literal)) return false;
        pos_ += e.literal.size();
        return true;
    }
    return false;
  }

  Result<WallClock> CheckRanges() const {
    const char* what = nullptr;
    // Refuses what WallSeconds would otherwise roll over, such as 2023-02-29 becoming March 1. The
    // month is tested first because DaysIn uses it as an index. The clock fields need only upper
    // limits, since Number reads no sign.
    if (clock_.month < 1 || clock_.month > 12)
      what = "month";
    else if (clock_.day < 1 || clock_.day > DaysIn(clock_.month, clock_.year))
      what = "day";
    else if (clock_.hour > 23)
      what = "hour";
    else if (clock_.minute > 59)
      what = "minute";
    else if (clock_.second > 59)
      what = "second";
    if (what != nullptr) return Error(fmt::format("{}: {} out of range", Prefix(), what));
    return clock_;
  }

  const Layout& layout_;
  std::string_view text_;
  std::size_t pos_ = 0;
  WallClock clock_;
};

}  // namespace

Result<Time> ConvertStringToTime(const Layout& layout, std::string_view text, Location location) {
  auto read = Reader(layout, text).Read();
  if (!read.ok()) return read.error();
  const WallClock& c = *read;
  if (location == Location::kLocal) tzset();
  time_t secs = WallSeconds(c, location);
  // Has to come before FromUnix, whose product would overflow: the year 9999 lies above
  // 253000000000 seconds, far beyond the limit of 9223372036.
  if (!Holds(secs, c.nanos)) {
    return Error(
        fmt::format("parsing time \"{}\": outside the times that can be held "
                    "(1677-09-21T00:12:43Z to 2262-04-11T23:47:16Z)",
                    text));
  }
  return FromUnix(secs, c.nanos);
}

std::string FormatRFC3339(Time time, Location location) {
  time_t secs = 0;
  long nanos = 0;
  SplitUnix(time, &secs, &nanos);
  struct tm t {};
  if (location == Location::kUTC) {
    gmtime_r(&secs, &t);
  } else {
    tzset();
    localtime_r(&secs, &t);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    // nanos is not zero here, so a nonzero digit is found: 1000 becomes 000001000 and then 000001.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const long offset = location == Location::kUTC ? 0 : t.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is split off first so that both parts come out positive: -12600 seconds are 210
  // minutes, written -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace sms::timex
