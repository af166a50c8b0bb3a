// The path reader of the variable document: walks the raw JSON text without
// decoding more than the keys it compares.
#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/flow/document.h"
#include "src/flow/internal/json_text.h"

namespace sms::flow {
namespace {

using internal::kMalformed;
using internal::SkipSpace;
using internal::SkipValue;
using internal::Unquote;

// One element of a path. `text` is the key with escapes resolved; `glob`
// holds the pattern when the key has an unescaped "*" or "?".
struct Component {
  enum class GlobToken : char { kLiteral, kAnyOne, kAnyRun };
  struct Glob {
    GlobToken token;
    char byte;
  };
  std::string text;
  std::string written;     // as in the path, escapes included
  std::vector<Glob> glob;  // empty unless wildcard
  bool wildcard = false;
  bool count = false;  // written exactly "#"; "\\#" is a key
};

std::vector<Component> ParsePath(std::string_view path) {
  std::vector<Component> parts(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    Component& part = parts.back();
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      part.written += c;
      c = path[++i];
      part.written += c;
      part.text += c;
      part.glob.push_back({Component::GlobToken::kLiteral, c});
    } else if (c == '.') {
      parts.emplace_back();
    } else if (c == '*' || c == '?') {
      part.written += c;
      part.wildcard = true;
      part.text += c;
      part.glob.push_back({c == '*' ? Component::GlobToken::kAnyRun : Component::GlobToken::kAnyOne, c});
    } else {
      part.written += c;
      part.text += c;
      part.glob.push_back({Component::GlobToken::kLiteral, c});
    }
  }
  for (Component& part : parts) part.count = part.written == "#";  // "\#" is the key "#"
  return parts;
}

std::size_t RuneLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Glob matching with one backtrack point per "*" run (linear in practice).
bool GlobMatch(const std::vector<Component::Glob>& glob, std::string_view key) {
  using T = Component::GlobToken;
  std::size_t k = 0, g = 0, star_g = std::string_view::npos, star_k = 0;
  while (k < key.size()) {
    if (g < glob.size() && glob[g].token == T::kLiteral && glob[g].byte == key[k]) {
      ++k, ++g;
    } else if (g < glob.size() && glob[g].token == T::kAnyOne) {
      k += RuneLength(key, k), ++g;
    } else if (g < glob.size() && glob[g].token == T::kAnyRun) {
      star_g = g++, star_k = k;
    } else if (star_g != std::string_view::npos) {
      star_k += RuneLength(key, star_k);
      k = star_k, g = star_g + 1;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g].token == T::kAnyRun) ++g;
  return g == glob.size();
}

bool KeyMatches(const Component& part, std::string_view quoted_key) {
  std::string_view inner = quoted_key.substr(1, quoted_key.size() - 2);
  std::string unescaped;
  if (inner.find('\\') != std::string_view::npos) {
    unescaped = Unquote(quoted_key);
    inner = unescaped;
  }
  return part.wildcard ? GlobMatch(part.glob, inner) : inner == part.text;
}

bool IsIndex(const Component& part, std::size_t& index) {
  if (part.wildcard || part.text.empty()) return false;
  for (char c : part.text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(part.text.data(), part.text.data() + part.text.size(), index);
  return ec == std::errc() && end == part.text.data() + part.text.size();
}

// Calls visit(value_start, value_end) for each element of the list at `pos`
// (s[pos] == '['), until visit returns false. False when the text is malformed.
template <class Visit>
bool ForEachElement(std::string_view s, std::size_t pos, Visit visit) {
  std::size_t i = SkipSpace(s, pos + 1);
  if (i < s.size() && s[i] == ']') return true;
  while (i < s.size()) {
    std::size_t end = SkipValue(s, i);
    if (end == kMalformed) return false;
    if (!visit(i, end)) return true;
    i = SkipSpace(s, end);
    if (i >= s.size()) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
  return false;
}

// The start of the member value that `part` selects in the object at `pos`.
std::size_t FindMember(std::string_view s, std::size_t pos, const Component& part) {
  std::size_t i = SkipSpace(s, pos + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t key_end = SkipValue(s, i);
    if (key_end == kMalformed) return kMalformed;
    std::size_t colon = SkipSpace(s, key_end);
    if (colon >= s.size() || s[colon] != ':') return kMalformed;
    std::size_t value = SkipSpace(s, colon + 1);
    std::size_t value_end = SkipValue(s, value);
    if (value_end == kMalformed) return kMalformed;
    if (KeyMatches(part, s.substr(i, key_end - i))) return value;
    i = SkipSpace(s, value_end);
    if (i >= s.size() || s[i] != ',') return kMalformed;
    i = SkipSpace(s, i + 1);
  }
  return kMalformed;
}

std::optional<Found> FoundAt(std::string_view s, std::size_t pos) {
  std::size_t end = SkipValue(s, pos);
  if (end == kMalformed) return std::nullopt;
  return Found{internal::KindAt(s, pos), std::string(s.substr(pos, end - pos))};
}

std::optional<Found> Walk(std::string_view s, std::size_t pos, std::span<const Component> parts);

// "#" on a list: its length when last, otherwise the rest of the path read
// from every element, the values found gathered into a list.
std::optional<Found> CountOrCollect(std::string_view s, std::size_t pos, std::span<const Component> rest) {
  std::size_t count = 0;
  std::string collected = "[";
  bool ok = ForEachElement(s, pos, [&](std::size_t start, std::size_t) {
    ++count;
    if (rest.empty()) return true;
    if (auto item = Walk(s, start, rest)) {
      if (collected.size() > 1) collected += ',';
      collected += item->raw;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  if (rest.empty()) return Found{JsonKind::kNumber, std::to_string(count)};
  return Found{JsonKind::kArray, collected + "]"};
}

std::optional<Found> Walk(std::string_view s, std::size_t pos, std::span<const Component> parts) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Component& part = parts[k];
    pos = SkipSpace(s, pos);
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '{') {
      pos = FindMember(s, pos, part);
      if (pos == kMalformed) return std::nullopt;
    } else if (s[pos] == '[') {
      if (part.count) return CountOrCollect(s, pos, parts.subspan(k + 1));
      std::size_t index = 0, seen = 0, element = kMalformed;
      if (!IsIndex(part, index)) return std::nullopt;
      ForEachElement(s, pos, [&](std::size_t start, std::size_t) {
        if (seen++ != index) return true;
        element = start;
        return false;
      });
      if (element == kMalformed) return std::nullopt;
      pos = element;
    } else {
      return std::nullopt;
    }
  }
  return FoundAt(s, SkipSpace(s, pos));
}

}  // namespace

std::optional<Found> Lookup(std::string_view document, std::string_view path) {
  std::vector<Component> parts = ParsePath(path);
  return Walk(document, 0, parts);
}

}  // namespace sms::flow
