// The start-up printout of the configuration: indented JSON in declaration
// order, with every secret replaced by asterisks.
#include <cstdio>

#include "src/config/internal/fields.h"
#include "src/base/json.h"

namespace sms::config {
namespace {

constexpr std::string_view kMask = "******";

// The URI with its user and password part (between "://" and the last "@"
// of the authority) masked.
std::string MaskURI(const std::string& uri) {
  std::size_t scheme = uri.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t query = uri.find('?', start);
  std::size_t at = uri.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at == std::string::npos || at < start) return uri;
  return uri.substr(0, start) + std::string(kMask) + uri.substr(at);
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
