// The connection: URI options, the client pool, ping and close.
#include "src/mongodb/mongodb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>

#include "src/base/mutex.h"
#include "src/logger/logger.h"
#include "src/mongodb/internal/bson_json.h"
#include "src/mongodb/internal/pool.h"

namespace sms::mongodb {
namespace internal {

namespace {

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void AddSecret(std::vector<std::string>& secrets, const std::string& s) {
  if (s.empty()) return;
  secrets.push_back(s);
  std::string decoded = PercentDecode(s);
  if (decoded != s) secrets.push_back(decoded);
}

}  // namespace

std::vector<std::string> UriSecrets(const std::string& uri) {
  std::vector<std::string> secrets;
  std::size_t scheme = uri.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The user information ends at the last "@" before the path or options;
  // a password may itself hold "@" or "/" when it was not escaped, so take
  // the last "@" of the whole text.
  std::size_t at = uri.rfind('@');
  if (at == std::string::npos || at < start) return secrets;
  std::string userinfo = uri.substr(start, at - start);
  AddSecret(secrets, userinfo);
  std::size_t colon = userinfo.find(':');
  AddSecret(secrets, userinfo.substr(0, colon));
  if (colon != std::string::npos) AddSecret(secrets, userinfo.substr(colon + 1));
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the secret found at `pos` stands on its own: a secret that begins
// or ends with a letter or digit must not continue a longer word there, so
// that a short user name ("u") leaves the words that contain it alone.
bool StandsAlone(const std::string& text, std::size_t pos, const std::string& secret) {
  const std::size_t end = pos + secret.size();
  if (IsWordChar(secret.front()) && pos > 0 && IsWordChar(text[pos - 1])) return false;
  if (IsWordChar(secret.back()) && end < text.size() && IsWordChar(text[end])) return false;
  return true;
}

}  // namespace

std::string Pool::Scrub(std::string text) const {
  for (const auto& secret : secrets) {
    for (std::size_t pos = text.find(secret); pos != std::string::npos;) {
      if (!StandsAlone(text, pos, secret)) {
        pos = text.find(secret, pos + 1);
        continue;
      }
      text.replace(pos, secret.size(), "***");
      pos = text.find(secret, pos + 3);
    }
  }
  return text;
}

Error Pool::FromBson(const bson_error_t& error) const {
  ErrorKind kind = ErrorKind::kOther;
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION || error.domain == MONGOC_ERROR_STREAM) {
    kind = ErrorKind::kIO;
  } else if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN ||
             error.domain == MONGOC_ERROR_QUERY || error.domain == MONGOC_ERROR_COLLECTION) {
    kind = ErrorKind::kReply;
  }
  if (errors) errors->Count(kind);
  return Error(Scrub(error.message), kind);
}

}  // namespace internal

namespace {

constexpr const char* kCreateError = "创建Mongo客户端错误: ";
constexpr const char* kPingError = "Mongo客户端Ping错误: ";

// The driver logs through one process-wide handler, which knows no client;
// it scrubs with the user information of every URI opened so far. This list
// only grows (one entry per NewMongoDB call).
struct DriverLogScrub {
  Mutex mu;
  internal::Pool secrets SMS_GUARDED_BY(mu);  // only its `secrets` member is used
};
DriverLogScrub& LogScrub() {
  static DriverLogScrub* scrub = new DriverLogScrub;  // never destroyed: the driver may log at exit
  return *scrub;
}

void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;  // info, debug and trace stay in the driver
  std::string text;
  {
    auto& scrub = LogScrub();
    MutexLock lock(scrub.mu);
    text = scrub.secrets.Scrub(message);
  }
  // Warnings are frequent and harmless (a server without a command the driver
  // tries at close, say): debug level.
  if (level == MONGOC_LOG_LEVEL_WARNING) {
    logger::Debugf("mongo driver {}: {}", domain, text);
  } else {
    logger::Errorf("mongo driver {}: {}", domain, text);
  }
}

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

void RememberSecrets(const std::vector<std::string>& secrets) {
  auto& scrub = LogScrub();
  MutexLock lock(scrub.mu);
  auto& all = scrub.secrets.secrets;
  all.insert(all.end(), secrets.begin(), secrets.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::int32_t Millis(std::uint64_t seconds) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(seconds * 1000, INT32_MAX));
}

// Applies the three pool settings over what the URI says. A zero pool size
// means no limit, as in a URI; a zero idle time means connections never
// expire for idleness. A zero heartbeat interval keeps the driver's default
// (10 s): the driver refuses intervals under 500 ms, and the configuration
// gives whole seconds, so every other value is accepted as it is.
Status ApplySettings(mongoc_uri_t* uri, const config::Mongo& settings) {
  std::int32_t pool_size =
      settings.PoolSize == 0
          ? INT32_MAX
          : static_cast<std::int32_t>(std::min<std::uint64_t>(settings.PoolSize, INT32_MAX));
  if (!mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, pool_size)) {
    return Error("maxPoolSize refused");
  }
  if (settings.HeartbeatInterval != 0 &&
      !mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS,
                                      Millis(settings.HeartbeatInterval))) {
    return Error("heartbeatFrequencyMS refused");
  }
  if (!mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, Millis(settings.MaxConnIdleTime))) {
    return Error("maxIdleTimeMS refused");
  }
  return OkStatus();
}

Result<std::unique_ptr<internal::Pool>> OpenPool(const config::Mongo& settings) {
  auto pool = std::make_unique<internal::Pool>();
  pool->secrets = internal::UriSecrets(settings.Addr);
  RememberSecrets(pool->secrets);
  bson_error_t error{};
  pool->uri.reset(mongoc_uri_new_with_error(settings.Addr.c_str(), &error));
  if (!pool->uri) return pool->FromBson(error);
  Status st = ApplySettings(pool->uri.get(), settings);
  if (!st.ok()) return st.error();
  pool->pool.reset(mongoc_client_pool_new_with_error(pool->uri.get(), &error));
  if (!pool->pool) return pool->FromBson(error);
  mongoc_client_pool_set_error_api(pool->pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool->pool.get(), static_cast<std::uint32_t>(mongoc_uri_get_option_as_int32(
                                                    pool->uri.get(), MONGOC_URI_MAXPOOLSIZE, INT32_MAX)));
  return pool;
}

}  // namespace

Client::Client(std::unique_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

void Client::CountErrorsInto(std::shared_ptr<const metrics::ErrorKindCounters> errors) {
  pool_->errors = std::move(errors);
}

Status Client::Ping(const Context& ctx) const {
  if (ctx.Done()) return ctx.Err();
  if (!pool_->pool) return Error("mongo: client is disconnected", ErrorKind::kClosed);
  internal::ClientLease lease(pool_->pool.get(), ctx);
  if (lease.get() == nullptr) return ctx.Err();
  internal::BsonPtr command(BCON_NEW("ping", BCON_INT32(1)));
  internal::ReadPrefsPtr prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  bson_error_t error{};
  bson_t reply;
  bool ok = mongoc_client_command_simple(lease.get(), "admin", command.get(), prefs.get(), &reply, &error);
  bson_destroy(&reply);
  if (!ok) return pool_->FromBson(error);
  return OkStatus();
}

Status Client::Close() {
  // Destroying the pool closes every connection it holds; the driver reports
  // no failure for it.
  pool_->pool.reset();
  return OkStatus();
}

Opened NewMongoDB(const config::Mongo& settings) {
  InitDriverOnce();
  Opened out;
  auto pool = OpenPool(settings);
  if (!pool.ok()) {
    out.status = Error(kCreateError + pool.error().message(), pool.error().kind());
    return out;
  }
  auto client = std::make_shared<Client>(std::move(*pool));
  out.cleanup = [client] {
    Status st = client->Close();
    if (!st.ok()) logger::Errorf("mongo close error: {}", st.message());
  };
  Status st = client->Ping(Context::Background());
  if (!st.ok()) {
    out.status = st.error().Wrap(kPingError);
    return out;
  }
  out.client = std::move(client);
  return out;
}

}  // namespace sms::mongodb
