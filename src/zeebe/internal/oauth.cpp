/*
 * Posts OAuth client-credentials requests over HTTP and keeps the latest token until shortly
 * before it expires. Token() takes the lock and calls Fetch() when nothing usable is held. Fetch()
 * posts the form from FormBody and passes a 200 reply through ParseReply; only then does it
 * replace the held token and expiry, so a failed fetch leaves both as they were.
 */
#include "src/zeebe/internal/oauth.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "src/base/curl.h"

namespace sms::zeebe::internal {
namespace {

// A token with a lifetime of 60 s is served for 50 s; one with 10 s or less is fetched anew at
// each Token() call.
constexpr auto kRenewBefore = std::chrono::seconds(10);
constexpr auto kFetchTimeout = std::chrono::milliseconds(10000);

// "name=value" with the value form-encoded.
std::string FormField(const char* name, const std::string& value) {
  // Escaping keeps a value from splitting the form: a secret a&b is sent as a%26b.
  curlw::String escaped(curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size())));
  return fmt::format("{}={}", name, escaped ? escaped.get() : "");
}

std::string FormBody(const OAuthSettings& s) {
  std::string body = "grant_type=client_credentials";
  body += "&" + FormField("client_id", s.clientId);
  body += "&" + FormField("client_secret", s.clientSecret);
  body += "&" + FormField("audience", s.audience);
  // An empty scope is left out, while an empty audience still goes out as "audience=".
  if (!s.scope.empty()) body += "&" + FormField("scope", s.scope);
  return body;
}

struct TokenReply {
  std::string accessToken;
  std::chrono::seconds expiresIn{0};
};

Result<TokenReply> ParseReply(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Error("oauth: failed to decode the token reply", ErrorKind::kReply);
  }
  TokenReply reply;
  auto token = json.find("access_token");
  if (token == json.end() || !token->is_string() || token->get<std::string>().empty()) {
    return Error("oauth: the token reply has no access_token", ErrorKind::kReply);
  }
  reply.accessToken = token->get<std::string>();
  auto expires = json.find("expires_in");
  // The lifetime is accepted as a number or as text such as "3600". When it is missing or not
  // numeric it stays 0, so the token serves the current call and the next one fetches again.
  if (expires != json.end() && expires->is_number()) {
    reply.expiresIn = std::chrono::seconds(expires->get<std::int64_t>());
  } else if (expires != json.end() && expires->is_string()) {
    reply.expiresIn = std::chrono::seconds(std::atoll(expires->get<std::string>().c_str()));
  }
  return reply;
}

}  // namespace

Result<std::string> OAuthProvider::Token() {
  MutexLock lock(mu_);
  if (token_.empty() || Clock::now() + kRenewBefore >= expiry_) {
    if (Status fetched = Fetch(); !fetched) return fetched.error();
  }
  // A token just fetched is returned without another look at its expiry.
  return token_;
}

void OAuthProvider::Invalidate(const std::string& token) {
  MutexLock lock(mu_);
  if (token_ == token) token_.clear();
}

Status OAuthProvider::Fetch() {
  const std::string body = FormBody(settings_);
  curlw::Request request;
  request.method = "POST";
  request.url = settings_.authorizationServerUrl;
  request.body = body;
  request.timeout = kFetchTimeout;
  curlw::Outcome outcome = curlw::Perform(handles_, request);
  if (outcome.no_handle) return Error("oauth: cannot create an HTTP handle", ErrorKind::kIO);
  if (!outcome.ok()) {
    return Error(fmt::format("oauth: failed to retrieve a token: {}", outcome.text()), outcome.kind());
  }
  const long status = outcome.response.status;
  if (status != 200) {
    // The reply body is left out: it is the token server's and may echo the request.
    return Error(fmt::format("oauth: failed to retrieve a token: HTTP status {}", status), ErrorKind::kReply);
  }
  Result<TokenReply> parsed = ParseReply(outcome.response.body);
  if (!parsed) return parsed.error();
  token_ = parsed->accessToken;
  // Counted from the arrival of the reply on the steady clock, so changes to the system time do
  // not move it.
  expiry_ = Clock::now() + parsed->expiresIn;
  return OkStatus();
}

}  // namespace sms::zeebe::internal
