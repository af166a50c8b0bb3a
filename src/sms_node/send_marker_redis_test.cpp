// The send marker against a real redis-server: claims, "sent", claims held by
// a live attempt, claims whose holder died, and a server that cannot be reached.
// Every case runs with the claim alone and with the claim sent together with
// a read of the settings' hash.
#include <gtest/gtest.h>

#include <chrono>

#include "src/sms_node/send_marker.h"
#include "tests/support/redis_peer.h"

namespace sms::sms_node {
namespace {

using namespace std::chrono_literals;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SendMarkerTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    peer_ = std::move(*peer).release();
  }
  static void TearDownTestSuite() { delete peer_; }
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->client().Del(ctx_, {key_}).ok());
  }

  // Take, or TakeReading when the case reads a hash with the claim.
  Result<Taken> TakeKey(const std::string& key, std::int64_t claim_end_ms) {
    if (!GetParam()) return marker_.Take(ctx_, key, claim_end_ms);
    auto taken = marker_.TakeReading(ctx_, key, claim_end_ms, hash_key_);
    if (!taken.ok()) return taken.error();
    EXPECT_TRUE(taken->hash.ok()) << taken->hash.error().message();
    return taken->taken;
  }
  Claim Take(std::int64_t claim_end_ms) {
    auto taken = TakeKey(key_, claim_end_ms);
    EXPECT_TRUE(taken.ok()) << taken.error().message();
    return taken.ok() ? taken->claim : Claim::kHeldElsewhere;
  }

  inline static testsupport::RedisPeer* peer_ = nullptr;
  Context ctx_ = Context::Background().WithTimeout(5s);
  SendMarker marker_{peer_->client(), 24h};
  std::string key_ = SendMarker::Key(2251799813685249, 0);
  std::string hash_key_ = "p1/setting";
};

INSTANTIATE_TEST_SUITE_P(ClaimAloneOrWithARead, SendMarkerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithRead" : "Alone"; });

TEST_P(SendMarkerTest, KeyNamesTheJobAndTheRequest) {
  EXPECT_EQ(SendMarker::Key(2251799813685249, 0), "sms:send:2251799813685249:0");
  EXPECT_EQ(SendMarker::Key(7, 3), "sms:send:7:3");
}

TEST_P(SendMarkerTest, FirstAttemptClaimsAndLaterOnesSeeItsState) {
  const std::int64_t end = NowMs() + 60000;
  ASSERT_EQ(Take(end), Claim::kClaimed);
  auto held = TakeKey(key_, NowMs() + 90000);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->claim, Claim::kHeldElsewhere);  // a live claim is not taken
  EXPECT_EQ(held->held_until_ms, end);            // and says when it ends
  auto sent = marker_.IsSent(ctx_, key_);
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);

  ASSERT_TRUE(marker_.MarkSent(ctx_, key_).ok());
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kAlreadySent);
  sent = marker_.IsSent(ctx_, key_);
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);
  // "sent" is kept as long as the setting says (here 24 h).
  auto ttl = peer_->server().Cli({"PTTL", key_});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(std::stoll(*ttl), 23 * 3600 * 1000LL) << *ttl;
}

TEST_P(SendMarkerTest, ClaimWhoseHolderDiedIsTakenOver) {
  ASSERT_EQ(Take(NowMs() - 1), Claim::kClaimed);  // its lease has ended
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kReclaimed);
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kHeldElsewhere);  // the new claim holds
}

TEST_P(SendMarkerTest, ReleasedClaimCanBeTakenAgain) {
  ASSERT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
  ASSERT_TRUE(marker_.Release(ctx_, key_).ok());
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
}

TEST_P(SendMarkerTest, RequestsOfOneJobHaveMarkersOfTheirOwn) {
  const std::string second = SendMarker::Key(2251799813685249, 1);
  ASSERT_TRUE(peer_->client().Del(ctx_, {second}).ok());
  ASSERT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
  ASSERT_TRUE(marker_.MarkSent(ctx_, key_).ok());
  auto other = TakeKey(second, NowMs() + 60000);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->claim, Claim::kClaimed);
}

TEST_P(SendMarkerTest, UnreachableServerIsAnErrorAndClaimsNothing) {
  peer_->server().Stop();
  auto taken = TakeKey(key_, NowMs() + 60000);
  Status restarted = peer_->server().Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(ErrorKind::kIO) || taken.error().Is(ErrorKind::kTimeout))
      << taken.error().message();
}

// The hash read with a claim comes back whatever the claim's outcome, and a
// read that fails is the read's own error: the claim stands.
TEST(SendMarkerReadTest, TheHashReadWithTheClaimIsGivenBack) {
  auto peer = testsupport::RedisPeer::Start();
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  redisdb::Client& redis = (*peer)->client();
  const Context ctx = Context::Background().WithTimeout(5s);
  const SendMarker marker(redis, 24h);
  ASSERT_TRUE(redis.HSet(ctx, "p1/setting", {{"s1", R"({"sms":{"appKey":"k"}})"}}).ok());
  ASSERT_TRUE(redis.Set(ctx, "p2/setting", "not a hash", 0ms).ok());
  const std::string key = SendMarker::Key(42, 0);
  ASSERT_TRUE(redis.Del(ctx, {key}).ok());

  auto first = marker.TakeReading(ctx, key, NowMs() + 60000, "p1/setting");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->taken.claim, Claim::kClaimed);
  ASSERT_TRUE(first->hash.ok());
  EXPECT_EQ(*first->hash, (redisdb::FieldValues{{"s1", R"({"sms":{"appKey":"k"}})"}}));

  ASSERT_TRUE(marker.MarkSent(ctx, key).ok());
  auto sent = marker.TakeReading(ctx, key, NowMs() + 60000, "p3/setting");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->taken.claim, Claim::kAlreadySent);
  ASSERT_TRUE(sent->hash.ok());
  EXPECT_TRUE(sent->hash->empty());  // a missing hash: no fields, as HGETALL gives

  ASSERT_TRUE(redis.Del(ctx, {key}).ok());
  auto wrong = marker.TakeReading(ctx, key, NowMs() + 60000, "p2/setting");
  ASSERT_TRUE(wrong.ok()) << wrong.error().message();
  EXPECT_EQ(wrong->taken.claim, Claim::kClaimed);
  ASSERT_FALSE(wrong->hash.ok());
  EXPECT_EQ(wrong->hash.error().message(), redis.HGetAll(ctx, "p2/setting").error().message());
  auto value = redis.Get(ctx, key);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->rfind("claimed ", 0), 0u) << *value;
}

}  // namespace
}  // namespace sms::sms_node
