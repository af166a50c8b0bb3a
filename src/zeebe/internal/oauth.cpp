#include "src/zeebe/internal/oauth.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "src/base/curl.h"

namespace sms::zeebe::internal {
namespace {

constexpr auto kRenewBefore = std::chrono::seconds(10);
constexpr long kFetchTimeoutMs = 10000;

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// "name=value" with the value form-encoded.
std::string FormField(CURL* curl, const char* name, const std::string& value) {
  curlw::String escaped(curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size())));
  return fmt::format("{}={}", name, escaped ? escaped.get() : "");
}

std::string FormBody(CURL* curl, const OAuthSettings& s) {
  std::string body = "grant_type=client_credentials";
  body += "&" + FormField(curl, "client_id", s.clientId);
  body += "&" + FormField(curl, "client_secret", s.clientSecret);
  body += "&" + FormField(curl, "audience", s.audience);
  if (!s.scope.empty()) body += "&" + FormField(curl, "scope", s.scope);
  return body;
}

struct TokenReply {
  std::string accessToken;
  std::chrono::seconds expiresIn{0};
};

Result<TokenReply> ParseReply(const std::string& body) {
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
  return token_;
}

void OAuthProvider::Invalidate(const std::string& token) {
  MutexLock lock(mu_);
  if (token_ == token) token_.clear();
}

Status OAuthProvider::Fetch() {
  curlw::GlobalInit();
  curlw::Easy curl(curl_easy_init());
  if (!curl) return Error("oauth: cannot create an HTTP handle", ErrorKind::kIO);
  std::string body = FormBody(curl.get(), settings_);
  std::string reply;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, settings_.authorizationServerUrl.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return Error(fmt::format("oauth: failed to retrieve a token: {}", curl_easy_strerror(code)),
                 curlw::KindOf(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The reply body is left out: it is the token server's and may echo the request.
    return Error(fmt::format("oauth: failed to retrieve a token: HTTP status {}", status), ErrorKind::kReply);
  }
  Result<TokenReply> parsed = ParseReply(reply);
  if (!parsed) return parsed.error();
  token_ = parsed->accessToken;
  expiry_ = Clock::now() + parsed->expiresIn;
  return OkStatus();
}

}  // namespace sms::zeebe::internal
