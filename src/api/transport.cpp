#include "src/api/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "src/base/curl.h"

namespace sms::api {

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::string* FindHeaderFold(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) return &value;
  }
  return nullptr;
}

// Header names are HTTP tokens; values may not hold control bytes (but tab),
// so that no value can add a header or end the request head.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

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
  const Headers& headers = *request.headers;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name))
      return Error(fmt::format("invalid header field name \"{}\"", name), ErrorKind::kInvalid);
    if (!ValidHeaderValue(value)) {
      return Error(fmt::format("invalid header field value for \"{}\"", name), ErrorKind::kInvalid);
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ok = ok && curlw::Append(list, line.c_str());
  }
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

// The body being received; a reply beyond kMaxReplyBytes ends the transfer.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new response (after 100 Continue)
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  reply->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// A request keeps its own time limit (`Timeout`), not what is left of the
// caller's deadline: a job whose earlier steps were slow still gets its reply.
// Only an explicit cancellation ends a request early.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->CancelErr().ok() ? 0 : 1;
}

// The thread's reused handle, reset to defaults (its connections are kept).
CURL* ThreadHandle() {
  thread_local curlw::Easy handle;
  if (handle) {
    curl_easy_reset(handle.get());
  } else {
    handle.reset(curl_easy_init());
  }
  return handle.get();
}

void SetMethod(CURL* h, const HttpRequest& request) {
  bool takes_body =
      request.method == Method::kPost || request.method == Method::kPut || request.method == Method::kPatch;
  if (request.body || takes_body) {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != Method::kGet && request.method != Method::kPost) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(MethodName(request.method)).c_str());
  }
}

Error TransferError(const Context& ctx, const HttpRequest& request, CURLcode code, const char* detail,
                    bool too_large) {
  std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  ErrorKind kind = curlw::KindOf(code);
  if (too_large) {
    reason = fmt::format("reply larger than {} MiB", kMaxReplyBytes >> 20);
    kind = ErrorKind::kReply;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    Status why = ctx.CancelErr();
    if (!why.ok()) {
      reason = why.message();
      kind = why.error().kind();
    }
  }
  return Error(fmt::format("{} \"{}\": {}", VerbName(request.method), request.url, reason), kind);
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

bool IsJSONType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  auto first = type.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first);
  bool family = type.starts_with("application/") || type.starts_with("text/");
  return family && type.substr(type.find('/') + 1).find("json") != std::string::npos;
}

std::string Reply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsFold(key, name)) return value;
  }
  return {};
}

Transport::Transport(bool reuse_connections) : reuse_(reuse_connections) { curlw::GlobalInit(); }

Result<Reply> Transport::Send(const Context& ctx, const HttpRequest& request) const {
  if (Status done = ctx.CancelErr(); !done.ok()) {
    return Error(fmt::format("{} \"{}\": {}", VerbName(request.method), request.url, done.message()),
                 done.error().kind());
  }
  auto headers = HeaderList(request);
  if (!headers.ok()) return headers.error();

  curlw::Easy fresh;
  CURL* h = nullptr;
  if (reuse_) {
    h = ThreadHandle();
  } else {
    fresh.reset(curl_easy_init());
    h = fresh.get();
  }
  if (h == nullptr) return Error("cannot create an HTTP handle", ErrorKind::kIO);

  Reply reply;
  BodySink sink{&reply.body};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (!reuse_) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  SetMethod(h, request);

  CURLcode code = curl_easy_perform(h);
  // The reused handle must not keep pointers into this call's locals.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) return TransferError(ctx, request, code, detail, sink.too_large);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace sms::api
