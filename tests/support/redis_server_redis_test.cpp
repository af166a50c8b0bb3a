// The harness itself: servers start, answer, stop, and a cluster moves slots.
#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace sms::testsupport {
namespace {

TEST(RedisServerTest, StartsAnswersAndStops) {
  // Port stays 0 in these options, so the server picks a free one.
  auto server = RedisServer::Start({.password = "harness-pw"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto pong = (*server)->Cli({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(*pong, "PONG");
  // Saved before the stop, to check that the restart reuses it.
  int port = (*server)->port();
  (*server)->Stop();
  EXPECT_FALSE(WaitForPort(port, milliseconds(100)));
  ASSERT_TRUE((*server)->Restart().ok());
  EXPECT_EQ((*server)->port(), port);
  EXPECT_EQ(*(*server)->Cli({"PING"}), "PONG");
}

TEST(RedisClusterTest, MovesASlotWithItsKeys) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  RedisCluster& c = **cluster;
  auto slot = c.KeySlot("harness-key");
  ASSERT_TRUE(slot.ok());
  auto owner = c.Owner(*slot);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  // Written on the slot's owner, so that the move has a key to carry.
  ASSERT_EQ(*c.node(*owner).Cli({"SET", "harness-key", "v"}), "OK");
  // The next node, wrapping around: with 3 nodes, owner 2 gives (2 + 1) % 3 = 0, so the target
  // always differs from the source.
  std::size_t to = (*owner + 1) % c.size();
  Status moved = c.MoveSlot(*slot, to);
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(*c.Owner(*slot), to);
  // Owner only shows that the slot changed hands; reading the value from the target shows that the
  // key went with it.
  EXPECT_EQ(*c.node(to).Cli({"GET", "harness-key"}), "v");
}

TEST(FreePortTest, NeverHandsOutTheSamePortTwice) {
  int a = FreePort();
  int b = FreePort();
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sms::testsupport
