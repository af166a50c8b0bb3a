// Sending template text messages through the SMS provider (SendSms of the
// Dysmsapi API, version 2017-05-25): one signed POST carrying every
// recipient's number.
//
// The send is split in two: `SendSms` is the exchange itself (credentials,
// request and endpoint in, the provider's verdict out), and
// `SendSmsTemplateMessage` reads the project's key pair from the platform
// record cache around it.
//
// The access-key secret is used only to sign. It is never logged and never
// part of an error text.
//
// Connections: a Dispatch keeps its connections to the provider open and
// reuses them (keep-alive, TLS sessions), at most as many as it was made for;
// `SendSms` opens and closes a connection of its own for its one request. A
// request that went out on a kept connection is never sent a second time by
// the HTTP layer: only a kept connection found dead before the request left
// is replaced by a fresh one.
//
// Thread safety: calls may run concurrently from any number of threads; a
// Dispatch lends each of its kept connections to one send at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/provider/signer.h"

namespace sms::curlw {
class HandlePool;
}

namespace sms::provider {

// Names the endpoint URL to use instead of the public one, so that tests and
// demos can point the dispatch at a local stand-in. http:// is allowed there.
inline constexpr const char* kEndpointEnv = "SMS_ALIYUN_ENDPOINT";
inline constexpr const char* kDefaultEndpointURL = "https://dysmsapi.aliyuncs.com/";
inline constexpr const char* kDefaultRegion = "cn-hangzhou";

// A project's access key pair (the sms section of its settings).
struct Credentials {
  std::string AccessKeyId;
  std::string AccessKeySecret;  // signs only; never logged or shown
};

// The business parameters of one send.
struct SendSmsRequest {
  std::string PhoneNumbers;   // numbers joined by ","
  std::string SignName;       // the signature printed with the message
  std::string TemplateCode;   // the message template's code
  std::string TemplateParam;  // the template's variables as JSON object text, sent as is
};

// Where and how the request goes. The limits are the provider SDKs' own.
struct Endpoint {
  std::string url = kDefaultEndpointURL;
  std::string region = kDefaultRegion;
  bool allow_http = false;  // plain http for local stand-ins only
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};
};

// The default endpoint, or the URL named by SMS_ALIYUN_ENDPOINT (http or
// https). A variable that is set but names neither scheme is an error
// (ErrorKind::kInvalid), so a typo never sends to an unexpected place.
Result<Endpoint> EndpointFromEnvironment();

// The provider's answer to an accepted send.
struct SendSmsReply {
  long HttpStatus = 0;
  std::string Code;  // "OK"
  std::string Message;
  std::string BizId;
  std::string RequestId;
};

// Every parameter of one SendSms request, signed: the common ones (Format
// JSON, HMAC-SHA1, version 1.0, the given nonce and UTC timestamp) and the
// four business ones. "Signature" holds the signature.
Params SignedSendSmsParams(const Credentials& credentials, const SendSmsRequest& request,
                           const std::string& region, const std::string& nonce, const std::string& timestamp);

// Sends one request with a fresh nonce and the current time. Errors:
//   kIO / kTimeout  the provider could not be reached or did not answer in
//                   time; reach() tells whether the request may have been read
//   kReply          an HTTP error status, a reply that is not JSON, or a 200
//                   reply whose Code is not "OK"; the text carries the status,
//                   Code, Message and RequestId, and the error carries the
//                   status and the Code (peer_code()) as values.
// True when a SendSms error shows that the request surely did not reach the
// provider: nothing of it was written (no connection, no name, no TLS
// session), or the API gateway refused it over its rate limit (a Code
// Throttling.*). A time-out or a broken exchange may have reached it and is
// not one of these.
bool SurelyNotSent(const Error& error);

Result<SendSmsReply> SendSms(const Credentials& credentials, const SendSmsRequest& request,
                             const Endpoint& endpoint);

// Sends like SendSms over kept connections: at most `kept_connections` stay
// open (size it by the number of threads that send at once; a send finding
// them all busy uses a connection of its own). 0: a fresh connection for
// every send.
class Dispatch {
 public:
  explicit Dispatch(std::size_t kept_connections);
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  Result<SendSmsReply> Send(const Credentials& credentials, const SendSmsRequest& request,
                            const Endpoint& endpoint) const;

 private:
  const std::unique_ptr<curlw::HandlePool> handles_;  // lends one connection to one send at a time
};

}  // namespace sms::provider
