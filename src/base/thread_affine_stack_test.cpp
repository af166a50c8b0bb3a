#include "src/base/thread_affine_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace sms {
namespace {

// Pushes `item` from a thread of its own, which then ends.
void PushFromAnotherThread(ThreadAffineStack<std::string>& stack, std::string item) {
  std::thread([&] { stack.Push(std::move(item)); }).join();
}

TEST(ThreadAffineStackTest, AThreadGetsBackWhatItReturnedLast) {
  ThreadAffineStack<std::string> stack;
  stack.Push("mine, older");
  stack.Push("mine");
  PushFromAnotherThread(stack, "theirs");

  EXPECT_EQ(stack.Pop(), "mine");         // not the most recent, which is another thread's
  EXPECT_EQ(stack.Pop(), "mine, older");  // still this thread's before the other's
  EXPECT_EQ(stack.Pop(), "theirs");       // none of its own left: the most recent
  EXPECT_TRUE(stack.empty());
}

TEST(ThreadAffineStackTest, AThreadThatReturnedNothingTakesTheMostRecent) {
  ThreadAffineStack<std::string> stack;
  PushFromAnotherThread(stack, "first");
  PushFromAnotherThread(stack, "second");
  PushFromAnotherThread(stack, "third");

  std::string taken;
  std::thread([&] { taken = stack.Pop(); }).join();
  EXPECT_EQ(taken, "third");
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack.Pop(), "second");
  EXPECT_EQ(stack.Pop(), "first");
}

TEST(ThreadAffineStackTest, KeepsMoveOnlyItemsWhole) {
  ThreadAffineStack<std::unique_ptr<int>> stack;
  stack.Push(std::make_unique<int>(7));
  std::thread([&] { stack.Push(std::make_unique<int>(8)); }).join();
  auto own = stack.Pop();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own, 7);
  stack.clear();
  EXPECT_TRUE(stack.empty());
}

}  // namespace
}  // namespace sms
