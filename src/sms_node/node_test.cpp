/*
 * Checks that a list of numbers is cut into batches of at most the given size, in order, including
 * an empty list, an exact fit and a trailing comma.
 */
#include "src/sms_node/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sms::sms_node {
namespace {

// "n0,n1,...": `count` numbers starting at `first`.
std::string Numbers(int first, int count) {
  std::string out;
  // The base number does not fit a 32-bit int, so the sum is computed in a wider type.
  for (int i = first; i < first + count; ++i)
    out += (out.empty() ? "" : ",") + std::to_string(13800000000 + i);
  return out;
}

TEST(SplitNumbers, BatchesHoldAtMostTheLimitInOrder) {
  struct Case {
    std::string name;
    std::string phones;
    std::vector<std::string> batches;
  } cases[] = {
      {"one number", "13800000001", {"13800000001"}},
      {"empty list stays one request", "", {""}},
      {"exactly the limit", Numbers(0, 1000), {Numbers(0, 1000)}},
      {"one over the limit", Numbers(0, 1001), {Numbers(0, 1000), Numbers(1000, 1)}},
      {"2,500 numbers", Numbers(0, 2500), {Numbers(0, 1000), Numbers(1000, 1000), Numbers(2000, 500)}},
      {"a full batch and a trailing comma", Numbers(0, 1000) + ",", {Numbers(0, 1000)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitNumbers(c.phones, kMaxNumbersPerSend), c.batches) << c.name;
  }
  // With a limit of two, five numbers give two full batches and a last one of one.
  EXPECT_EQ(SplitNumbers("a,b,c,d,e", 2), (std::vector<std::string>{"a,b", "c,d", "e"}));
}

}  // namespace
}  // namespace sms::sms_node
