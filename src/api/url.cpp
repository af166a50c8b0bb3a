/*
 * Builds request URLs from a fixed path format, identifiers and query parameters. BuildURL chooses
 * the host, fills each "%s" with an escaped identifier and appends the sorted, form-encoded query.
 * Path text, identifiers and query values each have their own escaping rule, so text must go
 * through the one for its place.
 */
#include "src/api/url.h"

#include <fmt/format.h>

#include <algorithm>

namespace sms::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// "%" is not kept, so text that is already escaped is escaped again: "%41" becomes "%2541".
bool KeptInPath(unsigned char c) {
  return IsUnreserved(c) ||
         std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: C3 A9 gives
// "%C3%A9".
template <class Keep>
std::string Escape(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string FormEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A space becomes "+", so a literal plus must be escaped, as "%2B", to stay distinct.
    if (c == ' ') {
      out += '+';
    } else if (IsUnreserved(c)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, KeptInPath); }

Result<std::string> EscapeSegment(std::string_view identifier) {
  // A server may read what follows ";" as a path parameter ("..;x" as "..").
  const std::string_view segment = identifier.substr(0, identifier.find(';'));
  if (segment == "." || segment == "..") {
    return Error(fmt::format("无效的标识:\"{}\"", identifier), ErrorKind::kInvalid);
  }
  // Escaping "/" keeps an identifier within one path segment: "a/b" becomes "a%2Fb".
  return Escape(identifier, [](unsigned char c) { return c != '/' && KeptInPath(c); });
}

// Sorting makes the output independent of the order of different names, and the stable sort keeps
// repeated names in the caller's order: b=2, a=x y, b=1 gives "a=x+y&b=2&b=1".
std::string FormEncode(Params params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += FormEscape(name);
    out += '=';
    out += FormEscape(value);
  }
  return out;
}

std::string DefaultEndpoint(std::string_view service) { return fmt::format("{}:9000", service); }

Settings WithDefaults(Settings settings) {
  if (settings.Schema.empty()) settings.Schema = "http";
  if (settings.Timeout == 0) settings.Timeout = 60;
  return settings;
}

Result<std::string> BuildURL(const Settings& settings, std::string_view format,
                             std::span<const std::string> identifiers, Params params) {
  std::string host = settings.Host;
  // The service is the format's first path part, so "core/node/%s" goes to "core:9000". This must
  // precede the loop, which consumes `format`.
  if (host.empty()) host = DefaultEndpoint(format.substr(0, format.find('/')));
  std::string url = fmt::format("{}://{}/", settings.Schema, host);
  std::size_t next = 0;
  while (true) {
    std::size_t hole = format.find("%s");
    url += EscapePath(format.substr(0, hole));
    if (hole == std::string_view::npos) break;
    // Missing identifiers count as empty and surplus ones are ignored.
    std::string_view id =
        next < identifiers.size() ? std::string_view(identifiers[next]) : std::string_view();
    ++next;
    auto segment = EscapeSegment(id);
    if (!segment.ok()) return segment.error();
    url += *segment;
    // Only the rest of the format is searched next, so a "%s" inside an identifier is never taken
    // for a hole.
    format.remove_prefix(hole + 2);
  }
  if (!params.empty()) {
    url += '?';
    url += FormEncode(std::move(params));
  }
  return url;
}

}  // namespace sms::api
