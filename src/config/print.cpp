// The start-up printout of the configuration: indented JSON in declaration
// order, with every secret replaced by asterisks.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "src/base/json.h"
#include "src/config/internal/fields.h"

namespace sms::config {
namespace {

constexpr std::string_view kMask = "******";

// A host list: host[:port] items joined by ",", a host being a name, an
// address, a bracketed IPv6 address or an escaped socket path.
bool HostList(std::string_view hosts) {
  if (hosts.empty()) return false;
  auto host_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(".-_%~").find(c) != std::string_view::npos;
  };
  while (true) {
    std::size_t comma = hosts.find(',');
    std::string_view item = hosts.substr(0, comma);
    std::size_t host_end = 0;
    if (item.starts_with('[')) {
      host_end = item.find(']');
      if (host_end == std::string_view::npos) return false;
      ++host_end;
    } else {
      while (host_end < item.size() && host_char(item[host_end])) ++host_end;
      if (host_end == 0) return false;
    }
    std::string_view port = item.substr(host_end);
    if (!port.empty()) {
      if (port.size() < 2 || port[0] != ':') return false;
      for (char c : port.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

// What may follow the hosts: "/" and a database name (no "/"), then "?" and
// name=value options joined by "&" or ";".
bool HostsTail(std::string_view tail) {
  if (tail.empty()) return true;
  if (tail[0] == '/') {
    std::size_t query = tail.find('?');
    if (tail.substr(1, query == std::string_view::npos ? query : query - 1).find('/') !=
        std::string_view::npos)
      return false;
    if (query == std::string_view::npos) return true;
    tail.remove_prefix(query);
  }
  if (tail[0] != '?') return false;
  tail.remove_prefix(1);
  while (!tail.empty()) {
    std::size_t end = tail.find_first_of("&;");
    std::string_view option = tail.substr(0, end);
    std::size_t eq = option.find('=');
    if (!option.empty() && (eq == std::string_view::npos || eq == 0)) return false;
    if (end == std::string_view::npos) break;
    tail.remove_prefix(end + 1);
  }
  return true;
}

// Hosts and what follows them, without user information.
bool WithoutUserInfo(std::string_view rest) {
  std::size_t cut = std::min(rest.find_first_of("/?"), rest.size());
  return HostList(rest.substr(0, cut)) && HostsTail(rest.substr(cut));
}

// The URI with its user information masked: the text before the first "@"
// after which hosts (and a database and options) follow, whatever characters
// the password holds. A URI that reads as hosts alone is shown whole; one
// that reads neither way is masked up to its last "@".
std::string MaskURI(const std::string& uri) {
  std::size_t scheme = uri.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::string_view rest = std::string_view(uri).substr(start);
  if (WithoutUserInfo(rest)) return uri;
  std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return uri;
  for (std::size_t p = at; p != std::string_view::npos; p = rest.find('@', p + 1)) {
    if (WithoutUserInfo(rest.substr(p + 1))) {
      at = p;
      break;
    }
    at = p;  // none fits: the last "@"
  }
  return uri.substr(0, start) + std::string(kMask) + std::string(rest.substr(at));
}

class IndentWriter {
 public:
  std::string out;

  template <Section S>
  void Value(const S& section) {
    out += '{';
    bool first = true;
    ++depth_;
    VisitFields(section, [&](std::string_view name, const auto& field, FieldKind kind = FieldKind::kPlain) {
      out += first ? "\n" : ",\n";
      first = false;
      Indent();
      json::AppendQuoted(out, name);
      out += ": ";
      Member(field, kind);
    });
    --depth_;
    if (!first) out += '\n', Indent();
    out += '}';
  }

  void Value(const std::string& text) { json::AppendQuoted(out, text); }
  void Value(bool flag) { out += flag ? "true" : "false"; }
  template <class T>
  requires std::is_integral_v<T>
  void Value(T number) { out += std::to_string(number); }
  template <class T>
  void Value(const std::optional<T>& item) {
    if (item) return Value(*item);
    out += "null";
  }
  void Value(const std::vector<std::string>& list) {
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    ++depth_;
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += i ? ",\n" : "\n";
      Indent();
      Value(list[i]);
    }
    --depth_;
    out += '\n';
    Indent();
    out += ']';
  }

 private:
  template <class T>
  void Member(const T& field, FieldKind kind) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (kind == FieldKind::kSecret && !field.empty()) return Value(std::string(kMask));
      if (kind == FieldKind::kSecretURI) return Value(MaskURI(field));
    }
    Value(field);
  }

  void Indent() { out.append(static_cast<std::size_t>(depth_), ' '); }

  int depth_ = 0;
};

}  // namespace

Result<std::string> MarshalIndent(const Config& config) {
  IndentWriter writer;
  writer.Value(config);
  return std::move(writer.out);
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = MarshalIndent(C);
  if (!text.ok()) {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  } else {
    std::fputs((*text + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace sms::config
