/*
 * Turns text from a variable lookup into checked, typed settings. Environment::Read walks a table
 * of declarations in order, takes each variable's own text or its fallback, and has Check parse it
 * by type, which leaves either a number or an error in that variable's entry. A bad value does not
 * stop the walk: status() later picks the first error, while the typed accessors go through Find
 * and return the error of the variable they were asked for. One process-wide record sits behind
 * Loaded(); LoadEnvironment overwrites it and Env() hands out a const reference to it, so the load
 * has to precede the reads that depend on it.
 */
#include "src/config/environment.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "src/base/text.h"

namespace sms::config {
namespace {

// Durations are held in milliseconds, so these factors serve both as table bounds and as unit
// scales in ParseDuration. The 64-bit type matters: 720 * kHour is 2592000000, more than a 32-bit
// int holds.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Every variable the service reads. docs/configuration.md lists each one with
// the same default (environment_test checks it).
constexpr EnvVar kDeclared[] = {
    // Delivery (src/sms_node/delivery.h).
    {.name = "SMS_SEND_MARKER",
     .type = EnvType::kSwitch,
     .fallback = "on",
     .takes = "on or off",
     .doc = "keep each job's send to one through a marker in Redis"},
    {.name = "SMS_SEND_MARKER_TTL",
     .type = EnvType::kDuration,
     .fallback = "24h",
     .min = kMinute,
     .max = 720 * kHour,
     .takes = "a time from 1m to 720h (such as 24h)",
     .doc = "how long a send marker is kept after the send"},
    {.name = "SMS_RETRY_BACKOFF",
     .type = EnvType::kDuration,
     .fallback = "5s",
     .min = 0,
     .max = 300 * kSecond,
     .takes = "a time from 0 to 300s (such as 5s; 0s: none)",
     .doc = "base of the back-off of a job that failed for a cause outside it"},
    {.name = "SMS_SHUTDOWN_GRACE",
     .type = EnvType::kDuration,
     .fallback = "30s",
     .min = 0,
     .max = 3600 * kSecond,
     .takes = "a time from 0 to 3600s (such as 30s)",
     .doc = "how long a stop waits for the jobs in flight"},
    {.name = "SMS_JOB_LEASE",
     .type = EnvType::kDuration,
     .fallback = "5m",
     .min = kSecond,
     .max = 24 * kHour,
     .takes = "a time from 1s to 24h (such as 5m)",
     .doc = "the lease the worker asks for each job it activates"},
    {.name = "SMS_WORKER_CONCURRENCY",
     .type = EnvType::kCount,
     .fallback = "4",
     .min = 1,
     .max = 1024,
     .takes = "a whole number from 1 to 1024",
     .doc = "jobs handled at once, one thread each"},
    {.name = "SMS_WORKER_MAX_JOBS",
     .type = EnvType::kCount,
     .fallback = "32",
     .min = 1,
     .max = 10000,
     .takes = "a whole number from 1 to 10000",
     .doc = "jobs the worker holds activated at most"},
    // Scripts (src/script/script.h).
    {.name = "SMS_SCRIPT_TIMEOUT",
     .type = EnvType::kDuration,
     .fallback = "1s",
     .min = 1,
     .max = 600 * kSecond,
     .takes = "a time bound from 1ms to 600s (such as 1500ms or 2s)",
     .doc = "time bound of one script evaluation"},
    {.name = "SMS_SCRIPT_MODULE_DIR",
     .type = EnvType::kText,
     .doc = "the only directory require loads modules from; unset: node_modules in the working directory"},
    {.name = "SMS_SCRIPT_EVALUATOR",
     .type = EnvType::kText,
     .doc = "the evaluator program; unset: sms-js-evaluator beside the running program"},
    {.name = "SMS_SCRIPT_EVALUATORS",
     .type = EnvType::kCount,
     .min = 1,
     .max = 256,
     .takes = "a number of evaluators from 1 to 256",
     .doc = "the most evaluator processes alive at once; unset: the machine's cores, at least 2"},
    // The SMS provider (src/provider/dispatch.h).
    {.name = "SMS_ALIYUN_ENDPOINT",
     .type = EnvType::kUrl,
     .fallback = "https://dysmsapi.aliyuncs.com/",
     .takes = "an http:// or https:// URL",
     .doc = "where SendSms requests go; when set, plain http is allowed (a local stand-in)"},
    // Operations (src/app).
    {.name = "SMS_HTTP_ADDR",
     .type = EnvType::kAddress,
     .takes = "a listen address such as 127.0.0.1:9464",
     .doc = "host:port of the metrics and probes listener; unset: no listener"},
    // The engine client (src/zeebe/zeebe.h).
    {.name = "SMS_ZEEBE_MAX_RECEIVE_BYTES",
     .type = EnvType::kCount,
     .fallback = "67108864",
     .min = 4 << 20,
     .max = std::numeric_limits<int>::max(),
     .takes = "a number of bytes from 4194304 to 2147483647",
     .doc = "the largest gateway reply the client reads"},
    {.name = "ZEEBE_ADDRESS",
     .type = EnvType::kText,
     .doc = "host:port of the gateway, over the configuration's"},
    {.name = "ZEEBE_HOST",
     .type = EnvType::kText,
     .doc = "the gateway's host; with it or ZEEBE_PORT, ZEEBE_ADDRESS is ignored"},
    {.name = "ZEEBE_PORT", .type = EnvType::kText, .doc = "the gateway's port"},
    {.name = "ZEEBE_INSECURE_CONNECTION",
     .type = EnvType::kText,
     .doc = "exactly true: connect without TLS; any other text: with TLS"},
    {.name = "ZEEBE_CA_CERTIFICATE_PATH", .type = EnvType::kText, .doc = "PEM file of the TLS roots"},
    {.name = "ZEEBE_KEEP_ALIVE",
     .type = EnvType::kMillisCount,
     .fallback = "45000",
     .takes = "keep alive must be expressed as positive number of milliseconds",
     .doc = "milliseconds between the connection's keep-alive pings"},
    {.name = "ZEEBE_CLIENT_ID", .type = EnvType::kText, .doc = "OAuth client id (with ZEEBE_CLIENT_SECRET)"},
    {.name = "ZEEBE_CLIENT_SECRET", .type = EnvType::kText, .doc = "OAuth client secret", .secret = true},
    {.name = "ZEEBE_AUTHORIZATION_SERVER_URL",
     .type = EnvType::kText,
     .fallback = "https://login.cloud.camunda.io/oauth/token/",
     .doc = "where OAuth tokens are asked for"},
    {.name = "ZEEBE_TOKEN_AUDIENCE",
     .type = EnvType::kText,
     .doc = "OAuth audience; unset: the gateway's host"},
    {.name = "ZEEBE_TOKEN_SCOPE", .type = EnvType::kText, .doc = "OAuth scope; sent only when set"},
};

// std::from_chars accepts a minus sign for signed types, so ParseCount and ParseDuration test the
// first character before calling it. Without this, "-0s" would parse as a zero duration. The empty
// check has to come first because text[0] is undefined on an empty view.
bool StartsWithDigit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// Whole decimal digits, nothing else; nullopt beyond int64.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  if (!StartsWithDigit(text)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without reporting an error, so the end pointer must be
  // compared too: "0x10" parses as 0 and stops at the x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How the value shows in an error: quoted, or not at all for a secret.
std::string Shown(const EnvVar& var, std::string_view value) {
  return var.secret ? std::string(var.name) : fmt::format("{} {}", var.name, text::Quote(value));
}

// Puts `takes` after "is not", so a declaration's `takes` has to be a noun phrase, as in:
// SMS_JOB_LEASE "5" is not a time from 1s to 24h (such as 5m).
Error Refused(const EnvVar& var, std::string_view value) {
  return Error(fmt::format("{} is not {}", Shown(var, value), var.takes), ErrorKind::kInvalid);
}

// The engine client's millisecond count: any whole number, capped at the
// largest duration, with the client's own wording.
Result<std::int64_t> ParseMillisCount(const EnvVar& var, std::string_view value) {
  const std::string shown = var.secret ? std::string("the value") : text::Quote(value);
  std::uint64_t ms = 0;
  bool digits = !value.empty();
  // Tests every character, not just the first, so that overflow is the one way left for from_chars
  // to fail and the second error can say "too large".
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (!digits)
    return Error(fmt::format("{}: {} is not a whole number", var.takes, shown), ErrorKind::kInvalid);
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc())
    return Error(fmt::format("{}: {} is too large", var.takes, shown), ErrorKind::kInvalid);
  // The comparison is made unsigned, before the cast, because a value above 2^63 - 1 would turn
  // negative if cast first. 18446744073709551615 still fits the unsigned parse and is cut to
  // 9223372036854775807; 99999999999999999999 does not fit and was refused above.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// Checks `value` against the variable's type and bounds into `entry`.
template <class Entry>
void Check(Entry& entry, std::string_view value) {
  // Entry is a private nested type of Environment that a free function cannot name, so it is
  // deduced as a template parameter. On a refusal `number` keeps its 0; Find returns the error
  // before an accessor can read that 0.
  const EnvVar& var = entry.var;
  switch (var.type) {
    case EnvType::kDuration: {
      auto ms = ParseDuration(value);
      // Bounds are inclusive and in milliseconds: with a maximum of 300 * kSecond, "300s" gives
      // 300000 and passes, "300001ms" does not. The empty optional has to be ruled out first,
      // since reading it is undefined.
      if (!ms || ms->count() < var.min || ms->count() > var.max) {
        entry.error = Refused(var, value);
      } else {
        entry.number = ms->count();
      }
      return;
    }
    case EnvType::kCount: {
      auto n = ParseCount(value);
      // Both bounds default to 0, so a count declared without them would accept nothing but 0.
      if (!n || *n < var.min || *n > var.max) {
        entry.error = Refused(var, value);
      } else {
        entry.number = *n;
      }
      return;
    }
    case EnvType::kSwitch:
      // The match is exact and case-sensitive: "ON" and "yes" are refused.
      if (value == "on" || value == "true" || value == "1") {
        entry.number = 1;
      } else if (value == "off" || value == "false" || value == "0") {
        entry.number = 0;
      } else {
        entry.error = Refused(var, value);
      }
      return;
    // Any text is usable, so neither bounds nor `takes` play a part; the accessor reads
    // entry.text, which Read has already filled.
    case EnvType::kText:
      return;
    case EnvType::kUrl:
      // The wording names what it takes first: operators search for it.
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        entry.error =
            Error(var.secret ? fmt::format("{} must be {}", var.name, var.takes)
                             : fmt::format("{} must be {}, not {}", var.name, var.takes, text::Quote(value)),
                  ErrorKind::kInvalid);
      }
      return;
    case EnvType::kAddress:
      // The parsed host and port are dropped after the check. Text() returns the address as
      // written, brackets included, so a caller that wants the parts runs ParseHostPort on it.
      if (!ParseHostPort(value)) entry.error = Refused(var, value);
      return;
    // `min` and `max` are not consulted for this type; the limits are those of ParseMillisCount.
    case EnvType::kMillisCount: {
      auto ms = ParseMillisCount(var, value);
      if (!ms) {
        entry.error = ms.error();
      } else {
        entry.number = *ms;
      }
      return;
    }
  }
}

// Groups the types the way the accessors do: Count() serves kCount and kMillisCount, Text() serves
// kText, kUrl and kAddress. Find's mismatch message relies on this, so a new type needs a case
// here, in Check and in an accessor's list.
std::string_view TypeName(EnvType type) {
  switch (type) {
    case EnvType::kDuration:
      return "duration";
    case EnvType::kCount:
    case EnvType::kMillisCount:
      return "count";
    case EnvType::kSwitch:
      return "switch";
    case EnvType::kText:
    case EnvType::kUrl:
    case EnvType::kAddress:
      return "text";
  }
  return "unknown";
}

// A function-local static is built on first use, so Env() already yields the fallbacks before any
// load and does not depend on the initialization order of other statics. That first construction
// is synchronized by the language; the assignment in LoadEnvironment is not.
Environment& Loaded() {
  static Environment loaded;
  return loaded;
}

}  // namespace

std::span<const EnvVar> Declared() { return kDeclared; }

Lookup ProcessLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv points to may change when the environment is
    // modified.
    return std::string(value);
  };
}

Lookup LookupIn(std::map<std::string, std::string> values) {
  // The closure owns the map, so the lookup stays valid after the caller's own values are gone.
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // The bare zero is the one form without a unit and must be caught here: "00" goes on to the unit
  // test with nothing left after its digits and is refused.
  if (text == "0") return std::chrono::milliseconds(0);
  if (!StartsWithDigit(text)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  // The unit is everything after the digits and has to match as a whole: "1.5s" leaves ".5s" and
  // "5sec" leaves "sec", so both keep scale 0.
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = kSecond;
  if (unit == "m") scale = kMinute;
  if (unit == "h") scale = kHour;
  // The zero test guards the division, and the division guards the product below from signed
  // overflow. For hours the limit is 2562047788015, so "9999999999999999h" is refused although its
  // digits fit in 64 bits.
  if (scale == 0 || value > std::numeric_limits<std::int64_t>::max() / scale) return std::nullopt;
  return std::chrono::milliseconds(value * scale);
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  // The last colon separates the port, since a bracketed IPv6 host contains colons of its own:
  // "[::1]:9464" splits into "[::1]" and "9464". A colon at position 0 means an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the split would be ambiguous: "::1:9464" could be an address in full or an
    // address and a port.
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // An empty port fails in from_chars, trailing text fails the end comparison, and 0 or 65536
  // parse but fall outside the range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return HostPort{std::string(host), port};
}

Environment::Environment() : Environment(Read([](const std::string&) { return std::nullopt; })) {}

Environment Environment::Read(const Lookup& lookup, std::span<const EnvVar> table) {
  // Uses the vector constructor on purpose: the default constructor calls Read, so using it here
  // would recurse without end.
  Environment env{std::vector<Entry>{}};
  env.entries_.reserve(table.size());
  for (const EnvVar& var : table) {
    // The declaration is copied, but its string views still point at the table's characters, which
    // must outlive the record.
    Entry entry{.var = var};
    std::optional<std::string> value = lookup(std::string(var.name));
    entry.set = value.has_value() && !value->empty();
    entry.text = entry.set ? std::move(*value) : std::string(var.fallback);
    // Fallbacks pass through Check as well, so an unusable default shows up as an error. Empty
    // text skips it and leaves `number` at 0, even below the minimum: SMS_SCRIPT_EVALUATORS,
    // unset, reads as 0 although its bounds start at 1.
    if (!entry.text.empty()) Check(entry, entry.text);
    env.entries_.push_back(std::move(entry));
  }
  return env;
}

Status Environment::status() const {
  for (const Entry& entry : entries_) {
    if (entry.error) return *entry.error;
  }
  return OkStatus();
}

Result<const Environment::Entry*> Environment::Find(std::string_view name,
                                                    std::initializer_list<EnvType> types) const {
  for (const Entry& entry : entries_) {
    if (entry.var.name != name) continue;
    for (EnvType type : types) {
      if (entry.var.type != type) continue;
      if (entry.error) return *entry.error;
      return &entry;
    }
    // The first type in the list stands for the accessor in the message, so callers must pass a
    // non-empty list with a representative type in front.
    return Error(fmt::format("{} is a {} setting, not a {} one", name, TypeName(entry.var.type),
                             TypeName(*types.begin())));
  }
  return Error(fmt::format("{} is not a declared environment variable", name));
}

Result<std::chrono::milliseconds> Environment::Duration(std::string_view name) const {
  auto entry = Find(name, {EnvType::kDuration});
  if (!entry) return entry.error();
  return std::chrono::milliseconds((*entry)->number);
}

Result<std::int64_t> Environment::Count(std::string_view name) const {
  auto entry = Find(name, {EnvType::kCount, EnvType::kMillisCount});
  if (!entry) return entry.error();
  return (*entry)->number;
}

Result<bool> Environment::Switch(std::string_view name) const {
  auto entry = Find(name, {EnvType::kSwitch});
  if (!entry) return entry.error();
  return (*entry)->number != 0;
}

Result<std::string> Environment::Text(std::string_view name) const {
  auto entry = Find(name, {EnvType::kText, EnvType::kUrl, EnvType::kAddress});
  if (!entry) return entry.error();
  return (*entry)->text;
}

bool Environment::IsSet(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.var.name == name) return entry.set;
  }
  // An undeclared name gives false here, where the accessors return an error.
  return false;
}

const Environment& Env() { return Loaded(); }

Status LoadEnvironment(const Lookup& lookup) {
  // Replaces the whole record even when a value is refused, so nothing from an earlier load
  // survives. The reference from Env() stays good, but pointers into the old entries do not.
  Loaded() = Environment::Read(lookup);
  return Loaded().status();
}

}  // namespace sms::config
