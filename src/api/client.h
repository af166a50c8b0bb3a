// The platform API client: the REST client for the platform's services (core,
// driver, ext, event, warning, gateway, spm and flow).
//
// Every request is authenticated with the access token the platform keeps for
// the project in the Redis hash "authToken" and names its project in the
// header "x-request-project". The caller's header map is changed by a call:
// the project header ("default" when missing), the default headers the caller
// did not give, and "Authorization" are written into it.
//
// Results: a reply with a 2xx status (not 204) whose Content-Type is JSON is
// decoded into the caller's destination (`Dest`: a json::Value, a list or map
// of them, or any record with a DecodeFields overload). Statuses 200 to 204
// count as success; any other fails with the trimmed reply body as message.
//
// Identifiers (record ids, table names, driver and service ids, type names)
// each fill exactly one path segment: "/" in them is percent-encoded, and "."
// or ".." as a whole identifier is refused (ErrorKind::kInvalid) before any
// token lookup or request.
//
// Thread safety: a Client is shared by every job thread. Token lookups are
// serialised by one lock; requests run in parallel on per-thread connections.
// Each concurrent call needs its own header map.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/api/operations.h"
#include "src/api/url.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/config/sections.h"
#include "src/metrics/metrics.h"
#include "src/redisdb/redisdb.h"

namespace sms::api {

// Orders header names without regard to ASCII case, so that one name in any
// spelling is one entry ("X-Request-Project" is the project header).
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header name to value; names match without regard to case, and an entry
// keeps the spelling it was first given.
using Headers = std::map<std::string, std::string, HeaderNameLess>;

inline constexpr const char* kProjectHeader = "x-request-project";
inline constexpr const char* kDefaultProject = "default";
inline constexpr const char* kTokenHash = "authToken";
inline constexpr const char* kBaseTokenField = "baseToken";

// A project's access token, as stored (JSON) in the hash "authToken".
// Never log it.
struct AuthToken {
  std::string TokenType;       // "tokenType"
  std::int64_t ExpiresAt = 0;  // "expiresAt", seconds since the epoch
  std::string AccessToken;     // "accessToken"
};
void DecodeFields(json::FieldReader& r, AuthToken& token);

// A raw HTTP reply (the ...Resp operations).
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of a header, matched without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
};

// A status code paired with an error (FindFlowTaskById, FindProjectQuery).
struct CodeStatus {
  int code = 0;
  Status status;
};

enum class Method { kGet, kPost, kDelete, kPut, kPatch };
std::string_view MethodName(Method method);  // "GET", "POST", ...

// Where a reply's JSON goes: a non-owning reference to the caller's value,
// decoded with the shared JSON reader. Valid only during the call.
class Dest {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, Dest>) &&
      requires(const json::Value& v, const std::string& p, T& t, Status* e) {
    json::Decode(v, p, t, e);
  }
  Dest(T& out)  // NOLINT: implicit so that callers pass their destination directly
      : target_(&out),
        decode_([](const json::Value& v, void* t) { return json::DecodeValue(v, *static_cast<T*>(t)); }) {}

  Status Decode(const json::Value& value) const { return decode_(value, target_); }

 private:
  void* target_;
  Status (*decode_)(const json::Value&, void*);
};

// Argument lists of the table's shapes (operations.h). `data` is the body: an
// object or list is sent as JSON, a string unchanged, null sends no body, a
// bare number or boolean fails. `query` is sent as the URL parameter "query"
// (its JSON text); `archive` as "archive" = "true"/"false".
#define SMS_API_PARAMS_QUERY const Context &ctx, Headers &headers, const json::Value &query, Dest result
#define SMS_API_PARAMS_ID const Context &ctx, Headers &headers, const std::string &id, Dest result
#define SMS_API_PARAMS_DATA const Context &ctx, Headers &headers, const json::Value &data, Dest result
#define SMS_API_PARAMS_ID_DATA \
  const Context &ctx, Headers &headers, const std::string &id, const json::Value &data, Dest result
#define SMS_API_PARAMS_ARCHIVE_QUERY \
  const Context &ctx, Headers &headers, bool archive, const json::Value &query, Dest result
#define SMS_API_PARAMS_ID_ARCHIVE \
  const Context &ctx, Headers &headers, const std::string &id, bool archive, Dest result
#define SMS_API_PARAMS_DATA_ARCHIVE \
  const Context &ctx, Headers &headers, const json::Value &data, bool archive, Dest result
#define SMS_API_PARAMS_ID_ARCHIVE_DATA                                                                \
  const Context &ctx, Headers &headers, const std::string &id, bool archive, const json::Value &data, \
      Dest result
#define SMS_API_PARAMS_TABLE_QUERY \
  const Context &ctx, Headers &headers, const std::string &tableName, const json::Value &query, Dest result
#define SMS_API_PARAMS_TABLE_DATA \
  const Context &ctx, Headers &headers, const std::string &tableName, const json::Value &data, Dest result
#define SMS_API_PARAMS_TABLE_ID \
  const Context &ctx, Headers &headers, const std::string &tableName, const std::string &id, Dest result
#define SMS_API_PARAMS_TABLE_ID_DATA                                                         \
  const Context &ctx, Headers &headers, const std::string &tableName, const std::string &id, \
      const json::Value &data, Dest result
#define SMS_API_PARAMS_TABLE_QUERY_DATA                                                         \
  const Context &ctx, Headers &headers, const std::string &tableName, const json::Value &query, \
      const json::Value &data, Dest result
// DelExtAll: the table name is any value, written as text (a string as it is,
// a number as the JSON writer prints it).
#define SMS_API_PARAMS_TABLE_ANY \
  const Context &ctx, Headers &headers, const json::Value &tableName, Dest result

#define SMS_API_DECLARE_PURE(shape, name, method, format) virtual Status name(SMS_API_PARAMS_##shape) = 0;

// The client as its callers see it.
class Client {
 public:
  virtual ~Client() = default;

  // The project's access token: the cached one while it has more than 5
  // seconds left, otherwise the one in Redis. A missing token is the Redis
  // nil error ("redis: nil"); "token查询错误: ..." / "token解析错误: ...".
  virtual Result<AuthToken> FindToken(const std::string& project) = 0;

  // The request operations; `url` is complete (scheme, host, path, parameters).
  virtual Status Get(const Context& ctx, const std::string& url, Headers& headers, Dest result) = 0;
  virtual Result<Reply> GetResp(const Context& ctx, const std::string& url, Headers& headers,
                                Dest result) = 0;
  virtual Status Post(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                      Dest result) = 0;
  virtual Result<Reply> PostResp(const Context& ctx, const std::string& url, Headers& headers,
                                 const json::Value& data, Dest result) = 0;
  virtual Status Delete(const Context& ctx, const std::string& url, Headers& headers, Dest result) = 0;
  virtual Result<Reply> DeleteResp(const Context& ctx, const std::string& url, Headers& headers,
                                   Dest result) = 0;
  virtual Status Put(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                     Dest result) = 0;
  virtual Result<Reply> PutResp(const Context& ctx, const std::string& url, Headers& headers,
                                const json::Value& data, Dest result) = 0;
  virtual Status Patch(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                       Dest result) = 0;
  virtual Result<Reply> PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                                  const json::Value& data, Dest result) = 0;

  // The collection operations of the table in operations.h.
  SMS_API_OPERATIONS(SMS_API_DECLARE_PURE)

  // "GET flow/flowTask/<id>". Returns 400 with a token or sending error, else
  // the reply's status (with the trimmed body as error outside 200..204).
  virtual CodeStatus FindFlowTaskById(SMS_API_PARAMS_ID) = 0;

  // "GET driver/driver/<driverId>/<serviceId>/config": the raw reply body when
  // the status is exactly 200, else "请求状态:<status>,响应:<trimmed body>".
  // The client's default headers replace the caller's ones of the same name.
  virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;

  // "GET spm/project?query=..." with the token "baseToken" and exactly the
  // caller's headers plus "Authorization"; `timeout` 0 means no limit. No
  // "baseToken" in Redis: 200 and no error, nothing sent.
  virtual CodeStatus FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                      const json::Value& query, Dest result) = 0;
};

// One row of the operation table, for inspection (tests, documentation).
struct OperationInfo {
  std::string_view name;
  std::string_view shape;
  Method method;
  std::string_view format;
};
#define SMS_API_INFO_ROW(shape, name, method, format) OperationInfo{#name, #shape, Method::method, format},
inline constexpr OperationInfo kOperations[] = {SMS_API_OPERATIONS(SMS_API_INFO_ROW)};
#undef SMS_API_INFO_ROW

// The client's figures: requests sent by operation (a row of the table, the
// three special requests, or the plain method of a request by URL) and status
// class (2xx to 5xx, or "error" when no answer came), with their time. Every
// child is made at registration, so counting takes no lock.
struct ClientMetrics;
// Registers sms_api_requests_total{operation,status} and
// sms_api_request_duration_seconds{operation} in `registry` (kept alive by
// the result).
Result<std::shared_ptr<const ClientMetrics>> RegisterClientMetrics(
    std::shared_ptr<metrics::Registry> registry);

// Construction knobs beyond the configuration.
struct Options {
  // Keep connections alive and reuse them. false: a fresh connection for
  // every request (benchmark baseline).
  bool reuse_connections = true;
  // How many connections are kept for reuse: as many as the callers that
  // may ask at once, and never fewer than the transport's 16.
  std::size_t kept_connections = 0;
  // The clock for the token freshness rule, seconds since the epoch.
  std::function<std::int64_t()> unix_now;
  // Where the requests are counted; none when empty.
  std::shared_ptr<const ClientMetrics> metrics;
};

// Builds the client: scheme "http" when empty, 60 s when Timeout is 0, an
// empty Host means each service's default endpoint ("<service>:9000").
// Default headers "Content-Type: application/json", "Request-Type: service".
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> redis, const Settings& settings,
                                  Options options = {});

}  // namespace sms::api
