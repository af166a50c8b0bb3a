/*
 * Turns an HttpRequest into a libcurl exchange and turns the outcome into a Reply or an Error.
 * Send first checks for cancellation, then validates and builds the header list, performs the
 * exchange on a pooled handle, and maps any failure to a message naming the verb and URL. An HTTP
 * error status is not a failure here: it comes back in the Reply, and callers must look at it. The
 * handle pool is the state that calls share.
 */
#include "src/api/transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/base/curl.h"

namespace sms::api {

namespace {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter too: std::tolower is undefined for a negative char.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into `headers`, so it is good only while that collection lives unchanged. Null
// means absent, which differs from present with an empty value.
const std::string* FindHeaderFold(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) return &value;
  }
  return nullptr;
}

// Header names are HTTP tokens; values may not hold control bytes (but tab),
// so that no value can add a header or end the request head.
bool ValidHeaderName(std::string_view name) {
  // std::all_of is true for an empty range, so an empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up could be negative, fall below 0x20 and be refused. With
    // it, UTF-8 values pass.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Spelling used in error messages; the request itself carries the upper-case form from MethodName.
std::string_view VerbName(Method method) {
  switch (method) {
    case Method::kGet:
      return "Get";
    case Method::kPost:
      return "Post";
    case Method::kDelete:
      return "Delete";
    case Method::kPut:
      return "Put";
    case Method::kPatch:
      return "Patch";
  }
  return "Get";
}

// Builds the header list curl sends. Curl's own "Accept: */*" and
// "Expect: 100-continue" are suppressed, and so is its form Content-Type for a
// body without one.
Result<curlw::Slist> HeaderList(const HttpRequest& request) {
  curlw::Slist list;
  bool ok = true;
  // Dereferenced unchecked: the caller must set `headers`, even to an empty collection.
  const Headers& headers = *request.headers;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name))
      return Error(fmt::format("invalid header field name \"{}\"", name), ErrorKind::kInvalid);
    if (!ValidHeaderValue(value)) {
      return Error(fmt::format("invalid header field value for \"{}\"", name), ErrorKind::kInvalid);
    }
    // Curl reads "Name:" as an order to drop that header, so an empty value is written "Name;",
    // which curl sends as a header with nothing after the colon.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ok = ok && curlw::Append(list, line.c_str());
  }
  // A Content-Type of "application/json; charset=utf-8" gives an Accept with that whole value,
  // parameters included. For other types the bare "Accept:" only removes curl's default.
  if (FindHeaderFold(headers, "Accept") == nullptr) {
    const std::string* type = FindHeaderFold(headers, "Content-Type");
    std::string line = type != nullptr && IsJSONType(*type) ? "Accept: " + *type : "Accept:";
    ok = ok && curlw::Append(list, line.c_str());
  }
  if (request.body && FindHeaderFold(headers, "Content-Type") == nullptr)
    ok = ok && curlw::Append(list, "Content-Type:");
  ok = ok && curlw::Append(list, "Expect:");
  if (!ok) return Error("out of memory building the request headers", ErrorKind::kIO);
  return list;
}

Error TransferError(const Context& ctx, const HttpRequest& request, const curlw::Outcome& outcome) {
  std::string reason = outcome.detail.empty() ? outcome.text() : outcome.detail;
  ErrorKind kind = outcome.kind();
  if (outcome.body_too_large) reason = fmt::format("reply larger than {} MiB", kMaxReplyBytes >> 20);
  // Curl reports only that a callback stopped the transfer. The context knows why, so its message
  // and kind replace curl's when it has an error.
  if (outcome.code == CURLE_ABORTED_BY_CALLBACK) {
    Status why = ctx.CancelErr();
    if (!why.ok()) {
      reason = why.message();
      kind = why.error().kind();
    }
  }
  return Error(fmt::format("{} \"{}\": {}", VerbName(request.method), request.url, reason), kind)
      .Reached(outcome.reach());
}

// The exchange as the shared HTTP layer sends it. A request to a platform
// service keeps its own time limit (`Timeout`), not what is left of the
// caller's deadline: a job whose earlier steps were slow still gets its
// reply. Only an explicit cancellation ends a request early.
curlw::Request Exchange(const Context& ctx, const HttpRequest& request, const curl_slist* headers) {
  // The exchange borrows the header list and the context by pointer, so both must outlive the
  // Perform call that uses it.
  curlw::Request exchange;
  exchange.method = MethodName(request.method);
  exchange.url = request.url;
  exchange.headers = headers;
  bool takes_body =
      request.method == Method::kPost || request.method == Method::kPut || request.method == Method::kPatch;
  // POST, PUT and PATCH without a body get an empty one, while GET and DELETE stay bodiless unless
  // the request supplies one.
  if (request.body) {
    exchange.body = *request.body;
  } else if (takes_body) {
    exchange.body = std::string_view();
  }
  exchange.protocols = "http,https";
  exchange.path_as_is = true;
  exchange.timeout = request.timeout;
  exchange.capture_headers = true;
  exchange.max_body = kMaxReplyBytes;
  exchange.cancel = &ctx;
  return exchange;
}

}  // namespace

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kDelete:
      return "DELETE";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
  }
  return "GET";
}

// The test ignores case and parameters: "Application/Vnd.X+JSON; charset=utf-8" is cut at the
// semicolon and lowered, and "vnd.x+json" after the slash contains "json", so it matches.
// "image/json" fails on the family.
bool IsJSONType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  auto first = type.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first);
  bool family = type.starts_with("application/") || type.starts_with("text/");
  return family && type.substr(type.find('/') + 1).find("json") != std::string::npos;
}

// The first match wins when a header repeats. A missing header and an empty one both give an empty
// string.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) return value;
  }
  return {};
}

Transport::Transport(std::size_t kept) : handles_(kept) {}

Result<Reply> Transport::Send(const Context& ctx, const HttpRequest& request) const {
  // Checked before any work so that a request already cancelled is reported as kNotSent, telling
  // the caller that nothing reached the server.
  if (Status done = ctx.CancelErr(); !done.ok()) {
    return Error(fmt::format("{} \"{}\": {}", VerbName(request.method), request.url, done.message()),
                 done.error().kind())
        .Reached(Reach::kNotSent);
  }
  // This local owns the curl list and stays in scope until Perform has returned.
  auto headers = HeaderList(request);
  if (!headers.ok()) return headers.error();
  curlw::Outcome outcome = curlw::Perform(handles_, Exchange(ctx, request, headers->get()));
  if (outcome.no_handle)
    return Error("cannot create an HTTP handle", ErrorKind::kIO).Reached(Reach::kNotSent);
  if (!outcome.ok()) return TransferError(ctx, request, outcome);
  Reply reply;
  reply.status = static_cast<int>(outcome.response.status);
  reply.body = std::move(outcome.response.body);
  reply.headers = std::move(outcome.response.headers);
  return reply;
}

}  // namespace sms::api
