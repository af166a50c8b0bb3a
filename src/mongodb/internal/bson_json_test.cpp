// The BSON conversion and the scrubbing of URI credentials.
#include "src/mongodb/internal/bson_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "src/mongodb/internal/pool.h"

namespace sms::mongodb::internal {
namespace {

// Parses a literal, so that expected values can be written as JSON text.
json::Value J(const char* text) { return json::Value::parse(text); }

// A refused write is recorded as a failure and gives a null value, so the calling test goes on to
// its own comparisons. The read back is not checked first: what ToBson accepted must be readable.
json::Value RoundTrip(const json::Value& v) {
  auto b = ToBson(v);
  EXPECT_TRUE(b.ok()) << v.dump() << ": " << (b.ok() ? "" : b.error().message());
  return b.ok() ? FromBson(b->get()).value() : json::Value();
}

// Runs a test body in a given local zone.
class ZoneGuard {
 public:
  // TZ belongs to the whole process, so the guard must outlive each conversion that depends on it;
  // tzset makes the C library take up the new value.
  explicit ZoneGuard(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // An empty old_ stands for no earlier zone, so the variable is removed instead of restored.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(BsonJsonTest, PlainValuesRoundTrip) {
  // The integers sit on the edges of int32 and int64: 2147483647 is the last that fits int32 and
  // 2147483648 the first that does not. The int64 minimum is written as a subtraction because its
  // magnitude does not fit a long long literal.
  json::Value doc = {
      {"s", "text 中文"},
      {"t", true},
      {"f", false},
      {"n", nullptr},
      {"i32", 2147483647},
      {"i32min", -2147483648LL},
      {"i64", 2147483648LL},
      {"i64min", -9223372036854775807LL - 1},
      {"d", 2.5},
      {"whole_double", 3.0},
      {"arr", J(R"([1, "a", [true, null], {"x": {}}])")},
      {"nested", J(R"({"a": {"b": {"c": []}}})")},
      {"", "empty key"},
  };
  json::Value back = RoundTrip(doc);
  EXPECT_EQ(back, doc);
  // Checked apart from the value, since number equality alone may not tell 3.0 from 3.
  EXPECT_TRUE(back["whole_double"].is_number_float()) << "a double stays a double";
  EXPECT_TRUE(back["i64"].is_number_integer());
}

TEST(BsonJsonTest, IntegersTakeTheSmallestType) {
  auto b = ToBson(J(R"({"small": 1, "big": 4294967296})"));
  ASSERT_TRUE(b.ok());
  bson_iter_t it;
  // Each lookup starts again from the front of the document, so one iterator serves them in any
  // order.
  ASSERT_TRUE(bson_iter_init_find(&it, b->get(), "small"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  ASSERT_TRUE(bson_iter_init_find(&it, b->get(), "big"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
}

TEST(BsonJsonTest, ExtendedFormsWriteObjectIdsAndDates) {
  // Reading formats dates in the local zone, so the "Z" texts expected below hold only while this
  // guard lives.
  ZoneGuard utc("UTC");
  json::Value doc =
      J(R"({"o": {"$oid": "0123456789abcdef01234567"}, "d": {"$date": "2021-05-01T10:20:30.5+08:00"},
                          "ms": {"$date": 0}, "two": {"$oid": "0123456789abcdef01234567", "x": 1}})");
  auto b = ToBson(doc);
  ASSERT_TRUE(b.ok());
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, b->get(), "o"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
  ASSERT_TRUE(bson_iter_init_find(&it, b->get(), "d"));
  ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  // 10:20:30.5 at +08:00 is 02:20:30.5 UTC, hence the 500 ms at the end.
  EXPECT_EQ(bson_iter_date_time(&it), 1619835630500);
  json::Value back = FromBson(b->get()).value();
  EXPECT_EQ(back["o"], "0123456789abcdef01234567");
  EXPECT_EQ(back["d"], "2021-05-01T02:20:30.5Z");
  EXPECT_EQ(back["ms"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(back["two"], doc["two"]) << "only a one-member object is an extended form";
}

TEST(BsonJsonTest, RefusedValues) {
  // The first two values are not objects, the next four are malformed extended forms. The last key
  // is built with an explicit length of 3, as a plain C string would end at its NUL, just as a
  // BSON key does.
  struct Case {
    json::Value v;
  } cases[] = {
      {J(R"([1])")},
      {J(R"("x")")},
      {J(R"({"o": {"$oid": "xyz"}})")},
      {J(R"({"o": {"$oid": 5}})")},
      {J(R"({"d": {"$date": "yesterday"}})")},
      {J(R"({"d": {"$date": true}})")},
      {json::Value{{std::string("a\0b", 3), 1}}},
  };
  for (const auto& c : cases) {
    auto b = ToBson(c.v);
    ASSERT_FALSE(b.ok()) << c.v.dump();
    EXPECT_TRUE(b.error().Is(ErrorKind::kInvalid));
  }
}

// A document of `levels` documents in all, each the member "a" of the one
// around it, written as bytes (the store may hold deeper documents than the
// reader walks).
std::vector<std::uint8_t> NestedBson(int levels) {
  std::vector<std::uint8_t> bytes;
  for (int level = 0; level < levels; ++level) {
    // The innermost document takes 5 bytes, its length field and its terminator. Each one around
    // it adds 8: length (4), type (1), key "a" with its NUL (2) and terminator (1). Three levels
    // thus give 21, 13 and 5.
    const std::uint32_t length = 5 + 8 * static_cast<std::uint32_t>(levels - 1 - level);
    // BSON stores lengths with the lowest byte first.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    if (level + 1 < levels) bytes.insert(bytes.end(), {0x03, 'a', 0x00});
  }
  // No document has anything after its nested member, so all terminators come together at the end.
  bytes.insert(bytes.end(), static_cast<std::size_t>(levels), 0x00);
  return bytes;
}

TEST(BsonJsonTest, DepthIsBoundedBothWays) {
  // The deepest accepted document, the first refused one, and one deep enough to exhaust the stack
  // of an unbounded recursive walk.
  for (int levels : {json::kMaxDepth, json::kMaxDepth + 1, 100'000}) {
    std::vector<std::uint8_t> bytes = NestedBson(levels);
    bson_t doc;
    // The document only borrows the bytes, so the vector must outlive it and nothing is destroyed
    // afterwards.
    ASSERT_TRUE(bson_init_static(&doc, bytes.data(), bytes.size())) << levels;
    auto read = FromBson(&doc);
    ASSERT_EQ(read.ok(), levels <= json::kMaxDepth) << levels;
    if (!read.ok()) {
      EXPECT_EQ(read.error().message(), json::DepthError().message());
      continue;
    }
    EXPECT_FALSE(json::DeeperThan(*read));
    // Together with the check above, this pins the depth at exactly kMaxDepth: no level was cut
    // off on reading.
    EXPECT_TRUE(json::DeeperThan(*read, json::kMaxDepth - 1));
    auto back = ToBson(*read);  // and written again, byte for byte
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(
        std::vector<std::uint8_t>(bson_get_data(back->get()), bson_get_data(back->get()) + back->get()->len),
        bytes);
  }
  // The empty object is already one level, so wrapping it kMaxDepth times gives one level too
  // many.
  json::Value deep = json::Value::object();
  for (int i = 0; i < json::kMaxDepth; ++i) deep = json::Value{{"a", std::move(deep)}};
  auto refused = ToBson(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), json::DepthError().message());
}

TEST(BsonJsonTest, OtherStoreTypesRead) {
  // Built with the driver's own calls, because ToBson has no JSON form that writes these types.
  BsonPtr doc = NewBson();
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25", &dec);
  BSON_APPEND_DECIMAL128(doc.get(), "dec", &dec);
  const std::uint8_t bytes[] = {'h', 'i', '!', '?'};
  BSON_APPEND_BINARY(doc.get(), "bin", BSON_SUBTYPE_BINARY, bytes, 4);
  BSON_APPEND_TIMESTAMP(doc.get(), "ts", 7, 3);
  BSON_APPEND_REGEX(doc.get(), "re", "^a", "i");
  BSON_APPEND_UNDEFINED(doc.get(), "u");
  BSON_APPEND_MINKEY(doc.get(), "min");
  json::Value v = FromBson(doc.get()).value();
  EXPECT_EQ(v["dec"], "1.25");
  // The first three bytes give "aGkh"; the fourth stands alone and needs the "==" padding.
  EXPECT_EQ(v["bin"], "aGkhPw==");
  EXPECT_EQ(v["ts"], J(R"({"t": 7, "i": 3})"));
  EXPECT_EQ(v["re"], "/^a/i");
  EXPECT_TRUE(v["u"].is_null());
  EXPECT_EQ(v["min"], J(R"({"$minKey": 1})"));
}

TEST(BsonJsonTest, DatesInTheLocalZone) {
  ZoneGuard shanghai("Asia/Shanghai");
  // 120 ms appears as ".12", without its trailing zero. The -1 case lies before the epoch, so the
  // seconds must round down: truncating toward zero would leave a negative fraction instead of
  // 59.999.
  struct Case {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {1619835630000, "2021-05-01T10:20:30+08:00"},
      {1619835630120, "2021-05-01T10:20:30.12+08:00"},
      {-1, "1970-01-01T07:59:59.999+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDate(c.millis), c.text);
    EXPECT_EQ(ParseDate(c.text), c.millis) << c.text;
  }
  EXPECT_EQ(ParseDate("2021-05-01T02:20:30Z"), 1619835630000);
  // More digits than milliseconds can hold are accepted; the value keeps 123.
  EXPECT_EQ(ParseDate("2021-05-01T02:20:30.123456789Z"), 1619835630123);
  // In turn: no time, no offset, month 13, an offset without its colon, a point without digits,
  // and no date at all.
  for (const char* bad : {"2021-05-01", "2021-05-01T02:20:30", "2021-13-01T00:00:00Z",
                          "2021-05-01T02:20:30+0800", "2021-05-01T02:20:30.Z", "x"}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

TEST(UriSecretsTest, ScrubsUserAndPasswordInEveryForm) {
  // The whole "alice:s3cret" goes before its parts, giving one "***" and not "***:***". In "a@b@h"
  // the last "@" ends the user information, so the password is "a@b". In the final case "ab" stays
  // in "ab_" because an underscore counts as part of a word.
  struct Case {
    const char* uri;
    const char* text;
    const char* want;
  } cases[] = {
      {"mongodb://alice:s3cret@h:1/db", "auth failed for alice:s3cret at h", "auth failed for *** at h"},
      {"mongodb://alice:s3cret@h:1/db", "user alice, password s3cret", "user ***, password ***"},
      {"mongodb://alice:p%40ss@h/", "password p@ss or p%40ss", "password *** or ***"},
      {"mongodb://alice:a@b@h/", "bad a@b", "bad ***"},
      {"mongodb://h:1/db", "no user here", "no user here"},
      // Short credentials replace only themselves, never parts of other words.
      {"mongodb://u:p@h:1/db", "No suitable servers found for u (password p): u:p@h",
       "No suitable servers found for *** (password ***): ***@h"},
      {"mongodb://sel:tion@h/", "server selection failed for sel", "server selection failed for ***"},
      {"mongodb://ab:cd@h/", "abc cde ab_ cd", "abc cde ab_ ***"},
  };
  for (const auto& c : cases) {
    // Scrub reads only the secrets, so no URI or driver pool has to be opened.
    Pool pool;
    pool.secrets = UriSecrets(c.uri);
    EXPECT_EQ(pool.Scrub(c.text), c.want) << c.uri;
  }
}

}  // namespace
}  // namespace sms::mongodb::internal
