/*
 * Sends platform API requests over HTTP with a token per project, and counts and times them when
 * metrics are given. A table operation enters at Call, which builds the URL, and continues in
 * Exchange, which finds the token, completes the headers, sends the request and decodes the reply.
 * The requests by URL start at Exchange, while DriverConfig and FindProjectQuery prepare their own
 * headers and go directly to Send. The caller's header map is modified on the way. Tokens come
 * from Redis and stay cached until shortly before they expire.
 */
#include "src/api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>

#include "src/api/transport.h"
#include "src/api/url.h"
#include "src/base/mutex.h"

namespace sms::api {

void DecodeFields(json::FieldReader& r, AuthToken& token) {
  r.Field("tokenType", token.TokenType)
      .Field("expiresAt", token.ExpiresAt)
      .Field("accessToken", token.AccessToken);
}

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  // Compares without regard to letter case, so a map ordered by it treats "content-type" and
  // "Content-Type" as one key. The cast is needed because tolower is undefined for negative char
  // values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  // Text made of white space alone gives an empty string.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Narrower than the 2xx range: 205 and 206 count as failures, although DecodeReply still decodes
// their bodies.
bool Succeeded(int status) { return status >= 200 && status <= 204; }

// A cached token is used until five seconds before it expires; an expiry so
// low that the margin would leave the 64-bit range is never fresh.
bool Fresh(std::int64_t now, std::int64_t expires_at) {
  // With an expiry of 100 the token is fresh at 95 and no longer at 96. The guard comes first
  // because the subtraction below would overflow for expiries near the minimum.
  constexpr std::int64_t kMargin = 5;
  if (expires_at < std::numeric_limits<std::int64_t>::min() + kMargin) return false;
  return now <= expires_at - kMargin;
}

// A request body from the caller's data: objects and lists as JSON, text
// unchanged, null as no body; bare numbers and booleans are refused.
Result<std::optional<std::string>> BodyOf(const json::Value* data) {
  // An empty optional means no body at all, which differs from an empty string: that gives a body
  // of length zero.
  if (data == nullptr || data->is_null()) return std::optional<std::string>();
  if (data->is_string()) return std::optional<std::string>(data->get<std::string>());
  if (data->is_object() || data->is_array()) {
    auto text = json::Marshal(*data);
    if (!text.ok()) return text.error();
    return std::optional<std::string>(std::move(*text));
  }
  return Error("unsupported 'Body' type/value", ErrorKind::kInvalid);
}

// The "query" URL parameter: the JSON writer's text of the value.
Result<Params> QueryParams(const json::Value* query, std::optional<bool> archive) {
  Params params;
  // An unset `archive` leaves the parameter out, while false is written as archive=false.
  if (archive) params.emplace_back("archive", *archive ? "true" : "false");
  if (query != nullptr) {
    auto text = json::Marshal(*query);
    if (!text.ok()) return text.error();
    params.emplace_back("query", std::move(*text));
  }
  return params;
}

// DelExtAll's table name, written as text.
std::string TableText(const json::Value& value) {
  // A string is used without JSON quotes, unlike in the fallback below, where objects, lists and
  // booleans get their JSON text. A value that cannot be written gives an empty name.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return json::FormatNumber(value.get<double>());
  if (value.is_null()) return "<nil>";
  auto text = json::Marshal(value);
  return text.ok() ? *text : std::string();
}

std::string ProjectOf(Headers& headers) {
  // Keeps the caller's project if there is one; otherwise the default is stored in the caller's
  // headers, so the request carries the same project that the token is looked up for.
  auto [it, added] = headers.try_emplace(kProjectHeader, kDefaultProject);
  return it->second;
}

void SetAuthorization(Headers& headers, const AuthToken& token) {
  // Replaces an Authorization header that the caller may have set.
  headers["Authorization"] = fmt::format("{} {}", token.TokenType, token.AccessToken);
}

// Decodes a 2xx (not 204) JSON reply into the caller's destination.
Status DecodeReply(const Reply& reply, Dest result) {
  // A reply that is not decoded returns OK and leaves the destination untouched, so OK here does
  // not mean that the request succeeded; the status has to be checked separately.
  if (reply.status < 200 || reply.status > 299 || reply.status == 204) return OkStatus();
  if (!IsJSONType(reply.Header("Content-Type"))) return OkStatus();
  auto value = json::Parse(reply.body);
  if (!value.ok()) return value.error();
  return result.Decode(*value);
}

// A 5xx answer is the service's own trouble, worth a later retry; other
// refusals are about the request.
ErrorKind KindOfStatus(int status) { return status >= 500 ? ErrorKind::kUnavailable : ErrorKind::kReply; }

Status StatusOf(const Reply& reply) {
  if (Succeeded(reply.status)) return OkStatus();
  // 404 is singled out before the general split, so 404 gives kNotFound, 400 gives kReply and 503
  // gives kUnavailable. The trimmed body becomes the message.
  return Error(Trim(reply.body), reply.status == 404 ? ErrorKind::kNotFound : KindOfStatus(reply.status))
      .Reached(Reach::kAnswered, reply.status);
}

// One collection operation's request, as the table describes it.
struct Operation {
  Method method;
  std::string_view format;
  std::vector<std::string> identifiers;
  // `query` and `body` borrow the caller's values and are valid only during the call; null means
  // that the request has none.
  const json::Value* query = nullptr;
  std::optional<bool> archive;
  const json::Value* body = nullptr;
};

// Every operation the client counts: the table's rows in order, then the
// special requests, then the requests by URL by method.
#define SMS_API_INDEX_ROW(shape, name, method, format) kOp##name,
// The table's rows must come first and in order, because OperationLabel uses the same number as an
// index into kOperations. The values also index the metric arrays.
enum OperationIndex : std::size_t {
  SMS_API_OPERATIONS(SMS_API_INDEX_ROW) kOpFindFlowTaskById,
  kOpDriverConfig,
  kOpFindProjectQuery,
  kOpByUrl,  // + the method's value
  // Leaves one slot for each of the five methods. A further method needs a larger number here, or
  // its slot would lie outside the arrays.
  kOperationCount = kOpByUrl + 5,
};
#undef SMS_API_INDEX_ROW

std::string OperationLabel(std::size_t index) {
  constexpr std::size_t kRows = std::size(kOperations);
  if (index < kRows) return std::string(kOperations[index].name);
  if (index == kOpFindFlowTaskById) return "FindFlowTaskById";
  if (index == kOpDriverConfig) return "DriverConfig";
  if (index == kOpFindProjectQuery) return "FindProjectQuery";
  // Whatever is left is at least kOpByUrl, and the difference is the method's value.
  return std::string(MethodName(static_cast<Method>(index - kOpByUrl)));
}

// The order is tied to the arithmetic in StatusClassOf: the class for hundreds digit n sits at n -
// 1, with "error" in place 0.
constexpr const char* kStatusClasses[] = {"error", "2xx", "3xx", "4xx", "5xx"};

// The status class's place in kStatusClasses: 0 ("error") without an answer
// or with a status outside 200..599.
std::size_t StatusClassOf(const Result<Reply>& reply) {
  if (!reply.ok()) return 0;
  // 404 gives 4 and so index 3, "4xx"; 101 gives 1, which is out of range and counts as "error".
  const int hundreds = reply->status / 100;
  return hundreds >= 2 && hundreds <= 5 ? static_cast<std::size_t>(hundreds - 1) : 0;
}

}  // namespace

// Holds a ready handle for every pair of operation and status class, so counting a request is an
// array access with no label lookup. RegisterClientMetrics fills every slot before it hands the
// object out, which is why Count dereferences the optionals without a test.
struct ClientMetrics {
  std::array<std::array<std::optional<metrics::Counter>, std::size(kStatusClasses)>, kOperationCount>
      requests;
  std::array<std::optional<metrics::Histogram>, kOperationCount> durations;
  // Shares ownership of the registry, which therefore lives at least as long as these handles.
  std::shared_ptr<const metrics::Registry> registry;

  void Count(std::size_t operation, const Result<Reply>& reply, double seconds) const {
    (*requests[operation][StatusClassOf(reply)]).Inc();
    durations[operation]->Observe(seconds);
  }
};

Result<std::shared_ptr<const ClientMetrics>> RegisterClientMetrics(
    std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<ClientMetrics>();
  // Most of the table's operations are never used by a given service: the
  // series still at zero are left out of the scrape.
  auto requests = registry->AddSparseCounter("sms_api_requests_total",
                                             "Platform API requests by operation and status class.",
                                             {"operation", "status"});
  if (!requests.ok()) return requests.error();
  auto durations =
      registry->AddSparseHistogram("sms_api_request_duration_seconds", "Time of one platform API request.",
                                   metrics::ExponentialBounds(0.001, 2, 16), {"operation"});
  if (!durations.ok()) return durations.error();
  // Creates all series up front. One failure abandons the registration as a whole, so a partly
  // filled object is never returned.
  for (std::size_t op = 0; op < kOperationCount; ++op) {
    const std::string label = OperationLabel(op);
    for (std::size_t status = 0; status < std::size(kStatusClasses); ++status) {
      auto counter = requests->WithLabels({label, kStatusClasses[status]});
      if (!counter.ok()) return counter.error();
      m->requests[op][status] = *counter;
    }
    auto histogram = durations->WithLabels({label});
    if (!histogram.ok()) return histogram.error();
    m->durations[op] = *histogram;
  }
  m->registry = std::move(registry);
  // Returned as const: after this point the arrays are only read, and clients on several threads
  // can share them.
  return std::shared_ptr<const ClientMetrics>(std::move(m));
}

namespace {

std::int64_t SystemUnixNow() {
  // Whole seconds since the epoch, the unit in which Fresh compares ExpiresAt.
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The client. Shared by all job threads: the token table is guarded by
// `mu_`; everything else is fixed at construction.
class ClientImpl final : public Client {
 public:
  // An empty `unix_now` selects the system clock. With connection reuse on, `kept_connections` can
  // raise the number kept above kKeptConnections but not lower it; with reuse off the transport
  // gets 0.
  ClientImpl(std::shared_ptr<redisdb::Client> redis, const Settings& settings, Options options)
      : redis_(std::move(redis)),
        headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
        cfg_(WithDefaults(settings)),
        now_(options.unix_now ? std::move(options.unix_now) : SystemUnixNow),
        transport_(options.reuse_connections ? std::max(options.kept_connections, kKeptConnections) : 0),
        metrics_(std::move(options.metrics)) {}

  Result<AuthToken> FindToken(const std::string& project) override {
    // Held through the Redis read as well, so threads that want the same expired token wait for
    // one read and then find the result in the table.
    MutexLock lock(mu_);
    auto cached = tokens_.find(project);
    if (cached != tokens_.end() && Fresh(now_(), cached->second.ExpiresAt)) return cached->second;
    if (!redis_) return Error("token查询错误: no Redis client");
    auto text = redis_->HGet(Context::Background(), kTokenHash, project);
    if (!text.ok()) {
      // A missing token is passed on without the added prefix, because FindProjectQuery tests for
      // this very error with IsNil.
      if (redisdb::IsNil(text.error())) return text.error();
      return text.error().Wrap("token查询错误: ");
    }
    AuthToken token;
    Status decoded = json::Unmarshal(*text, token);
    if (!decoded.ok()) return Error("token解析错误: " + decoded.message());
    // Stored without a freshness test: a token that is already about to expire is returned this
    // once, and the next call finds it stale and reads Redis again.
    tokens_[project] = token;
    return token;
  }

  Status Get(const Context& ctx, const std::string& url, Headers& headers, Dest result) override {
    // Finish turns a status outside 200 to 204 into an error. The other Status methods by URL work
    // the same way.
    return Finish(Exchange(ctx, ByUrl(Method::kGet), Method::kGet, url, headers, nullptr, result));
  }
  // Returns the reply whatever its status, so a 404 is a value here and an error from Get. An
  // error means that there was no token, no answer, or a body that could not be decoded. The other
  // Resp methods follow the same rule.
  Result<Reply> GetResp(const Context& ctx, const std::string& url, Headers& headers, Dest result) override {
    return Exchange(ctx, ByUrl(Method::kGet), Method::kGet, url, headers, nullptr, result);
  }
  Status Post(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
              Dest result) override {
    // `data` is passed by address because null stands for a request without a body; a JSON null
    // has the same effect in BodyOf.
    return Finish(Exchange(ctx, ByUrl(Method::kPost), Method::kPost, url, headers, &data, result));
  }
  Result<Reply> PostResp(const Context& ctx, const std::string& url, Headers& headers,
                         const json::Value& data, Dest result) override {
    return Exchange(ctx, ByUrl(Method::kPost), Method::kPost, url, headers, &data, result);
  }
  Status Delete(const Context& ctx, const std::string& url, Headers& headers, Dest result) override {
    return Finish(Exchange(ctx, ByUrl(Method::kDelete), Method::kDelete, url, headers, nullptr, result));
  }
  Result<Reply> DeleteResp(const Context& ctx, const std::string& url, Headers& headers,
                           Dest result) override {
    return Exchange(ctx, ByUrl(Method::kDelete), Method::kDelete, url, headers, nullptr, result);
  }
  Status Put(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
             Dest result) override {
    return Finish(Exchange(ctx, ByUrl(Method::kPut), Method::kPut, url, headers, &data, result));
  }
  Result<Reply> PutResp(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                        Dest result) override {
    return Exchange(ctx, ByUrl(Method::kPut), Method::kPut, url, headers, &data, result);
  }
  Status Patch(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
               Dest result) override {
    return Finish(Exchange(ctx, ByUrl(Method::kPatch), Method::kPatch, url, headers, &data, result));
  }
  Result<Reply> PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                          const json::Value& data, Dest result) override {
    return Exchange(ctx, ByUrl(Method::kPatch), Method::kPatch, url, headers, &data, result);
  }

// Each table row becomes an override that describes its request.
#define SMS_API_OPERATION_QUERY(m, f) Operation{Method::m, f, {}, &query, std::nullopt, nullptr}
// The names id, query, data, archive and tableName are those of the matching SMS_API_PARAMS_ list,
// so a renamed parameter there breaks the expansion here. The initialisers are positional: method,
// format, identifiers, query, archive, body.
#define SMS_API_OPERATION_ID(m, f) \
  Operation { Method::m, f, {id}, nullptr, std::nullopt, nullptr }
#define SMS_API_OPERATION_DATA(m, f) \
  Operation { Method::m, f, {}, nullptr, std::nullopt, &data }
#define SMS_API_OPERATION_ID_DATA(m, f) \
  Operation { Method::m, f, {id}, nullptr, std::nullopt, &data }
#define SMS_API_OPERATION_ARCHIVE_QUERY(m, f) \
  Operation { Method::m, f, {}, &query, archive, nullptr }
#define SMS_API_OPERATION_ID_ARCHIVE(m, f) \
  Operation { Method::m, f, {id}, nullptr, archive, nullptr }
#define SMS_API_OPERATION_DATA_ARCHIVE(m, f) \
  Operation { Method::m, f, {}, nullptr, archive, &data }
#define SMS_API_OPERATION_ID_ARCHIVE_DATA(m, f) \
  Operation { Method::m, f, {id}, nullptr, archive, &data }
#define SMS_API_OPERATION_TABLE_QUERY(m, f) \
  Operation { Method::m, f, {tableName}, &query, std::nullopt, nullptr }
#define SMS_API_OPERATION_TABLE_DATA(m, f) \
  Operation { Method::m, f, {tableName}, nullptr, std::nullopt, &data }
#define SMS_API_OPERATION_TABLE_ID(m, f) \
  Operation { Method::m, f, {tableName, id}, nullptr, std::nullopt, nullptr }
#define SMS_API_OPERATION_TABLE_ID_DATA(m, f) \
  Operation { Method::m, f, {tableName, id}, nullptr, std::nullopt, &data }
// The one shape that sends both a query parameter and a body.
#define SMS_API_OPERATION_TABLE_QUERY_DATA(m, f) \
  Operation { Method::m, f, {tableName}, &query, std::nullopt, &data }
// The table name is a JSON value in this shape and has to be turned into text first.
#define SMS_API_OPERATION_TABLE_ANY(m, f) \
  Operation { Method::m, f, {TableText(tableName)}, nullptr, std::nullopt, nullptr }
#define SMS_API_DEFINE(shape, name, method, format)                                          \
  Status name(SMS_API_PARAMS_##shape) override {                                             \
    return Call(ctx, headers, kOp##name, SMS_API_OPERATION_##shape(method, format), result); \
  }
  // Adding a row to the table adds its override, its metric index and its label together. A new
  // shape also needs its own SMS_API_OPERATION_ macro above.
  SMS_API_OPERATIONS(SMS_API_DEFINE)

  CodeStatus FindFlowTaskById(SMS_API_PARAMS_ID) override {
    const std::string ids[] = {id};
    auto url = BuildURL(cfg_, "flow/flowTask/%s", ids);
    // 400 stands for every failure without a usable reply: a refused identifier, a missing token,
    // no answer or an undecodable body. Otherwise the service's own status is returned.
    if (!url.ok()) return {400, url.error()};
    auto reply = Exchange(ctx, kOpFindFlowTaskById, Method::kGet, *url, headers, nullptr, result);
    if (!reply.ok()) return {400, reply.error()};
    return {reply->status, StatusOf(*reply)};
  }

  Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                   const std::string& serviceId) override {
    const std::string ids[] = {driverId, serviceId};
    auto url = BuildURL(cfg_, "driver/driver/%s/%s/config", ids);
    if (!url.ok()) return url.error();
    // Does not go through Exchange, because the header precedence differs and the body is returned
    // as raw text instead of being decoded.
    auto token = FindToken(ProjectOf(headers));
    if (!token.ok()) return token.error();
    for (const auto& [name, value] : headers_) headers[name] = value;  // the defaults win here
    SetAuthorization(headers, *token);
    auto reply = Send(kOpDriverConfig, ctx, {Method::kGet, *url, &headers, std::nullopt, Limit()});
    if (!reply.ok()) return reply.error();
    // Only 200 counts as success; a 204, which other operations accept, is an error here.
    if (reply->status == 200) return std::move(reply->body);
    return Error(fmt::format("请求状态:{},响应:{}", reply->status, Trim(reply->body)),
                 KindOfStatus(reply->status))
        .Reached(Reach::kAnswered, reply->status);
  }

  CodeStatus FindProjectQuery(const Context& ctx, Headers& headers, milliseconds timeout,
                              const json::Value& query, Dest result) override {
    auto params = QueryParams(&query, std::nullopt);
    if (!params.ok()) return {400, params.error()};
    auto url = BuildURL(cfg_, "spm/project", {}, std::move(*params));
    if (!url.ok()) return {400, url.error()};
    // Uses the token stored under kBaseTokenField and ignores the project header. The default
    // headers are not added either.
    auto token = FindToken(kBaseTokenField);
    if (!token.ok()) {
      // A missing token is reported as 200 and OK without sending a request, and `result` stays as
      // the caller left it.
      if (redisdb::IsNil(token.error())) return {200, OkStatus()};
      return {400, token.error()};
    }
    SetAuthorization(headers, *token);
    // The caller's timeout applies in place of the configured limit.
    auto reply = Send(kOpFindProjectQuery, ctx, {Method::kGet, *url, &headers, std::nullopt, timeout});
    if (!reply.ok()) return {500, reply.error()};
    if (Status decoded = DecodeReply(*reply, result); !decoded.ok()) return {500, decoded};
    if (reply->status == 200) return {200, OkStatus()};
    // Any status but 200 ends as an error, 201 included, even though its body may already have
    // been decoded into `result`.
    return {reply->status, Error(Trim(reply->body), ErrorKind::kReply)};
  }

 private:
  milliseconds Limit() const {
    // Converts the configured seconds to milliseconds, so 60 gives 60000; a value that is not
    // positive gives 0.
    return cfg_.Timeout > 0 ? milliseconds(seconds(cfg_.Timeout)) : milliseconds(0);
  }

  // The request sequence shared by the five request operations: project,
  // token, default headers, Authorization, send, decode.
  static std::size_t ByUrl(Method method) { return kOpByUrl + static_cast<std::size_t>(method); }

  // One request sent, counted under `operation` with its status class and time.
  Result<Reply> Send(std::size_t operation, const Context& ctx, const HttpRequest& request) const {
    // Without metrics the request goes straight through and no clock is read.
    if (!metrics_) return transport_.Send(ctx, request);
    // The steady clock is used because a change of the system time would distort the measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    auto reply = transport_.Send(ctx, request);
    metrics_->Count(operation, reply,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return reply;
  }

  Result<Reply> Exchange(const Context& ctx, std::size_t operation, Method method, const std::string& url,
                         Headers& headers, const json::Value* data, Dest result) {
    // ProjectOf has to run first: it settles which project the token is for and writes a missing
    // project header.
    auto token = FindToken(ProjectOf(headers));
    if (!token.ok()) return token.error();
    // try_emplace keeps what the caller has set, the opposite of DriverConfig, where the defaults
    // replace it.
    for (const auto& [name, value] : headers_) headers.try_emplace(name, value);
    SetAuthorization(headers, *token);
    // Runs after the token lookup, so a refused body such as a bare number is reported only once a
    // token was found, and the headers have been changed by then.
    auto body = BodyOf(data);
    if (!body.ok()) return body.error();
    auto reply = Send(operation, ctx, {method, url, &headers, std::move(*body), Limit()});
    if (!reply.ok()) return reply.error();
    // A body that cannot be decoded fails the exchange even when the status is 200, and the reply
    // is then lost to the caller.
    if (Status decoded = DecodeReply(*reply, result); !decoded.ok()) return decoded.error();
    return reply;
  }

  static Status Finish(Result<Reply> reply) {
    if (!reply.ok()) return reply.error();
    return StatusOf(*reply);
  }

  // A table operation: URL first (an unencodable query or a refused
  // identifier fails before the token lookup), then the request sequence.
  Status Call(const Context& ctx, Headers& headers, std::size_t operation, const Operation& op, Dest result) {
    // `params` is moved into BuildURL below and must not be used after that.
    auto params = QueryParams(op.query, op.archive);
    if (!params.ok()) return params.error();
    auto url = BuildURL(cfg_, op.format, op.identifiers, std::move(*params));
    if (!url.ok()) return url.error();
    return Finish(Exchange(ctx, operation, op.method, *url, headers, op.body, result));
  }

  Mutex mu_;
  const std::shared_ptr<redisdb::Client> redis_;
  const Headers headers_;  // defaults, fixed at construction
  const Settings cfg_;
  const std::function<std::int64_t()> now_;
  const Transport transport_;
  // Null when the client was created without metrics, which Send tests for.
  const std::shared_ptr<const ClientMetrics> metrics_;
  // Keyed by project, or by kBaseTokenField for project queries. Entries are replaced when stale
  // and not removed, so the table grows with the number of projects seen.
  std::map<std::string, AuthToken> tokens_ SMS_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> redis, const Settings& settings,
                                  Options options) {
  // A null `redis` is accepted here; the requests then fail in FindToken with an error.
  return std::make_shared<ClientImpl>(std::move(redis), settings, std::move(options));
}

}  // namespace sms::api
