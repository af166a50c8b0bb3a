/*
 * Checks the metrics code from registration to the rendered text, either by comparing the whole
 * output or by picking single samples out of it with SampleValue. Must unwraps the results of
 * set-up steps, so a step that is refused throws and fails the test, while the validation tests
 * look at the errors themselves. Tests that register metrics make their own Registry, so the same
 * names can come back from test to test. The /proc parsers get fixed texts, the process tests read
 * live figures, and the last test hands the output to promtool where it is installed.
 */
#include "src/metrics/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/metrics/internal/procfs.h"
#include "src/metrics/internal/text.h"

namespace sms::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Throws because the ASSERT macros work only in functions returning void; gtest reports the
// exception as a failure of the running test. On a thread started by a test, as in
// EightThreadsGiveExactTotals, an exception would end the whole program instead.
template <class T>
T Must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// The value of the sample line that starts with `series` followed by a space.
std::optional<double> SampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the match cover the full series: "job_seconds" does not match a line
    // starting with "job_seconds_count". Header lines start with "#" and so are passed over.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // An empty optional is unequal to any number, so a missing sample fails a comparison even with
  // 0.
  return std::nullopt;
}

TEST(RenderTest, WritesEachKindInRegistrationOrder) {
  Registry registry;
  auto sends = Must(registry.AddCounter("sms_sends_total", "SMS send attempts by outcome.", {"outcome"}));
  // Made before "accepted" but expected after it, which shows that children are ordered by label
  // value and not by creation.
  Must(sends.WithLabels({"refused"})).Inc(2);
  Must(sends.WithLabels({"accepted"})).Inc();
  Must(registry.AddCounter("sms_cache_loads_total", "Cache loads."));  // never used: written at 0
  auto ready = Must(Must(registry.AddGauge("sms_ready", "1 when the worker takes jobs.")).WithLabels({}));
  ready.Set(1);
  Must(registry.AddGauge("sms_jobs_in_flight", "Unused labelled family.", {"kind"}));  // no child: absent
  auto duration =
      Must(Must(registry.AddHistogram("sms_send_duration_seconds", "Send time.", {0.1, 1}, {"provider"}))
               .WithLabels({"main"}));
  // The three values fall in three different buckets, and the buckets are cumulative: 0.05 counts
  // from le="0.1" on, 0.5 from le="1" on and 4 only in "+Inf", which gives 1, 2 and 3. The sum is
  // 0.05 + 0.5 + 4 = 4.55.
  duration.Observe(0.05);
  duration.Observe(0.5);
  duration.Observe(4);
  ASSERT_TRUE(registry.AddComputedGauge("sms_evaluators", "Computed at scrape.", [] { return 2.5; }));

  EXPECT_EQ(registry.Render(),
            "# HELP sms_sends_total SMS send attempts by outcome.\n"
            "# TYPE sms_sends_total counter\n"
            "sms_sends_total{outcome=\"accepted\"} 1\n"
            "sms_sends_total{outcome=\"refused\"} 2\n"
            "# HELP sms_cache_loads_total Cache loads.\n"
            "# TYPE sms_cache_loads_total counter\n"
            "sms_cache_loads_total 0\n"
            "# HELP sms_ready 1 when the worker takes jobs.\n"
            "# TYPE sms_ready gauge\n"
            "sms_ready 1\n"
            "# HELP sms_send_duration_seconds Send time.\n"
            "# TYPE sms_send_duration_seconds histogram\n"
            "sms_send_duration_seconds_bucket{provider=\"main\",le=\"0.1\"} 1\n"
            "sms_send_duration_seconds_bucket{provider=\"main\",le=\"1\"} 2\n"
            "sms_send_duration_seconds_bucket{provider=\"main\",le=\"+Inf\"} 3\n"
            "sms_send_duration_seconds_sum{provider=\"main\"} 4.55\n"
            "sms_send_duration_seconds_count{provider=\"main\"} 3\n"
            "# HELP sms_evaluators Computed at scrape.\n"
            "# TYPE sms_evaluators gauge\n"
            "sms_evaluators 2.5\n");
}

TEST(RenderTest, UnlabelledHistogramHasOnlyTheLeLabel) {
  Registry registry;
  auto histogram = Must(Must(registry.AddHistogram("job_seconds", "h", {1})).WithLabels({}));
  // Equal to the only bound, so it counts in le="1" as well as in "+Inf". The _sum and _count
  // lines are expected without braces, having no label to show.
  histogram.Observe(1);
  EXPECT_EQ(registry.Render(),
            "# HELP job_seconds h\n# TYPE job_seconds histogram\n"
            "job_seconds_bucket{le=\"1\"} 1\njob_seconds_bucket{le=\"+Inf\"} 1\n"
            "job_seconds_sum 1\njob_seconds_count 1\n");
}

// A sparse family writes out only the children that moved, and nothing at
// all (not even its header) while none has.
TEST(RenderTest, SparseFamiliesLeaveOutChildrenAtZero) {
  Registry registry;
  auto requests = Must(registry.AddSparseCounter("api_total", "h", {"op"}));
  auto times = Must(registry.AddSparseHistogram("api_seconds", "h", {1}, {"op"}));
  // Creating a child is not using it: all four children exist when the first Render below is
  // expected to be empty.
  auto used = Must(requests.WithLabels({"used"}));
  (void)Must(requests.WithLabels({"unused"}));
  auto used_time = Must(times.WithLabels({"used"}));
  (void)Must(times.WithLabels({"unused"}));
  EXPECT_EQ(registry.Render(), "");

  used.Inc();
  // Lies above the only bound, so le="1" stays at 0 and is still written. Zeros are left out by
  // whole children, not by single buckets.
  used_time.Observe(2);
  EXPECT_EQ(registry.Render(),
            "# HELP api_total h\n# TYPE api_total counter\napi_total{op=\"used\"} 1\n"
            "# HELP api_seconds h\n# TYPE api_seconds histogram\n"
            "api_seconds_bucket{op=\"used\",le=\"1\"} 0\napi_seconds_bucket{op=\"used\",le=\"+Inf\"} 1\n"
            "api_seconds_sum{op=\"used\"} 2\napi_seconds_count{op=\"used\"} 1\n");
}

TEST(ErrorKindCountersTest, CountsEachKindUnderItsOwnLabel) {
  auto registry = std::make_shared<Registry>();
  auto errors = Must(ErrorKindCounters::Register(registry, "store_errors_total", "h"));
  // Spelled out instead of taken from the code under test, so that a label out of step with its
  // enum value is noticed.
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::kOther, "other"},     {ErrorKind::kNil, "nil"},
      {ErrorKind::kTimeout, "timeout"}, {ErrorKind::kCanceled, "canceled"},
      {ErrorKind::kIO, "io"},           {ErrorKind::kClosed, "closed"},
      {ErrorKind::kReply, "reply"},     {ErrorKind::kNotFound, "not_found"},
      {ErrorKind::kInvalid, "invalid"}, {ErrorKind::kUnavailable, "unavailable"},
  };
  // Counts each kind a different number of times, from 1 for "other" to 10 for "unavailable", so
  // that two kinds sharing or swapping a counter cannot go unnoticed.
  int times = 1;
  for (const auto& [kind, label] : kinds) {
    EXPECT_STREQ(ErrorKindLabel(kind), label);
    for (int i = 0; i < times; ++i) errors->Count(kind);
    ++times;
  }
  const std::string text = registry->Render();
  // Starts again to walk the same list in the same order. EXPECT_EQ evaluates its arguments once,
  // so times++ moves on by one per kind.
  times = 1;
  for (const auto& [kind, label] : kinds)
    EXPECT_EQ(SampleValue(text, std::string("store_errors_total{kind=\"") + label + "\"}"), times++) << label;
}

TEST(RenderTest, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string raw, label_value, help;
  };
  // Each case gives the raw text, then its form as a label value, then its form in HELP. Both
  // forms escape the backslash and the newline, but only the label value, which stands in quotes,
  // escapes the double quote. The raw string literals show the expected output character by
  // character.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(C:\dir)", R"(C:\\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},  // quotes stay as they are in HELP
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // A new registry for each case, since the name "g" can be registered only once in one
    // registry.
    Registry registry;
    auto family = Must(registry.AddGauge("g", c.raw, {"l"}));
    Must(family.WithLabels({c.raw})).Set(1);
    EXPECT_EQ(registry.Render(),
              "# HELP g " + c.help + "\n# TYPE g gauge\ng{l=\"" + c.label_value + "\"} 1\n")
        << "raw: " << c.raw;
  }
}

TEST(RenderTest, FormatsNumbersAsPrometheusParsesThem) {
  // Covers the edges of the format: 123456789012345 is still written in full while 1e15 takes an
  // exponent, negative zero loses its sign, and the infinities and NaN have fixed spellings.
  // Comparing text also lets NaN be checked, which is unequal to itself as a number.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {-0.0, "0"},     {3, "3"},        {-2, "-2"},    {123456789012345, "123456789012345"},
      {1e15, "1e+15"}, {1e20, "1e+20"}, {0.25, "0.25"},  {0.1, "0.1"},  {1e-9, "1e-09"},
      {-1.5, "-1.5"},  {kInf, "+Inf"},  {-kInf, "-Inf"}, {kNaN, "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(internal::FormatNumber(value), text) << value;
}

TEST(UpdateTest, CounterIgnoresNegativeAndNaNAmounts) {
  Registry registry;
  auto counter = Must(Must(registry.AddCounter("c_total", "h")).WithLabels({}));
  counter.Inc(2);
  // Neither -5 nor NaN passes the test amount >= 0, so both are dropped and the total is 2 + 0.5 =
  // 2.5. A NaN let through would make the value NaN for good.
  counter.Inc(-5);
  counter.Inc(kNaN);
  counter.Inc(0.5);
  EXPECT_EQ(counter.Value(), 2.5);
}

TEST(UpdateTest, GaugeSetAndAdd) {
  Registry registry;
  auto gauge = Must(Must(registry.AddGauge("g", "h")).WithLabels({}));
  gauge.Add(3);
  gauge.Add(-1);
  EXPECT_EQ(gauge.Value(), 2);
  // Replaces the value instead of adding to it: -7, not 2 - 7 = -5.
  gauge.Set(-7);
  EXPECT_EQ(gauge.Value(), -7);
}

TEST(UpdateTest, SameLabelsGiveTheSameChild) {
  Registry registry;
  auto family = Must(registry.AddCounter("c_total", "h", {"a", "b"}));
  Must(family.WithLabels({"x", "y"})).Inc();
  Must(family.WithLabels({"x", "y"})).Inc();
  // The same two values in the other order name another child, because values are matched to label
  // names by position. The first child therefore stays at 2, and this one is written as
  // a="y",b="x".
  Must(family.WithLabels({"y", "x"})).Inc();
  EXPECT_EQ(Must(family.WithLabels({"x", "y"})).Value(), 2);
  EXPECT_EQ(SampleValue(registry.Render(), R"(c_total{a="y",b="x"})"), 1);
}

TEST(HistogramTest, ValueEqualToABoundGoesInThatBucket) {
  const std::vector<double> bounds = {0.1, 0.5, 1};
  struct Case {
    double value;
    std::size_t bucket;  // index into bounds; bounds.size() is "+Inf"
  };
  // Takes each bound itself and values just above 0.1 and 1, which must move on to the next
  // bucket. -3 goes in the first bucket, there being no lower limit; infinity and NaN go in the
  // last.
  const Case cases[] = {{-3, 0},  {0, 0}, {0.1, 0},       {0.10000001, 1}, {0.5, 1},
                        {0.7, 2}, {1, 2}, {1.0000001, 3}, {kInf, 3},       {kNaN, 3}};
  const std::string les[] = {"0.1", "0.5", "1", "+Inf"};
  for (const Case& c : cases) {
    Registry registry;
    Must(Must(registry.AddHistogram("h_seconds", "h", bounds)).WithLabels({})).Observe(c.value);
    std::string text = registry.Render();
    for (std::size_t i = 0; i < std::size(les); ++i) {
      // Buckets are cumulative, so a value counts in its own bucket and in those after it. For
      // 0.7, with bucket 2, le="0.1" and le="0.5" read 0 while le="1" and le="+Inf" read 1.
      EXPECT_EQ(SampleValue(text, "h_seconds_bucket{le=\"" + les[i] + "\"}"), i >= c.bucket ? 1 : 0)
          << "value " << c.value << ", le " << les[i];
    }
    EXPECT_EQ(SampleValue(text, "h_seconds_count"), 1);
  }
}

TEST(HistogramTest, TrailingInfBoundIsTheImplicitBucket) {
  Registry registry;
  Must(Must(registry.AddHistogram("h_seconds", "h", {1, kInf})).WithLabels({})).Observe(2);
  std::string text = registry.Render();
  EXPECT_EQ(SampleValue(text, "h_seconds_bucket{le=\"+Inf\"}"), 1);
  // Searches again from just after the first match; finding nothing means that the given infinity
  // and the implicit bucket were written as one.
  EXPECT_EQ(text.find("le=\"+Inf\"", text.find("le=\"+Inf\"") + 1), std::string::npos) << text;
}

TEST(HistogramTest, ExponentialBoundsAreWrittenWithoutRoundingNoise) {
  // Compares doubles exactly, so each bound must be the very double that the decimal literal
  // stands for.
  EXPECT_EQ(ExponentialBounds(0.001, 10, 4), (std::vector<double>{0.001, 0.01, 0.1, 1}));
  EXPECT_EQ(ExponentialBounds(1, 2, 3), (std::vector<double>{1, 2, 4}));
  // One argument out of range at a time: start not above 0, factor not above 1, count below 1.
  EXPECT_TRUE(ExponentialBounds(0, 2, 3).empty());
  EXPECT_TRUE(ExponentialBounds(1, 1, 3).empty());
  EXPECT_TRUE(ExponentialBounds(1, 2, 0).empty());
  // The bounds run from 0.1 to 0.1 * 3^9 = 1968.3, which takes six characters. Rounding noise
  // would add a tail of digits and go well past eight.
  for (double bound : ExponentialBounds(0.1, 3, 10))
    EXPECT_LE(internal::FormatNumber(bound).size(), 8u) << internal::FormatNumber(bound);
}

TEST(ConcurrencyTest, EightThreadsGiveExactTotals) {
  // kPerThread must be even: the gauge and histogram updates alternate between two values, and the
  // totals below rely on equal halves.
  constexpr int kThreads = 8, kPerThread = 200000;
  Registry registry;
  auto shared = Must(Must(registry.AddCounter("shared_total", "h")).WithLabels({}));
  auto own = Must(registry.AddCounter("own_total", "h", {"thread"}));
  auto gauge = Must(Must(registry.AddGauge("g", "h")).WithLabels({}));
  auto histogram = Must(Must(registry.AddHistogram("h_seconds", "h", {0.5})).WithLabels({}));
  std::atomic<bool> done{false};
  // Renders all through the updates, to run scrapes against updates and against the creation of
  // children. The output is not empty at any time, since the unlabelled metrics are written at
  // zero from their registration on.
  std::thread scraper([&] {
    while (!done) EXPECT_FALSE(registry.Render().empty());
  });
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto mine = Must(own.WithLabels({std::to_string(t)}));  // children made concurrently
      for (int i = 0; i < kPerThread; ++i) {
        shared.Inc();
        mine.Inc();
        // Half the steps add 1 and half take 1 away, so each thread leaves the gauge where it was.
        gauge.Add(i % 2 ? 1 : -1);
        // 0.25 counts in le="0.5" and 1 only in "+Inf", so each bucket gets half of the
        // observations. Their mean is (0.25 + 1) / 2 = 0.625, the factor used for the sum below.
        histogram.Observe(i % 2 ? 0.25 : 1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set only after the workers have been joined, so that scraping lasts as long as the updates do.
  done = true;
  scraper.join();

  // Taken after both joins, which make the relaxed updates of the other threads visible here. Only
  // now must the totals be exact.
  std::string text = registry.Render();
  EXPECT_EQ(shared.Value(), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(SampleValue(text, "own_total{thread=\"" + std::to_string(t) + "\"}"), kPerThread);
  EXPECT_EQ(gauge.Value(), 0);
  EXPECT_EQ(SampleValue(text, "h_seconds_bucket{le=\"0.5\"}"), kThreads * kPerThread / 2);
  EXPECT_EQ(SampleValue(text, "h_seconds_count"), kThreads * kPerThread);
  // 1600000 * 0.625 = 1000000. Each partial sum is a multiple of 0.25 and far below 2^53, so no
  // addition rounds, in whatever order the threads come.
  EXPECT_EQ(SampleValue(text, "h_seconds_sum"), kThreads * kPerThread * 0.625);  // exact in binary
}

// Each registration below is refused; the error names the offending part.
TEST(ValidationTest, RefusesBadNamesAndShapes) {
  struct Case {
    const char* what;
    // Makes the registration in a registry of its own, so that one case cannot cause a name clash
    // in another.
    std::function<Status(Registry&)> attempt;
    const char* mentions;
  };
  auto counter = [](const std::string& name, const std::vector<std::string>& labels = {}) {
    // Captures by copy, because the returned function runs in the loop below, long after the
    // arguments it was built from have gone.
    return [=](Registry& r) { return r.AddCounter(name, "h", labels).status(); };
  };
  auto histogram = [](const std::vector<double>& bounds, const std::vector<std::string>& labels = {}) {
    return [=](Registry& r) { return r.AddHistogram("h_seconds", "h", bounds, labels).status(); };
  };
  const Case cases[] = {
      {"empty name", counter(""), "invalid metric name \"\""},
      {"leading digit", counter("1st_total"), "invalid metric name \"1st_total\""},
      {"dash", counter("sms-sends"), "invalid metric name \"sms-sends\""},
      {"space", counter("sms sends"), "invalid metric name"},
      {"non-ASCII", counter("sms_é"), "invalid metric name"},
      {"label with colon", counter("c_total", {"a:b"}), "label name \"a:b\" is invalid"},
      {"label leading digit", counter("c_total", {"0a"}), "label name \"0a\" is invalid"},
      {"reserved label", counter("c_total", {"__name"}), "label name \"__name\" is invalid"},
      {"empty label", counter("c_total", {""}), "label name \"\" is invalid"},
      {"label twice", counter("c_total", {"a", "b", "a"}), "label name \"a\" is given twice"},
      {"le on a histogram", histogram({1}, {"le"}), "label name \"le\" is reserved for histogram buckets"},
      {"bounds not increasing", histogram({1, 1}), "must increase, 1 follows 1"},
      {"bounds decreasing", histogram({2, 1}), "must increase, 1 follows 2"},
      {"NaN bound", histogram({kNaN}), "bound NaN is not finite"},
      {"-Inf bound", histogram({-kInf, 1}), "bound -Inf is not finite"},
      {"computed bad name", [](Registry& r) { return r.AddComputedGauge("a-b", "h", [] { return 0.0; }); },
       "invalid metric name \"a-b\""},
      {"computed without callback", [](Registry& r) { return r.AddComputedCounter("c_total", "h", nullptr); },
       "metric c_total has no callback"},
      {"memory without callback", [](Registry& r) { return AddResidentMemoryOf(r, "m_bytes", "h", nullptr); },
       "metric m_bytes has no callback"},
  };
  for (const Case& c : cases) {
    Registry registry;
    Status status = c.attempt(registry);
    // Fatal, because the checks after it read the error, which is there only on failure.
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_TRUE(status.error().Is(ErrorKind::kInvalid)) << c.what;
    EXPECT_NE(status.message().find(c.mentions), std::string::npos) << c.what << ": " << status.message();
    EXPECT_EQ(registry.Render(), "") << c.what << ": a refused metric must not be written";
  }
}

TEST(ValidationTest, AcceptsNamesPrometheusAllows) {
  Registry registry;
  EXPECT_TRUE(registry.AddCounter("_x:y_total", "h", {"_a", "B9"}).ok());
  // Accepted on a gauge, whereas the table above has it refused on a histogram, which writes its
  // own "le" on each bucket.
  EXPECT_TRUE(registry.AddGauge("job:rate5m", "h", {"le"}).ok());  // "le" is only reserved in histograms
}

TEST(ValidationTest, RefusesNamesAlreadyTaken) {
  Registry registry;
  ASSERT_TRUE(registry.AddHistogram("job_seconds", "h", {1}).ok());
  ASSERT_TRUE(registry.AddGauge("ready", "h").ok());
  // The histogram claims the series names it writes as well as its own, so a gauge called
  // job_seconds_count is refused although nobody registered that name directly.
  for (const char* name : {"ready", "job_seconds", "job_seconds_count", "job_seconds_bucket"}) {
    Status status = registry.AddGauge(name, "again").status();
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_NE(status.message().find("clashes"), std::string::npos) << status.message();
  }
  // The other kind of newcomer: a histogram is refused when its own name already belongs to a
  // gauge.
  EXPECT_FALSE(registry.AddHistogram("ready", "h", {1}).ok());
}

TEST(ValidationTest, RefusesWrongNumberOfLabelValues) {
  Registry registry;
  auto family = Must(registry.AddCounter("c_total", "h", {"a", "b"}));
  // None, one too few and one too many for a family with two labels; the message must give both
  // numbers.
  for (const std::vector<std::string>& values : {std::vector<std::string>{}, {"x"}, {"x", "y", "z"}}) {
    auto child = family.WithLabels(values);
    ASSERT_FALSE(child.ok()) << values.size();
    EXPECT_NE(child.error().message().find(std::to_string(values.size()) + " label values given for 2"),
              std::string::npos)
        << child.error().message();
  }
}

TEST(ProcfsTest, ParsesStatWhateverTheCommandName) {
  // Continues a /proc stat line after the command name, with the state as field 3. Fields 14 and
  // 15, the user and system ticks, are 110 and 220, and field 22, the start time, is 330. The
  // other numbers differ from these, so a count that is off by one gives a wrong figure.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 110 220 13 14 15 16 17 18 330 20 21\n";
  // A command name may itself contain spaces and parentheses, so the fields can only be counted
  // from the last closing parenthesis on the line.
  const char* names[] = {"(sms)", "(a b)", "(x) (y)", "())", "(()"};
  for (const char* name : names) {
    auto times = internal::ParseStat("4242 " + std::string(name) + tail);
    ASSERT_TRUE(times) << name;
    EXPECT_EQ(times->user_ticks, 110) << name;
    EXPECT_EQ(times->system_ticks, 220) << name;
    EXPECT_EQ(times->start_ticks, 330) << name;
  }
  // Refused in turn: a name without parentheses, a line that ends before the needed fields, and a
  // user time that is not a number.
  EXPECT_FALSE(internal::ParseStat("4242 sms S 1 2 3"));
  EXPECT_FALSE(internal::ParseStat("4242 (sms) S 1 2 3"));
  EXPECT_FALSE(internal::ParseStat("4242 (sms) S 1 2 3 4 5 6 7 8 9 10 x 220 13 14 15 16 17 18 330"));
}

TEST(ProcfsTest, ParsesResidentMemoryAndBootTime) {
  // The kernel gives the figure in kB, meaning units of 1024 bytes, and it is expected back in
  // bytes.
  EXPECT_EQ(internal::ParseResidentBytes("Name:\tsms\nVmRSS:\t   2048 kB\nThreads:\t3\n"), 2048 * 1024);
  // A zombie has no memory left and no VmRSS line, so there is no figure, as distinct from a
  // figure of 0.
  EXPECT_FALSE(internal::ParseResidentBytes("Name:\tzombie\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(internal::ParseResidentBytes("VmRSS:\t12 MB\n"));
  EXPECT_EQ(internal::ParseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_FALSE(internal::ParseBootTime("cpu  1 2 3\n"));
}

TEST(ProcessTest, FiguresArePresentAndPlausible) {
  Registry registry;
  ASSERT_TRUE(AddProcessMetrics(registry));
  std::string text = registry.Render();
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  auto rss = SampleValue(text, "process_resident_memory_bytes");
  ASSERT_TRUE(rss) << text;
  // Wide limits, 1 MiB to 16 GiB, that catch a wrong unit, such as kB or pages taken for bytes,
  // without depending on the machine.
  EXPECT_GT(*rss, 1 << 20);
  EXPECT_LT(*rss, 1LL << 34);
  auto cpu = SampleValue(text, "process_cpu_seconds_total");
  ASSERT_TRUE(cpu) << text;
  EXPECT_GE(*cpu, 0);
  EXPECT_LT(*cpu, 3600);
  auto fds = SampleValue(text, "process_open_fds");
  ASSERT_TRUE(fds) << text;
  EXPECT_GE(*fds, 3);  // stdin, stdout, stderr
  auto started = SampleValue(text, "process_start_time_seconds");
  ASSERT_TRUE(started) << text;
  // Allows a second of slack, since the boot time in /proc is given in whole seconds. The lower
  // limit assumes that the test program has run for less than an hour.
  EXPECT_LE(*started, now + 1);
  EXPECT_GT(*started, now - 3600);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

TEST(ProcessTest, OpenFdsFollowsOpenAndClose) {
  auto before = internal::CountOpenFds();
  ASSERT_TRUE(before);
  int fd = ::dup(1);
  ASSERT_GE(fd, 0);
  // Compares with the earlier count instead of a fixed number, so descriptors inherited from the
  // caller, or opened by the counting itself, cancel out.
  EXPECT_EQ(internal::CountOpenFds(), *before + 1);
  ::close(fd);
  EXPECT_EQ(internal::CountOpenFds(), *before);
}

TEST(ProcessTest, ResidentMemoryOfChildrenSumsLiveOnes) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only waits to be killed. Should pause() return, _exit ends it without running the
  // parent's exit handlers or going on with the tests.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Listing the child twice makes the expected sum exactly twice one reading, with no need for a
  // second process.
  std::vector<pid_t> pids = {child, child};
  Registry registry;
  // Captures pids by reference, so that clearing the vector further down changes what the next
  // Render sums.
  ASSERT_TRUE(AddResidentMemoryOf(registry, "children_resident_memory_bytes", "h", [&] { return pids; }));
  // The child's memory settles once it waits in pause(): sample until two
  // readings around the render agree.
  double one = 0;
  double both = 0;
  // Gives up after 100 rounds of 10 ms, about a second, and leaves the verdict to the checks
  // below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    one = internal::ResidentBytesOf(child);
    // The fallback of -1 cannot equal twice a reading, so a missing sample is not taken for a sum.
    both = SampleValue(registry.Render(), "children_resident_memory_bytes").value_or(-1);
    if (internal::ResidentBytesOf(child) == one) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Without this, the next check would also pass with both figures at 0.
  EXPECT_GT(one, 0);
  EXPECT_EQ(both, 2 * one);
  EXPECT_EQ(SampleValue(registry.Render(), "children_resident_memory_bytes"), 0) << "reaped: counts 0";
  pids.clear();
  // With no processes listed the gauge is still written, as 0, and does not vanish from the
  // output.
  EXPECT_EQ(SampleValue(registry.Render(), "children_resident_memory_bytes"), 0);
}

// The shell's "command -v" succeeds only if it finds the name, and its output is thrown away.
bool PromtoolOnPath() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// The service's own metric shapes, written out and read by Prometheus' checker.
TEST(PromtoolTest, CheckMetricsAcceptsTheOutput) {
  if (!PromtoolOnPath()) GTEST_SKIP() << "promtool is not on PATH (Debian package prometheus): not checked";
  Registry registry;
  ASSERT_TRUE(AddProcessMetrics(registry));
  auto failed = Must(registry.AddCounter("sms_jobs_failed_total", "Jobs failed, by reason.", {"reason"}));
  Must(failed.WithLabels({"script"})).Inc(3);
  // Puts a quote, a backslash and a newline in one label value, so that the escaping is judged by
  // Prometheus' own parser and not just by the expectations above.
  Must(failed.WithLabels({"odd \"reason\"\\\nnext"})).Inc();
  auto duration = Must(registry.AddHistogram("sms_job_duration_seconds", "Job handling time.",
                                             ExponentialBounds(0.005, 2, 12)));
  auto observe = Must(duration.WithLabels({}));
  // Takes values below, on and between the bounds, 1e9 for the "+Inf" bucket, and a negative one;
  // the bounds run from 0.005 to 0.005 * 2^11 = 10.24.
  for (double v : {0.001, 0.005, 0.3, 1e9, -1.0}) observe.Observe(v);
  auto build = Must(registry.AddGauge("sms_build_info", "Build of the service.", {"version"}));
  Must(build.WithLabels({"3.0.4"})).Set(1);
  ASSERT_TRUE(registry.AddComputedGauge("sms_evaluators_resident_memory_bytes", "Evaluators' memory.",
                                        [] { return 1e12; }));

  // The process id keeps test programs running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("metrics_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(dir / "metrics.txt") << registry.Render();
  std::string command = "promtool check metrics <" + (dir / "metrics.txt").string() + " >" +
                        (dir / "out.txt").string() + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream out_file(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(out_file)), std::istreambuf_iterator<char>());
  // Comes before the checks; the output is already in memory, so the directory is gone whether
  // they pass or fail.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out << "\n---\n" << registry.Render();
  // Asks for more than a zero exit status: promtool must have nothing to remark about names, types
  // or help texts either.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace sms::metrics
