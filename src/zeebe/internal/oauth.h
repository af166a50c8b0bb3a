// OAuth client-credentials tokens for the gateway calls.
//
// Thread safety: shared by every call of one client. The held token and its
// expiry are guarded by `mu_`; a fetch happens under it, so concurrent callers
// wait for one fetch instead of each making their own.
#pragma once

#include <chrono>
#include <string>

#include "src/base/curl.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe::internal {

class OAuthProvider {
 public:
  explicit OAuthProvider(OAuthSettings settings) : settings_(std::move(settings)) {}

  // The access token to send, fetched when none is held or the one held
  // expires within 10 s.
  Result<std::string> Token();
  // Forgets `token` (after the gateway refused it) so the next Token() fetches
  // a new one; a newer token fetched meanwhile is kept.
  void Invalidate(const std::string& token);

 private:
  using Clock = std::chrono::steady_clock;
  Status Fetch() SMS_REQUIRES(mu_);

  const OAuthSettings settings_;
  Mutex mu_;
  std::string token_ SMS_GUARDED_BY(mu_);  // empty: none held
  Clock::time_point expiry_ SMS_GUARDED_BY(mu_);
  // Fetches are rare: each opens and closes its own connection.
  curlw::HandlePool handles_{0};
};

}  // namespace sms::zeebe::internal
