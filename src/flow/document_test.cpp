// The variable document and its path reader: lookups, existence, the text
// form and the typed value.
#include "src/flow/document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sms::flow {
namespace {

using json::Value;

std::string Document() {
  auto variables = json::Parse(R"({
    "#project": "p1", "a": 42, "b": 1.5, "big": 1e21, "tiny": 1e-7, "neg": -3, "frac": -2.5,
    "n": null, "t": true, "f": false, "s": "str", "empty": "", "lt": "<a&b>", "u": "\u00e9\u4e2d",
    "o": {"z": 1, "a": "x"}, "l": [1, 2, 3], "objs": [{"k": "v1"}, {"k": "v2"}, {"x": 1}],
    "a.b": "dotted", "back\\slash": "bs", "star*": "literal star", "#": "hash key",
    "nested": {"deep": {"k": true}}, "abc": 1, "abd": 2, "xyz": 3, "grid": [[1, 2], [3]]
  })");
  EXPECT_TRUE(variables.ok()) << variables.error().message();
  auto text = WriteVariableDocument(*variables);
  EXPECT_TRUE(text.ok());
  return *text;
}

TEST(VariableDocument, IsTheWritersCompactSortedText) {
  const std::string doc = Document();
  EXPECT_EQ(doc.rfind(R"({"#":"hash key","#project":"p1","a":42,"a.b":"dotted",)", 0), 0u) << doc;
  EXPECT_NE(doc.find(R"("lt":"\u003ca\u0026b\u003e")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("o":{"a":"x","z":1})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("big":1e+21)"), std::string::npos) << doc;
  EXPECT_LT(doc.find("\"#project\""), doc.find("\"a\""));
}

struct LookupCase {
  const char* path;
  std::optional<JsonKind> kind;  // nullopt: does not exist
  const char* text;
};

TEST(VariableDocument, LookupAndTextForm) {
  const std::string doc = Document();
  const LookupCase cases[] = {
      {"a", JsonKind::kNumber, "42"},
      {"b", JsonKind::kNumber, "1.5"},
      {"big", JsonKind::kNumber, "1000000000000000000000"},
      {"tiny", JsonKind::kNumber, "0.0000001"},
      {"neg", JsonKind::kNumber, "-3"},
      {"frac", JsonKind::kNumber, "-2.5"},
      {"n", JsonKind::kNull, ""},
      {"t", JsonKind::kTrue, "true"},
      {"f", JsonKind::kFalse, "false"},
      {"s", JsonKind::kString, "str"},
      {"empty", JsonKind::kString, ""},
      {"lt", JsonKind::kString, "<a&b>"},
      {"u", JsonKind::kString, "\xC3\xA9\xE4\xB8\xAD"},
      {"#project", JsonKind::kString, "p1"},
      {"o", JsonKind::kObject, R"({"a":"x","z":1})"},
      {"o.a", JsonKind::kString, "x"},
      {"l", JsonKind::kArray, "[1,2,3]"},
      {"l.0", JsonKind::kNumber, "1"},
      {"l.2", JsonKind::kNumber, "3"},
      {"l.#", JsonKind::kNumber, "3"},
      {"objs.1.k", JsonKind::kString, "v2"},
      {"objs.#.k", JsonKind::kArray, R"(["v1","v2"])"},
      {"objs.#.missing", JsonKind::kArray, "[]"},
      {"grid.#.#", JsonKind::kArray, "[2,1]"},
      {"grid.1.0", JsonKind::kNumber, "3"},
      {"nested.deep.k", JsonKind::kTrue, "true"},
      {R"(a\.b)", JsonKind::kString, "dotted"},
      {R"(back\\slash)", JsonKind::kString, "bs"},
      {R"(star\*)", JsonKind::kString, "literal star"},
      {"#", JsonKind::kString, "hash key"},
      {"ab*", JsonKind::kNumber, "1"},  // wildcards select the first matching key
      {"*d", JsonKind::kNumber, "2"},
      {"?y?", JsonKind::kNumber, "3"},
      {"ne?ted.d*.k", JsonKind::kTrue, "true"},
      {"u", JsonKind::kString, "\xC3\xA9\xE4\xB8\xAD"},
      // Paths that do not exist.
      {"missing", std::nullopt, ""},
      {"a.b", std::nullopt, ""},  // a is a number; the key "a.b" needs the escape
      {"l.3", std::nullopt, ""},
      {"l.-1", std::nullopt, ""},
      {"l.x", std::nullopt, ""},
      {"o.#", std::nullopt, ""},
      {"s.x", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"ab", std::nullopt, ""},
      {"o.\\*", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto found = Lookup(doc, c.path);
    ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(found->kind, *c.kind) << c.path;
    }
    EXPECT_EQ(TextForm(found), c.text) << c.path;
  }
}

TEST(VariableDocument, TypedValues) {
  const std::string doc = Document();
  const std::pair<const char*, Value> cases[] = {
      {"a", 42.0},
      {"big", 1e21},
      {"n", nullptr},
      {"t", true},
      {"lt", "<a&b>"},
      {"o", {{"a", "x"}, {"z", 1.0}}},
      {"l", Value::array({1.0, 2.0, 3.0})},
      {"l.#", 3.0},
      {"objs.#.k", Value::array({"v1", "v2"})},
  };
  for (const auto& [path, expected] : cases) {
    auto found = Lookup(doc, path);
    ASSERT_TRUE(found) << path;
    Value typed = TypedValue(*found);
    EXPECT_EQ(typed, expected) << path;
    EXPECT_EQ(typed.type(), expected.type()) << path;  // numbers are doubles, at any depth
  }
}

// Documents from elsewhere: other number spellings, escaped keys, blanks,
// and malformed text (nothing past the fault is read).
TEST(VariableDocument, ForeignAndMalformedText) {
  struct Case {
    const char* doc;
    const char* path;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"a":1.0})", "a", "1"},
      {R"({"a":-0})", "a", "-0"},
      {R"({"a":1E3})", "a", "1000"},
      {R"({"a":123456789012345678901234567890})", "a", "123456789012345678901234567890"},
      {R"({ "a" : [ 1 , { "b" : "x" } ] })", "a.1.b", "x"},
      {R"({"k\"q":1})", "k\"q", "1"},
      {R"({"\u00e9":"e"})", "\xC3\xA9", "e"},
      {R"({"s":"\ud83d\ude00 \ud800"})", "s", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {R"({"a":1,"a":2})", "a", "1"},
      {R"({"a":1)", "a", "1"},
      {R"({"a":[1,2)", "a.0", std::nullopt},
      {R"({"a":[1,2)", "a.#", std::nullopt},
      {R"({"a":tru})", "a", std::nullopt},
      {R"({"a":01})", "a", "0"},  // the fault comes after the value
      {R"({"a":"unterminated)", "a", std::nullopt},
      {R"({"a" 1})", "a", std::nullopt},
      {R"([)", "0", std::nullopt},
      {R"("str")", "x", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = Lookup(c.doc, c.path);
    ASSERT_EQ(found.has_value(), c.text.has_value()) << c.doc << " / " << c.path;
    if (found) {
      EXPECT_EQ(TextForm(found), *c.text) << c.doc << " / " << c.path;
    }
  }
}

TEST(VariableDocument, FoundStringRoundTrips) {
  Found found = FoundString("a\"<b>\n");
  EXPECT_EQ(found.kind, JsonKind::kString);
  EXPECT_EQ(found.raw, R"("a\"\u003cb\u003e\n")");
  EXPECT_EQ(TextForm(found), "a\"<b>\n");
  EXPECT_EQ(TypedValue(found), "a\"<b>\n");
}

}  // namespace
}  // namespace sms::flow
