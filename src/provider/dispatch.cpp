/*
 * Signs an SMS request, posts it as a form and turns the answer into a reply or an error. Send
 * makes a fresh nonce and timestamp, signs the parameters, lets Post carry them and gives a
 * completed exchange to ReadReply. Errors from sending record how far the request got, and
 * SurelyNotSent reads that record. The connection handles belong to a Dispatch and are shared by
 * its calls, while random bytes are pooled per thread.
 */
#include "src/provider/dispatch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstring>

#include "src/base/curl.h"
#include "src/base/json.h"
#include "src/config/environment.h"

namespace sms::provider {
namespace {

// Random bytes from OpenSSL's generator, drawn a page at a time for each
// thread rather than 16 bytes a request: every draw takes the generator's lock
// and checks for a fork. Each byte is handed out once. (The service never
// forks without exec, so no child shares a thread's pool.)
template <std::size_t N>
bool RandomBytes(std::array<unsigned char, N>& out) {
  struct Pool {
    std::array<unsigned char, 4096> bytes{};
    // Starting at the full size marks the pool as used up, so a thread's first call fills it.
    std::size_t used = bytes.size();
  };
  // A request larger than the pool would not fit even after a refill, and the copy below would run
  // past its end.
  static_assert(N <= sizeof(Pool::bytes));
  thread_local Pool pool;
  // A remainder too short for N is discarded, not combined with new bytes. At 16 bytes a nonce,
  // one fill serves 4096 / 16 = 256 nonces.
  if (pool.used + N > pool.bytes.size()) {
    // On failure `used` stays as it was, so the next call tries to refill again and does not hand
    // out old bytes.
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, N);
  pool.used += N;
  return true;
}

// A random (version 4) UUID: unique per request, as the provider asks of a nonce.
std::string NewNonce() {
  std::array<unsigned char, 16> b{};
  if (!RandomBytes(b)) {
    // Never reached in practice; a clock-derived nonce still keeps requests apart.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The modulo keeps the shift at 56 bits or less; bytes 8 to 15 therefore repeat bytes 0 to 7.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  // The high half of this byte is the UUID version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits are the variant and must be binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string UtcTimestamp() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

// Replies are small JSON objects; a body beyond this is no reply of the provider.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct HttpReply {
  long status = 0;
  std::string body;
};

// The request's fixed headers, built once.
const curl_slist* FormHeaders() {
  static const curlw::Slist headers = [] {
    curlw::Slist list;
    for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}) {
      // Gives up the whole list so that no request goes out with a header missing; Post sees the
      // null pointer and refuses.
      if (!curlw::Append(list, line)) return curlw::Slist();
    }
    return list;
  }();
  return headers.get();
}

Error NoHandle() {
  // Nothing has left the process at this point, so the error can say kNotSent and SurelyNotSent
  // will answer true.
  return Error("SendSms: cannot create an HTTP handle", ErrorKind::kIO).Reached(Reach::kNotSent);
}

Result<HttpReply> Post(curlw::HandlePool& handles, const Endpoint& endpoint, const std::string& form) {
  const curl_slist* headers = FormHeaders();
  if (headers == nullptr) return NoHandle();
  curlw::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = headers;
  request.body = form;
  request.protocols = endpoint.allow_http ? "http,https" : "https";
  request.connect_timeout = endpoint.connect_timeout;
  request.timeout = endpoint.timeout;
  request.max_body = kMaxReplyBytes;
  curlw::Outcome outcome = curlw::Perform(handles, request);
  // Tested before the general failure so that a missing handle is reported as kNotSent. The HTTP
  // status is left to ReadReply.
  if (outcome.no_handle) return NoHandle();
  if (!outcome.ok())
    return Error(fmt::format("SendSms: request to {} failed: {}", endpoint.url, outcome.text()),
                 curlw::KindOf(outcome.code))
        .Reached(outcome.reach());
  return HttpReply{outcome.response.status, std::move(outcome.response.body)};
}

std::string TextMember(const json::Value& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the secret out of texts that come from elsewhere (the provider's own messages).
std::string WithoutSecret(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop would insert asterisks without
  // end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// Members are read before any check so that even a non-2xx error can carry the provider's Code,
// which SurelyNotSent needs. The checks then go from HTTP status to JSON shape to Code; a 200
// whose Code is missing reads as empty and counts as refused.
Result<SendSmsReply> ReadReply(const HttpReply& http, const std::string& secret) {
  SendSmsReply reply;
  reply.HttpStatus = http.status;
  auto parsed = json::Parse(http.body);
  const bool is_object = parsed.ok() && parsed->is_object();
  if (is_object) {
    reply.Code = WithoutSecret(TextMember(*parsed, "Code"), secret);
    reply.Message = WithoutSecret(TextMember(*parsed, "Message"), secret);
    reply.BizId = TextMember(*parsed, "BizId");
    reply.RequestId = TextMember(*parsed, "RequestId");
  }
  const bool http_ok = http.status >= 200 && http.status < 300;
  const int status = static_cast<int>(http.status);
  if (!http_ok)
    return Error(fmt::format("SendSms failed: HTTP status {}, Code: {}, Message: {}, RequestId: {}",
                             http.status, reply.Code, reply.Message, reply.RequestId),
                 ErrorKind::kReply)
        .Reached(Reach::kAnswered, status, reply.Code);
  if (!is_object)
    return Error(fmt::format("SendSms failed: HTTP status {}, the reply is not a JSON object", http.status),
                 ErrorKind::kReply)
        .Reached(Reach::kAnswered, status);
  if (reply.Code != "OK")
    return Error(fmt::format("SendSms refused: Code: {}, Message: {}, RequestId: {}", reply.Code,
                             reply.Message, reply.RequestId),
                 ErrorKind::kReply)
        .Reached(Reach::kAnswered, status, reply.Code);
  return reply;
}

}  // namespace

Result<Endpoint> EndpointFromEnvironment() {
  // Read and checked once, at start, into the loaded environment record.
  const config::Environment& env = config::Env();
  Result<std::string> url = env.Text(kEndpointEnv);
  if (!url) return url.error();
  Endpoint endpoint;
  endpoint.url = *url;  // the declared default when unset
  // Plain HTTP is possible only with an explicitly set endpoint; the declared default stays on
  // https.
  endpoint.allow_http = env.IsSet(kEndpointEnv);
  return endpoint;
}

Params SignedSendSmsParams(const Credentials& credentials, const SendSmsRequest& request,
                           const std::string& region, const std::string& nonce,
                           const std::string& timestamp) {
  Params params = {
      {"AccessKeyId", credentials.AccessKeyId},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"RegionId", region},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", nonce},
      {"SignatureVersion", "1.0"},
      {"Timestamp", timestamp},
      {"Version", "2017-05-25"},
      {"PhoneNumbers", request.PhoneNumbers},
      {"SignName", request.SignName},
      {"TemplateCode", request.TemplateCode},
      {"TemplateParam", request.TemplateParam},
  };
  // The right side of the assignment is evaluated first, so the signature covers the parameters
  // before a Signature entry exists among them.
  params["Signature"] = SignV1("POST", params, credentials.AccessKeySecret);
  return params;
}

// True means that repeating the request cannot deliver a second message. Both uncertain states
// therefore count as possibly sent.
bool SurelyNotSent(const Error& error) {
  switch (error.reach()) {
    case Reach::kNotSent:
      return true;
    case Reach::kAnswered:
      // The API gateway refuses over its rate limit before the SMS service sees the request.
      return error.peer_code().starts_with("Throttling");
    case Reach::kUnknown:
    case Reach::kMaybeSent:
      return false;
  }
  return false;
}

Dispatch::Dispatch(std::size_t kept_connections)
    : handles_(std::make_unique<curlw::HandlePool>(kept_connections)) {}

// Defined here, where HandlePool is a complete type, as unique_ptr needs in order to delete it.
Dispatch::~Dispatch() = default;

Result<SendSmsReply> Dispatch::Send(const Credentials& credentials, const SendSmsRequest& request,
                                    const Endpoint& endpoint) const {
  // Each call signs with a new nonce and time, so sending the same request again is a new request
  // to the provider.
  const Params params =
      SignedSendSmsParams(credentials, request, endpoint.region, NewNonce(), UtcTimestamp());
  auto http = Post(*handles_, endpoint, CanonicalQuery(params));
  if (!http.ok()) return http.error();
  return ReadReply(*http, credentials.AccessKeySecret);
}

Result<SendSmsReply> SendSms(const Credentials& credentials, const SendSmsRequest& request,
                             const Endpoint& endpoint) {
  // The temporary Dispatch keeps no connections and is gone when the call returns; repeated sends
  // can share handles only through a Dispatch that lives longer.
  return Dispatch(0).Send(credentials, request, endpoint);
}

}  // namespace sms::provider
