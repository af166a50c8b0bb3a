// The send marker against a real redis-server: claims, "sent", claims held by
// a live attempt, claims whose holder died, and a server that cannot be reached.
#include <gtest/gtest.h>

#include <chrono>

#include "src/sms/send_marker.h"
#include "tests/support/redis_peer.h"

namespace sms::bll {
namespace {

using namespace std::chrono_literals;

// Claim ends are absolute times in milliseconds since the epoch, not durations, hence the system
// clock and not the steady one.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SendMarkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::RedisPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    // The suite owns the server through a plain pointer from here until TearDownTestSuite deletes
    // it.
    peer_ = std::move(*peer).release();
  }
  static void TearDownTestSuite() { delete peer_; }
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    // The tests share one server, and a claim of 60 s would outlast the test that made it, so each
    // test starts by removing the key.
    ASSERT_TRUE(peer_->client().Del(ctx_, {key_}).ok());
  }

  // Takes the default key and returns the claim alone. A failed call is recorded as a test failure
  // first, so the kHeldElsewhere returned then cannot make a test pass.
  Claim Take(std::int64_t claim_end_ms) {
    auto taken = marker_.Take(ctx_, key_, claim_end_ms);
    EXPECT_TRUE(taken.ok()) << taken.error().message();
    return taken.ok() ? taken->claim : Claim::kHeldElsewhere;
  }

  inline static testsupport::RedisPeer* peer_ = nullptr;
  // gtest builds a new fixture for each test, so the 5 s cover one test and not the suite.
  Context ctx_ = Context::Background().WithTimeout(5s);
  SendMarker marker_{peer_->client(), 24h};
  std::string key_ = SendMarker::Key(2251799813685249, 0);
};

TEST_F(SendMarkerTest, KeyNamesTheJobAndTheRequest) {
  EXPECT_EQ(SendMarker::Key(2251799813685249, 0), "sms:send:2251799813685249:0");
  EXPECT_EQ(SendMarker::Key(7, 3), "sms:send:7:3");
}

TEST_F(SendMarkerTest, FirstAttemptClaimsAndLaterOnesSeeItsState) {
  const std::int64_t end = NowMs() + 60000;
  ASSERT_EQ(Take(end), Claim::kClaimed);
  // Asks for a later end (90 s) than the holder's (60 s), so the check of held_until_ms tells the
  // holder's end from the caller's own.
  auto held = marker_.Take(ctx_, key_, NowMs() + 90000);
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
  // PTTL answers in milliseconds: more than 82,800,000 of the 86,400,000 in 24 h must be left. A
  // key without an expiry answers -1 and fails here.
  EXPECT_GT(std::stoll(*ttl), 23 * 3600 * 1000LL) << *ttl;
}

TEST_F(SendMarkerTest, ClaimWhoseHolderDiedIsTakenOver) {
  // The claim succeeds because the key is absent, even though its end is already 1 ms past; the
  // next attempt then finds an ended claim.
  ASSERT_EQ(Take(NowMs() - 1), Claim::kClaimed);  // its lease has ended
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kReclaimed);
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kHeldElsewhere);  // the new claim holds
}

TEST_F(SendMarkerTest, ReleasedClaimCanBeTakenAgain) {
  ASSERT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
  ASSERT_TRUE(marker_.Release(ctx_, key_).ok());
  // kClaimed, not kReclaimed: a release leaves no trace of the earlier holder, unlike a claim that
  // ran out.
  EXPECT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
}

TEST_F(SendMarkerTest, RequestsOfOneJobHaveMarkersOfTheirOwn) {
  const std::string second = SendMarker::Key(2251799813685249, 1);
  // SetUp clears key_ alone, so the second marker is removed here.
  ASSERT_TRUE(peer_->client().Del(ctx_, {second}).ok());
  ASSERT_EQ(Take(NowMs() + 60000), Claim::kClaimed);
  ASSERT_TRUE(marker_.MarkSent(ctx_, key_).ok());
  auto other = marker_.Take(ctx_, second, NowMs() + 60000);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->claim, Claim::kClaimed);
}

TEST_F(SendMarkerTest, UnreachableServerIsAnErrorAndClaimsNothing) {
  peer_->server().Stop();
  auto taken = marker_.Take(ctx_, key_, NowMs() + 60000);
  // Restarted before any assertion on the outcome, because a failed ASSERT leaves the test and the
  // following tests would find no server.
  Status restarted = peer_->server().Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(ErrorKind::kIO) || taken.error().Is(ErrorKind::kTimeout))
      << taken.error().message();
}

}  // namespace
}  // namespace sms::bll
