/*
 * Checks that DeepCopy returns an equal value that shares nothing with its source, for nested
 * containers and for scalars.
 */
#include "src/base/formatx.h"

#include <gtest/gtest.h>

namespace sms::formatx {
namespace {

TEST(DeepCopyTest, ChangingTheCopyLeavesTheOriginal) {
  json::Value original = json::Value::parse(R"({"a": {"b": [1, {"c": "x"}]}, "n": 2})");
  json::Value copy = DeepCopy(original);
  EXPECT_EQ(copy, original);
  // The edits hit several depths, so storage shared at one of them would change the original
  // checked below.
  copy["a"]["b"][1]["c"] = "changed";
  copy["a"]["b"].push_back(3);
  copy["n"] = 5;
  EXPECT_EQ(original["a"]["b"][1]["c"], "x");
  EXPECT_EQ(original["a"]["b"].size(), 2u);
  EXPECT_EQ(original["n"], 2);
}

TEST(DeepCopyTest, ScalarsComeBackUnchanged) {
  for (const json::Value& v : {json::Value(nullptr), json::Value("s"), json::Value(1.5), json::Value(true)}) {
    EXPECT_EQ(DeepCopy(v), v);
  }
}

}  // namespace
}  // namespace sms::formatx
