/*
 * Checks the URL rules with tables of inputs and expected strings, working up from single encoded
 * bytes to whole URLs. The encoding tests come first because BuildURL combines those rules:
 * identifiers go through the segment escape and parameters through the form encoding. The later
 * tests cover the settings defaults and the recognition of JSON media types. The tests share no
 * state, so they can run in any order.
 */
#include "src/api/url.h"

#include <gtest/gtest.h>

#include "src/api/transport.h"

namespace sms::api {
namespace {

// A percent sign is encoded as well, so a path that is already escaped gets escaped a second time.
// A character outside ASCII is encoded byte by byte: "温" is three bytes in UTF-8 and gives three
// "%XX" groups.
TEST(EscapePathTest, KeepsTheListedCharactersAndEncodesEveryOtherByte) {
  struct Case {
    // The row with a zero byte passes its length explicitly, because a string built from the bare
    // literal would end at "a".
    std::string in, want;
  } cases[] = {
      {"core/user", "core/user"},
      {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
      {"a b", "a%20b"},
      {"?#%", "%3F%23%25"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D"},
      {"温度", "%E6%B8%A9%E5%BA%A6"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

// "../x" is accepted because its slash is encoded, which leaves the single segment "..%2Fx"
// instead of a step upwards. "..x;" and "...;" pass too, since the text before the ";" is neither
// "." nor "..".
TEST(EscapeSegmentTest, EncodesSlashesAndRefusesDotSegments) {
  struct Case {
    std::string in, want;
  } ok_cases[] = {
      {"", ""},         {"a/b", "a%2Fb"}, {"../x", "..%2Fx"},
      {"...", "..."},   {".a", ".a"},     {"a b/温", "a%20b%2F%E6%B8%A9"},
      {"..x;", "..x;"}, {";..", ";.."},   {"a;..", "a;.."},
      {"...;", "...;"},
  };
  for (const auto& c : ok_cases) {
    auto got = EscapeSegment(c.in);
    // ASSERT leaves the test here, since the next line reads a value that a failed result does not
    // hold.
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // A server may read "..;x" as ".." with a path parameter.
  for (std::string bad : {".", "..", "..;", ".;", "..;x=1", ".;;"}) {
    auto got = EscapeSegment(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid);
    // The message quotes the identifier as it was given, not its escaped form.
    EXPECT_EQ(got.error().message(), "无效的标识:\"" + bad + "\"");
  }
}

TEST(FormEncodeTest, SortsByNameAndEncodesLikeAForm) {
  // "archive" is passed second but comes out first, and the space inside the JSON text becomes
  // "+", not "%20".
  EXPECT_EQ(FormEncode({{"query", R"({"a":"x y"})"}, {"archive", "true"}}),
            "archive=true&query=%7B%22a%22%3A%22x+y%22%7D");
  // "/" and ":" are encoded here, although EscapePath keeps both.
  EXPECT_EQ(FormEncode({{"k", "-_.~/:温"}}), "k=-_.~%2F%3A%E6%B8%A9");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(BuildURLTest, HostPathAndParameters) {
  Settings with_host = WithDefaults({"", "10.0.0.1:8080", 0});
  // With no host, the first path segment picks the endpoint, so "core/user" goes to core:9000 and
  // "spm/project" to spm:9000.
  Settings no_host = WithDefaults({"https", "", 0});
  struct Case {
    const Settings* settings;
    std::string format;
    std::vector<std::string> ids;
    Params params;
    std::string want;
  } cases[] = {
      {&with_host, "core/user", {}, {{"query", "{}"}}, "http://10.0.0.1:8080/core/user?query=%7B%7D"},
      {&no_host, "core/user", {}, {}, "https://core:9000/core/user"},
      {&no_host, "spm/project", {}, {}, "https://spm:9000/spm/project"},
      {&with_host, "core/user/%s", {""}, {}, "http://10.0.0.1:8080/core/user/"},
      {&with_host, "core/user/%s", {"a b"}, {}, "http://10.0.0.1:8080/core/user/a%20b"},
      {&with_host, "ext/ext/%s/%s", {"t/1", "x?y"}, {}, "http://10.0.0.1:8080/ext/ext/t%2F1/x%3Fy"},
      {&with_host,
       "warning/warning/%s",
       {"1"},
       {{"archive", "false"}},
       "http://10.0.0.1:8080/warning/warning/1?archive=false"},
  };
  for (const auto& c : cases) {
    auto url = BuildURL(*c.settings, c.format, c.ids, c.params);
    ASSERT_TRUE(url.ok()) << c.format;
    EXPECT_EQ(*url, c.want);
  }
  // One refused identifier fails the whole URL, even though the "t" before it is valid.
  std::vector<std::string> dotted = {"t", ".."};
  auto refused = BuildURL(with_host, "ext/ext/%s/%s", dotted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalid);
}

TEST(SettingsTest, SchemeAndTimeoutDefaultsHostStaysEmpty) {
  // The host is left empty because its default depends on the path of each request, which is known
  // only in BuildURL.
  Settings s = WithDefaults({});
  EXPECT_EQ(s.Schema, "http");
  EXPECT_EQ(s.Timeout, 60);
  EXPECT_EQ(s.Host, "");
  Settings kept = WithDefaults({"https", "h:1", 7});
  EXPECT_EQ(kept.Schema, "https");
  EXPECT_EQ(kept.Timeout, 7);
}

// Letter case and anything after ";" are ignored, and a "+json" suffix counts. A bare "json" has
// no main type and is rejected, as is "image/json".
TEST(IsJSONTypeTest, RecognisesJSONMediaTypes) {
  struct Case {
    std::string type;
    bool want;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;x=1", true},
      {"text/plain", false},
      {"application/xml", false},
      {"", false},
      {"json", false},
      {"image/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONType(c.type), c.want) << c.type;
}

}  // namespace
}  // namespace sms::api
