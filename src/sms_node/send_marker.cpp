/*
 * Guards each SMS request with a Redis key that is claimed by SET NX before the send and
 * overwritten once the send is done. Take and TakeReading make the first SET NX, alone or in a
 * pipeline with a hash read, and both pass its outcome to Settle, which decides from the key's
 * current value who may send. After a claim the caller finishes with MarkSent, or with Release
 * when the request did not go out.
 */
#include "src/sms_node/send_marker.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace sms::sms_node {
namespace {

constexpr std::string_view kSent = "sent";
constexpr std::string_view kClaimedPrefix = "claimed ";
// A key that vanished between the claim and the read is claimed again this often.
constexpr int kClaimRounds = 3;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The end of a claim value, or 0 for a value that is not one (treated as ended).
std::int64_t ClaimEnd(std::string_view value) {
  // "claimed 1700000000000" gives 1700000000000, while "sent" lacks the prefix and gives 0.
  if (value.substr(0, kClaimedPrefix.size()) != kClaimedPrefix) return 0;
  value.remove_prefix(kClaimedPrefix.size());
  std::int64_t end = 0;
  // With no digits after the prefix, or a number too large for 64 bits, end stays 0 and the claim
  // reads as ended.
  std::from_chars(value.data(), value.data() + value.size(), end);
  return end;
}

std::string ClaimValue(std::int64_t claim_end_ms) {
  return fmt::format("{}{}", kClaimedPrefix, claim_end_ms);
}

}  // namespace

std::string SendMarker::Key(std::int64_t job_key, int index) {
  return fmt::format("{}{}:{}", kSendMarkerPrefix, job_key, index);
}

Result<Taken> SendMarker::Take(const Context& ctx, const std::string& key, std::int64_t claim_end_ms) const {
  const std::string claim = ClaimValue(claim_end_ms);
  return Settle(ctx, key, claim, redis_.SetNX(ctx, key, claim, sent_ttl_));
}

Result<SendMarker::TakenWithHash> SendMarker::TakeReading(const Context& ctx, const std::string& key,
                                                          std::int64_t claim_end_ms,
                                                          const std::string& hash_key) const {
  const std::string claim = ClaimValue(claim_end_ms);
  auto pipeline = redis_.NewPipeline();
  // The returned indexes pick each command's reply out of the list that Exec gives back.
  const std::size_t set_index = pipeline->SetNX(key, claim, sent_ttl_);
  const std::size_t hash_index = pipeline->HGetAll(hash_key);
  auto replies = pipeline->Exec(ctx);
  if (!replies.ok()) return replies.error();
  // Settle may send further commands of its own; the hash was already read in the pipeline,
  // whatever the claim turns out to be.
  auto taken = Settle(ctx, key, claim, redisdb::SetNXReply((*replies)[set_index]));
  if (!taken.ok()) return taken.error();
  return TakenWithHash{*taken, redisdb::HGetAllReply(std::move((*replies)[hash_index]))};
}

Result<Taken> SendMarker::Settle(const Context& ctx, const std::string& key, const std::string& claim,
                                 Result<bool> taken) const {
  for (int round = 0; round < kClaimRounds; ++round) {
    // Round 0 judges the SET NX the caller already made; only later rounds, after the key
    // vanished, send a new one.
    if (round > 0) taken = redis_.SetNX(ctx, key, claim, sent_ttl_);
    if (!taken.ok()) return taken.error();
    if (*taken) return Taken{Claim::kClaimed};
    auto held = redis_.Get(ctx, key);
    if (!held.ok() && redisdb::IsNil(held.error())) continue;  // expired in between
    if (!held.ok()) return held.error();
    if (*held == kSent) return Taken{Claim::kAlreadySent};
    // A claim ending exactly now counts as ended, since only a strictly later end holds.
    if (const std::int64_t end = ClaimEnd(*held); end > NowMs()) return Taken{Claim::kHeldElsewhere, end};
    // The engine hands a job to one holder at a time, and a holder never
    // sends past its lease, so the ended claim is taken over directly.
    auto set = redis_.Set(ctx, key, claim, sent_ttl_);
    if (!set.ok()) return set.error();
    return Taken{Claim::kReclaimed};
  }
  // The key vanished in every round, so no claim was made; the end time of now leaves the caller
  // nothing to wait for.
  return Taken{Claim::kHeldElsewhere, NowMs()};
}

Result<bool> SendMarker::IsSent(const Context& ctx, const std::string& key) const {
  auto value = redis_.Get(ctx, key);
  if (!value.ok()) {
    if (redisdb::IsNil(value.error())) return false;
    return value.error();
  }
  return *value == kSent;
}

Status SendMarker::MarkSent(const Context& ctx, const std::string& key) const {
  // Overwrites the claim unconditionally and starts the full sent_ttl_ again from this moment.
  auto set = redis_.Set(ctx, key, std::string(kSent), sent_ttl_);
  return set.ok() ? OkStatus() : Status(set.error());
}

Status SendMarker::Release(const Context& ctx, const std::string& key) const {
  // Deletes the key without looking at its value, so it is meant only for a claim the caller
  // itself holds.
  auto deleted = redis_.Del(ctx, {key});
  return deleted.ok() ? OkStatus() : Status(deleted.error());
}

}  // namespace sms::sms_node
