// Pure parts of the Redis client: key slots and addresses.
#include <gtest/gtest.h>

#include "src/redisdb/clients.h"
#include "src/redisdb/internal/connection.h"

namespace sms::redisdb {
namespace {

TEST(KeySlotTest, HashesTheKeyOrItsHashTag) {
  struct Case {
    std::string key, same_as;
  };
  // The same rules as the server's CLUSTER KEYSLOT.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  // The checksum starts from zero, so a key with no bytes stays in slot 0.
  EXPECT_EQ(KeySlot(""), 0);
  // Only the text between the first { and the first } after it is hashed, so foo{{bar}}zap hashes
  // {bar. An empty first pair, as in foo{}{bar}, makes the whole key count, even though a filled
  // pair follows.
  for (const Case& tc :
       {Case{"{user1000}.following", "user1000"}, Case{"a{b}c", "b"}, Case{"foo{{bar}}zap", "{bar"},
        Case{"foo{bar}{zap}", "bar"}, Case{"foo{}{bar}", "foo{}{bar}"}, Case{"foo{bar", "foo{bar"},
        Case{"p1/setting", "p1/setting"}}) {
    EXPECT_EQ(KeySlot(tc.key), KeySlot(tc.same_as)) << tc.key;
  }
  EXPECT_NE(KeySlot("p1/setting"), KeySlot("p1/setting/lock"));  // why the record cache writes them apart
}

TEST(ParseAddressTest, SplitsHostAndPort) {
  struct Case {
    std::string address, host;
    int port;
    std::string error;
  };
  for (const Case& tc :
       {Case{"127.0.0.1:6379", "127.0.0.1", 6379, ""}, Case{"redis.local:7000", "redis.local", 7000, ""},
        Case{"[::1]:6380", "::1", 6380, ""}, Case{":6379", "127.0.0.1", 6379, ""},
        Case{"host", "", 0, "redis: address host: missing port"},
        Case{"host:", "", 0, "redis: address host:: missing port"},
        Case{"host:70000", "", 0, "redis: address host:70000: invalid port"},
        Case{"host:12x", "", 0, "redis: address host:12x: invalid port"}}) {
    auto e = internal::ParseAddress(tc.address);
    if (tc.error.empty()) {
      // ASSERT ends the test here, before e-> would read a failed result.
      ASSERT_TRUE(e.ok()) << tc.address;
      EXPECT_EQ(e->host, tc.host);
      EXPECT_EQ(e->port, tc.port);
    } else {
      ASSERT_FALSE(e.ok()) << tc.address;
      EXPECT_EQ(e.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace sms::redisdb
