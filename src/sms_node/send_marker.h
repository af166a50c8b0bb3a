// The send marker: one Redis key per request of a job, so that an SMS is sent
// once even though the engine hands a job out at least once.
//
// Key: "sms:send:<job key>:<request index>" (kSendMarkerPrefix; the index is 0
// when the job sends one request). Every command touches one key, so the
// marker works on a cluster as on a single server. Values:
//   "claimed <epoch ms>"  an attempt is sending; the claim ends at the given
//                         time (the holder's lease deadline). The key itself
//                         lives as long as a "sent" marker, so that a claim
//                         whose holder died mid-send is recognised as such.
//   "sent"                the provider accepted the request (or may have).
//
// Thread safety: a SendMarker holds only references to shared, thread-safe
// clients; it may be used from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/redisdb/redisdb.h"

namespace sms::sms_node {

inline constexpr const char* kSendMarkerPrefix = "sms:send:";

enum class Claim {
  kClaimed,        // no attempt before: send
  kReclaimed,      // an earlier attempt's claim ended without "sent": send again
  kAlreadySent,    // do not send
  kHeldElsewhere,  // another attempt is sending now: do not send
};

struct Taken {
  Claim claim = Claim::kClaimed;
  std::int64_t held_until_ms = 0;  // kHeldElsewhere: when the other attempt's claim ends (epoch ms)
};

class SendMarker {
 public:
  SendMarker(redisdb::Client& redis, std::chrono::milliseconds sent_ttl)
      : redis_(redis), sent_ttl_(sent_ttl) {}

  static std::string Key(std::int64_t job_key, int index);

  // Claims `key` until `claim_end_ms` (epoch ms) unless it is marked sent or
  // claimed by a live attempt. Errors are Redis's (nothing was claimed).
  Result<Taken> Take(const Context& ctx, const std::string& key, std::int64_t claim_end_ms) const;
  // Take, with an HGETALL of `hash_key` sent in the same exchange as the
  // claim, for a send that reads that hash next. The hash's outcome is its
  // own: a failed read leaves the claim as it was taken.
  struct TakenWithHash {
    Taken taken;
    Result<redisdb::FieldValues> hash;
  };
  Result<TakenWithHash> TakeReading(const Context& ctx, const std::string& key, std::int64_t claim_end_ms,
                                    const std::string& hash_key) const;
  // True once `key` is marked sent.
  Result<bool> IsSent(const Context& ctx, const std::string& key) const;
  Status MarkSent(const Context& ctx, const std::string& key) const;
  // Drops the claim (the request surely did not reach the provider).
  Status Release(const Context& ctx, const std::string& key) const;

 private:
  // Settles a claim from the outcome of its first SET NX.
  Result<Taken> Settle(const Context& ctx, const std::string& key, const std::string& claim,
                       Result<bool> taken) const;

  redisdb::Client& redis_;
  const std::chrono::milliseconds sent_ttl_;
};

}  // namespace sms::sms_node
