/*
 * Parses text into a Value, writes it back or decodes it into structs, and compares the output and
 * the error texts. Outer and Inner, through their DecodeFields overloads, are the targets of the
 * decoding tests. Nested builds deep input as text and NestedValue builds it as a Value, so the
 * limit kMaxDepth is tested both at the parser and at the code that takes a finished Value. The
 * tests share no mutable state and do not depend on their order.
 */
#include "src/base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace sms::json {
namespace {

TEST(JsonMarshal, WritesCompactSortedEscapedText) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
      {R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {R"("line\nbreak\ttab\u0001")", R"("line\nbreak\ttab\u0001")"},
      {R"("中文 \u2028")", "\"中文 \\u2028\""},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().message();
    auto text = Marshal(*v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want) << c.input;
  }
}

// Even 1 and 0 become doubles, so digits past a double's precision are lost: 12345678901234567890
// comes back as 17 digits padded with zeros. The pairs 1e20 and 1e21, and 0.000001 and 0.0000001,
// lie on either side of the points where the writer changes to an exponent.
TEST(JsonMarshal, NumbersAreDoublesWrittenShortest) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"1", "1"},
      {"-1.5", "-1.5"},
      {"0", "0"},
      {"-0.0000001", "-1e-7"},
      {"1.0", "1"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"12345678901234567890", "12345678901234567000"},
      {"3.14159", "3.14159"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    EXPECT_TRUE(v->is_number_float()) << c.input;
    EXPECT_EQ(*Marshal(*v), c.want) << c.input;
  }
}

// JSON has no notation for infinity or NaN, so Marshal must fail rather than write something a
// parser would reject. The NaN sits inside an array to show that the check reaches nested values
// too.
TEST(JsonMarshal, RefusesNonFiniteNumbers) {
  auto text = Marshal(Value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(Value::array({std::nan("")})).error().message(), "json: unsupported value: NaN");
}

// FormatPlainNumber writes out the zeros where Marshal would use an exponent: 1.5e-10 becomes nine
// zeros after the point and then 15.
TEST(JsonNumbers, PlainFormHasNoExponent) {
  EXPECT_EQ(FormatPlainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatPlainNumber(1e-7), "0.0000001");
  EXPECT_EQ(FormatPlainNumber(2.5), "2.5");
  EXPECT_EQ(FormatPlainNumber(42), "42");
  EXPECT_EQ(FormatPlainNumber(12345678901234567890.0), "12345678901234567000");
  EXPECT_EQ(FormatPlainNumber(-0.5), "-0.5");
  EXPECT_EQ(FormatPlainNumber(0), "0");
  EXPECT_EQ(FormatPlainNumber(1.5e-10), "0.00000000015");
}

TEST(JsonParse, ReportsTheParsersReason) {
  auto v = Parse("{\"a\":");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("parse error"), std::string::npos);
}

// An object read whole reads as a map of members would: the same members,
// null as no members, and the same error for any other text.
TEST(JsonParseObject, ReadsAsAMapOfMembersWould) {
  // Each text goes through both readers: Unmarshal into a map is the reference, and ParseObject
  // has to match its success or its message. null succeeds in both and yields an empty object, so
  // is_object holds for it as well.
  const char* cases[] = {R"({"b":{"x":[1,null]},"a":"t","n":null})",
                         "{}",
                         "null",
                         "[1,2]",
                         "\"text\"",
                         "3",
                         "true",
                         "{\"a\":",
                         "not json"};
  for (const char* text : cases) {
    std::map<std::string, Value> members;
    Status as_map = Unmarshal(text, members);
    auto object = ParseObject(text);
    ASSERT_EQ(object.ok(), as_map.ok()) << text;
    if (!as_map.ok()) {
      EXPECT_EQ(object.error().message(), as_map.message()) << text;
      continue;
    }
    ASSERT_TRUE(object->is_object()) << text;
    EXPECT_EQ(*object, Value(members)) << text;
  }
  EXPECT_EQ(ParseObject("[1,2]").error().message(), "json: cannot unmarshal array of type object");
}

// A stored record cut off anywhere inside a secret (or a token the reader
// refuses) must not bring any of it into the error text.
TEST(JsonParse, ReasonsNeverQuoteTheInput) {
  const std::string secret = "Sk9xQ2p'Lm;wZ4<U+0001>rT";
  const std::string record = R"({"sms":{"accessKeyId":"id-1","accessKeySecret":")" + secret + R"("}})";
  const std::size_t secret_at = record.find(secret);
  // Each case pairs a broken text with the part of it that must stay out of the message. The first
  // two cuts leave 3 and 8 characters of the secret, so exactly those are searched for. The
  // control character case embeds a raw 0x01 byte, which JSON does not allow unescaped in a
  // string.
  struct Case {
    std::string name;
    std::string input;
    std::string leaked;  // text that must not appear
  } cases[] = {
      {"cut after 3 characters", record.substr(0, secret_at + 3), secret.substr(0, 3)},
      {"cut after 8 characters", record.substr(0, secret_at + 8), secret.substr(0, 8)},
      {"cut before the last", record.substr(0, secret_at + secret.size() - 1), secret.substr(0, 12)},
      {"cut before the closing quote", record.substr(0, secret_at + secret.size()), secret},
      {"control character inside", R"({"secret":"Pq7Zx)" + std::string(1, '\x01') + R"(Wk"})", "Pq7Zx"},
      {"bad literal", R"({"token":tZ9k4mQvW})", "tZ9k4mQvW"},
      {"number too large", R"({"pin":1e99999})", "1e99999"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_FALSE(v.ok()) << c.name;
    const std::string& message = v.error().message();
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(message.find(c.leaked), std::string::npos) << c.name << ": " << message;
    // The nlohmann parser introduces the input it quotes with "last read", so the phrase must be
    // gone as well; this catches a quotation that differs from the leaked text, for instance by
    // escaping.
    EXPECT_EQ(message.find("last read"), std::string::npos) << c.name << ": " << message;
  }
}

struct Inner {
  std::string key;
  std::string secret;
};
// Tells the decoder which member name fills which variable. Field calls chain, and a struct with
// such an overload can itself be a field, as sms in Outer is.
void DecodeFields(FieldReader& r, Inner& in) { r.Field("appKey", in.key).Field("appSecret", in.secret); }

struct Outer {
  std::string id;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  Inner sms;
};
void DecodeFields(FieldReader& r, Outer& o) {
  r.Field("id", o.id).Field("flag", o.flag).Field("count", o.count).Field("tags", o.tags).Field("sms", o.sms);
}

// `levels` lists (or maps under "k") around `inner`, as text.
std::string Nested(int levels, bool maps, const std::string& inner = "1") {
  // One level costs 2 characters as a list and 6 as a map. Nested(2, true) gives {"k":{"k":1}};
  // the inner text adds depth only through brackets of its own.
  std::string open = maps ? "{\"k\":" : "[", close = maps ? "}" : "]";
  std::string text;
  text.reserve(static_cast<std::size_t>(levels) * (open.size() + 1) + inner.size());
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// `levels` lists around 1, built without the parser.
Value NestedValue(int levels) {
  Value v = 1.0;
  // Wraps from the inside out, moving the value built so far into each new list; copying it
  // instead would take time that grows with the square of the levels.
  for (int i = 0; i < levels; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonDepth, ParseRefusesTextNestedDeeperThanTheBound) {
  const std::string refused = DepthError().message();
  EXPECT_EQ(refused, "json: the value nests deeper than 10000 levels");
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The bound itself is accepted and one level more is refused, for lists and maps alike. Brackets
  // inside a string, even after an escaped quote, add no depth. A million unclosed brackets must
  // fail with the depth message, so the limit has to act before the missing ends are reported.
  const Case cases[] = {
      {"lists at the bound", Nested(kMaxDepth, false), true},
      {"maps at the bound", Nested(kMaxDepth, true), true},
      {"brackets in strings do not count", Nested(kMaxDepth, false, "\"[[[{{\\\"[\""), true},
      {"lists one beyond", Nested(kMaxDepth + 1, false), false},
      {"maps one beyond", Nested(kMaxDepth + 1, true), false},
      {"10^5 lists", Nested(100'000, false), false},
      {"10^6 maps", Nested(1'000'000, true), false},
      {"10^6 unclosed lists", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_EQ(v.ok(), c.accepted) << c.name << ": " << (v.ok() ? "" : v.error().message());
    if (!c.accepted) {
      EXPECT_EQ(v.error().message(), refused) << c.name;
      continue;
    }
    EXPECT_FALSE(DeeperThan(*v)) << c.name;
    EXPECT_TRUE(DeeperThan(*v, kMaxDepth - 1)) << c.name;
  }
}

// A value at the bound goes through every walk of the job path, on a thread
// of its own (handler threads have the default stack, not the main one's).
TEST(JsonDepth, ValuesAtTheBoundAreReadWrittenCopiedAndDestroyed) {
  // 9,998 lists, a map, and the record's map around them: 10,000 levels.
  const std::string text = Nested(kMaxDepth - 2, false, "{\"n\":7}");
  std::thread([&] {
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    const Value* innermost = &*v;
    while (innermost->is_array()) innermost = &(*innermost)[0];
    EXPECT_TRUE((*innermost)["n"].is_number_float());  // numbers became doubles at the bottom
    Value copy = Copy(*v);                             // the library's own copy recurses once per level
    EXPECT_EQ(Marshal(copy).value(), text);
    std::map<std::string, Value> record;
    EXPECT_TRUE(Unmarshal("{\"a\":" + text + "}", record).ok());
    EXPECT_EQ(Marshal(record["a"]).value(), text);
  }).join();
}

TEST(JsonDepth, WriterAndCopyRefuseValuesBuiltDeeperThanTheBound) {
  std::thread([] {
    // Takes the first depth past the bound and one ten times the bound. NestedValue supplies them
    // because Parse would have refused the same nesting.
    for (int levels : {kMaxDepth + 1, 100'000}) {
      Value deep = NestedValue(levels);
      EXPECT_TRUE(DeeperThan(deep));
      auto text = Marshal(deep);
      ASSERT_FALSE(text.ok()) << levels;
      EXPECT_EQ(text.error().message(), DepthError().message());
      std::map<std::string, Value> record;
      EXPECT_EQ(CopyByJson(&record, &deep).message(), "unable to marshal src: " + DepthError().message());
    }  // and destroyed without recursion
  }).join();
  EXPECT_TRUE(Marshal(NestedValue(kMaxDepth)).ok());
}

TEST(JsonDecode, MatchesMembersWithoutRegardToCase) {
  Outer o;
  ASSERT_TRUE(Unmarshal(R"({"ID":"s1","Flag":true,"COUNT":3,"tags":["a","b"],
                            "Sms":{"APPKEY":"k","appsecret":"s"},"other":1})",
                        o)
                  .ok());
  EXPECT_EQ(o.id, "s1");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.sms.key, "k");
  EXPECT_EQ(o.sms.secret, "s");
}

TEST(JsonDecode, ExactNameWinsOverFoldedName) {
  Outer o;
  ASSERT_TRUE(Unmarshal(R"({"ID":"folded","id":"exact"})", o).ok());
  EXPECT_EQ(o.id, "exact");
}

// A mismatch is remembered rather than ending the read: flag is filled although a sibling failed.
// The message names the path from the root, such as sms.appKey, and the kind found; for a fraction
// headed to an integer it includes the number, 1.5.
TEST(JsonDecode, KeepsFirstMismatchAndFillsTheRest) {
  struct Case {
    const char* input;
    const char* want_error;
  };
  const Case cases[] = {
      {R"({"id":1,"flag":true})", "json: cannot unmarshal number into field id of type string"},
      {R"({"sms":{"appKey":true},"flag":true})",
       "json: cannot unmarshal bool into field sms.appKey of type string"},
      {R"({"count":1.5,"flag":true})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"sms":"x","flag":true})", "json: cannot unmarshal string into field sms of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    Status st = Unmarshal(c.input, o);
    ASSERT_FALSE(st.ok()) << c.input;
    EXPECT_EQ(st.message(), c.want_error);
    EXPECT_TRUE(o.flag) << "later members are still read: " << c.input;
  }
}

// null is accepted for a string field and leaves its earlier value, so decoding into a struct that
// already holds data overlays it instead of resetting it.
TEST(JsonDecode, NullAndMissingLeaveFieldsAlone) {
  Outer o;
  o.id = "keep";
  ASSERT_TRUE(Unmarshal(R"({"id":null})", o).ok());
  EXPECT_EQ(o.id, "keep");
}

// Goes through the stages in order: null pointers, a Value holding null, a src that cannot be
// written, a text that does not fit dst, and last a success into the same o. The prefix tells a
// failure while writing src from one while reading into dst.
TEST(CopyByJson, ReportsEachFailureWithItsText) {
  Outer o;
  Value src = Parse(R"({"id":"x"})").value();
  EXPECT_EQ(CopyByJson<Outer>(nullptr, &src).message(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&o, static_cast<const Value*>(nullptr)).message(), "src cannot be nil");
  Value null_src;
  EXPECT_EQ(CopyByJson(&o, &null_src).message(), "src cannot be nil");
  Value bad = Value::object({{"n", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(CopyByJson(&o, &bad).message().rfind("unable to marshal src: ", 0), 0u);
  Value wrong = Parse(R"({"id":5})").value();
  EXPECT_EQ(CopyByJson(&o, &wrong).message(),
            "unable to unmarshal into dst: json: cannot unmarshal number into field id of type string");
  ASSERT_TRUE(CopyByJson(&o, &src).ok());
  EXPECT_EQ(o.id, "x");
}

}  // namespace
}  // namespace sms::json
