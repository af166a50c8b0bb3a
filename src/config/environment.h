// The service's settings from environment variables: every variable the
// service reads (its own SMS_* ones and the engine client's ZEEBE_* ones) is
// declared once, in the table Declared() returns, with its type, default,
// bounds and one line of documentation. LoadEnvironment reads and checks them
// all at start into one record, Env(); the components take their settings
// from that record and never look at the process environment themselves.
//
// Value forms:
//   duration  a whole number with a unit ms, s, m or h ("1500ms", "2s", "5m",
//             "24h"), or a bare "0"; nothing else
//   count     a whole number in decimal digits
//   switch    on or off (also true/false, 1/0)
//   text      any text
//   URL       an http:// or https:// URL
//   address   host:port to listen on ("127.0.0.1:9464", "[::1]:9464")
//   ms count  the engine client's whole number of milliseconds
// A variable set to the empty text counts as unset.
//
// A value that cannot be used is an error (ErrorKind::kInvalid) naming the
// variable, the value and what it takes:
//   SMS_RETRY_BACKOFF "5" is not a time from 0 to 300s (such as 5s; 0s: none)
// The value of a secret variable is never shown.
//
// Thread safety: the record is replaced by LoadEnvironment on the main thread
// before any other thread starts, and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace sms::config {

enum class EnvType { kDuration, kCount, kSwitch, kText, kUrl, kAddress, kMillisCount };

// One declared variable.
struct EnvVar {
  std::string_view name = {};
  EnvType type = EnvType::kText;
  // The value taken when the variable is unset or empty, in the variable's
  // own form; empty for none (the component then decides, see `doc`).
  std::string_view fallback = {};
  // Inclusive bounds: of a duration in milliseconds, of a count.
  std::int64_t min = 0;
  std::int64_t max = 0;
  // What a usable value is, for the error line ("a time from 1s to 24h (such as 5m)").
  std::string_view takes = {};
  // One line for the reader of the code; docs/configuration.md says the rest.
  std::string_view doc = {};
  // A secret's value is never quoted in an error.
  bool secret = false;
};

// Every variable the service reads, in the order they are checked.
std::span<const EnvVar> Declared();

// Looks a variable up; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment. The only place the service reads it.
Lookup ProcessLookup();
// The values of `values` (for tests and tools); any other name is unset.
Lookup LookupIn(std::map<std::string, std::string> values);

// A duration "<n>ms|s|m|h" or a bare "0"; nullopt for anything else
// (no sign, space, fraction or other unit; none beyond 2^63 - 1 ms).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// "host:port" with a port from 1 to 65535; an IPv6 host in brackets, which
// are taken off. nullopt for anything else.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view text);

// The variables of a table as read from one lookup, each with its value (the
// one set, else its fallback) or the error that refused it.
class Environment {
 public:
  // Every declared variable unset.
  Environment();

  static Environment Read(const Lookup& lookup, std::span<const EnvVar> table = Declared());

  // The first refused variable's error, in table order; ok when none.
  Status status() const;

  // The variable's value; the error that refused it; or, for a name that is
  // not declared with a matching type, an error saying so. A variable with
  // neither a value nor a fallback gives 0, false or the empty text.
  Result<std::chrono::milliseconds> Duration(std::string_view name) const;
  Result<std::int64_t> Count(std::string_view name) const;  // counts and ms counts
  Result<bool> Switch(std::string_view name) const;
  Result<std::string> Text(std::string_view name) const;  // text, URLs and addresses

  // Whether the variable is set to a non-empty text (usable or not).
  bool IsSet(std::string_view name) const;

 private:
  struct Entry {
    EnvVar var = {};
    bool set = false;
    std::string text = {};    // the value set, else the fallback
    std::int64_t number = 0;  // durations in ms, counts, switches as 0/1
    std::optional<Error> error = {};
  };
  explicit Environment(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  Result<const Entry*> Find(std::string_view name, std::initializer_list<EnvType> types) const;

  std::vector<Entry> entries_;
};

// The loaded record: every declared variable unset until LoadEnvironment ran.
const Environment& Env();

// Reads every declared variable through `lookup` into the record Env(). The
// first unusable value is the error; the record keeps it, and the accessors
// of that variable return it too. The program calls it once, at start,
// before it opens anything.
Status LoadEnvironment(const Lookup& lookup = ProcessLookup());

}  // namespace sms::config
