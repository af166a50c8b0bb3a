// Parsers of the configuration file formats. Each turns the text into a
// generic tree; Normalize then folds the keys to lower case and nests dotted
// keys, so every later stage sees one shape whatever the format.
#include "src/config/internal/reader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <toml.hpp>
#include <vector>

#include "src/base/text.h"
#include "src/config/environment.h"

namespace sms::config::internal {
namespace {

// The result points into the argument's storage and must not outlive it. Text of nothing but
// whitespace gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Yields at least one part, even for an empty key, which Insert relies on when it takes
// path.back(). "a.b" gives two parts, and "a..b" gives three with an empty one in the middle.
std::vector<std::string> SplitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = 0; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(key.substr(start, dot - start));
  }
  parts.push_back(key.substr(start));
  return parts;
}

json::Value Normalize(const json::Value& v);

// Puts `value` at the dotted path under `object`; objects met on the way are
// merged, anything else is replaced.
void Insert(json::Value& object, const std::vector<std::string>& path, json::Value value) {
  json::Value* node = &object;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // operator[] creates a missing key as null, which the next line turns into an object. A scalar
    // in the way is replaced too: with "a" set to 1, inserting "a.b" leaves only the object under
    // "a".
    json::Value& next = (*node)[path[i]];
    if (!next.is_object()) next = json::Value::object();
    node = &next;
  }
  json::Value& slot = (*node)[path.back()];
  // Lets {"log": {"format": "x"}} and "log.level" in one file end up in a single "log" object,
  // whichever comes first.
  if (slot.is_object() && value.is_object()) {
    // These keys come from an already normalized value, so each is passed as a single step and not
    // split again.
    for (auto& [k, item] : value.items()) Insert(slot, {k}, std::move(item));
  } else {
    slot = std::move(value);
  }
}

json::Value Normalize(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(Normalize(item));
    return out;
  }
  if (!v.is_object()) return v;
  json::Value out = json::Value::object();
  // Children are normalized before they are inserted, so Insert can merge them key by key.
  // "HTTP.Port": 80 becomes {"http": {"port": 80}}. Of scalar keys that differ only in case, the
  // one visited last stays.
  for (const auto& [key, item] : v.items()) Insert(out, SplitDots(Lower(key)), Normalize(item));
  return out;
}

// The top level must be a mapping; an empty document is an empty one.
Result<json::Value> TopLevel(const json::Value& tree) {
  // An empty YAML document arrives here as null.
  if (tree.is_null()) return json::Value::object();
  if (!tree.is_object()) return Error("While parsing config: the top level is not a mapping of keys");
  return Normalize(tree);
}

// ---- JSON ----

Result<json::Value> ParseJson(std::string_view text) {
  // Tested on the raw text before a tree exists, because Normalize recurses once per level of
  // nesting.
  if (json::NestsDeeperThan(text)) return Error("While parsing config: " + json::DepthError().message());
  try {
    return TopLevel(json::Value::parse(text));
  } catch (const json::Value::exception& e) {
    // Cuts the library's "[json.exception...] " prefix and keeps the readable rest. The view
    // points into the exception, so it is used only inside this handler.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Error(fmt::format("While parsing config: {}", what));
  }
}

// ---- YAML ----

// A plain (unquoted) scalar takes the type it spells; a quoted one stays text.
json::Value YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp tags plain scalars "?" and quoted ones "!". A scalar with an explicit tag also stays
  // text.
  if (node.Tag() != "?") return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::int64_t i = 0;
  std::string_view digits = s;
  // from_chars takes no leading plus sign. Only the view is shortened, so text that proves not to
  // be a number keeps its plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  // All characters must be consumed. "10s" fails here and below and stays text; "1.5" stops at the
  // dot and is read as a double; "0x1f" stays text, which the integer decoder later reads as 31.
  if (ec == std::errc() && end == digits.data() + digits.size()) return i;
  double d = 0;
  auto [fend, fec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (fec == std::errc() && fend == digits.data() + digits.size()) return d;
  return s;
}

json::Value FromYaml(const YAML::Node& node);

// A plain "<<" key whose value is a mapping or a list of mappings: a merge key.
bool IsMergeKey(const YAML::Node& key, const YAML::Node& value) {
  // A quoted "<<" carries a different tag and remains an ordinary key.
  if (!key.IsScalar() || key.Scalar() != "<<" || (key.Tag() != "?" && key.Tag() != "tag:yaml.org,2002:merge"))
    return false;
  if (value.IsMap()) return true;
  if (!value.IsSequence()) return false;
  // An empty list passes as well; it merges nothing and its key does not appear in the result.
  for (const auto& item : value)
    if (!item.IsMap()) return false;
  return true;
}

// A mapping, with merge keys ("<<: *base", "<<: [*a, *b]") honoured as YAML
// readers commonly do: the mapping's own keys win over merged ones, and of
// several merged mappings the earlier wins.
json::Value FromYamlMap(const YAML::Node& node) {
  json::Value out = json::Value::object();
  // Merged keys are held apart until the loop ends, because "<<" may stand before or after the
  // mapping's own keys. With a = {x: 1}, b = {x: 2, y: 3}, "<<: [*a, *b]" and an own y: 4, the
  // result is x = 1 and y = 4.
  json::Value merged = json::Value::object();
  auto merge = [&merged](const YAML::Node& source) {
    // Going through FromYaml resolves merge keys inside the source first.
    json::Value from = FromYaml(source);
    // Values are taken whole: if both sides hold a mapping under one key, the two are not
    // combined.
    for (auto& [key, value] : from.items())
      if (!merged.contains(key)) merged[key] = std::move(value);
  };
  for (const auto& item : node) {
    if (IsMergeKey(item.first, item.second)) {
      if (item.second.IsMap()) {
        merge(item.second);
      } else {
        for (const auto& source : item.second) merge(source);
      }
    } else if (item.first.IsScalar()) {
      // Keys are used as written, so 1 becomes "1". Entries whose key is itself a list or mapping
      // are skipped.
      out[item.first.Scalar()] = FromYaml(item.second);
    }
  }
  for (auto& [key, value] : merged.items())
    if (!out.contains(key)) out[key] = std::move(value);
  return out;
}

json::Value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      json::Value out = json::Value::array();
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Map:
      return FromYamlMap(node);
    default:
      // Covers null and undefined nodes, which the decoder treats as "not set".
      return nullptr;
  }
}

Result<json::Value> ParseYaml(std::string_view text) {
  try {
    return TopLevel(FromYaml(YAML::Load(std::string(text))));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero.
    return Error(fmt::format("While parsing config: yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// ---- TOML ----

json::Value FromToml(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return v.as_boolean();
    case toml::value_t::integer:
      return static_cast<std::int64_t>(v.as_integer());
    case toml::value_t::floating:
      return v.as_floating();
    case toml::value_t::string:
      // Takes the bare text and drops the library's record of how the string was quoted.
      return v.as_string().str;
    case toml::value_t::array: {
      json::Value out = json::Value::array();
      for (const auto& item : v.as_array()) out.push_back(FromToml(item));
      return out;
    }
    case toml::value_t::table: {
      json::Value out = json::Value::object();
      for (const auto& [key, item] : v.as_table()) out[key] = FromToml(item);
      return out;
    }
    case toml::value_t::empty:
      return nullptr;
    default: {  // dates and times keep their TOML spelling
      std::ostringstream text;
      text << v;
      return text.str();
    }
  }
}

// Whether the TOML text nests arrays and inline tables deeper than
// json::kMaxDepth (the TOML parser descends once per level). Brackets inside
// strings and comments do not count.
bool TomlNestsTooDeep(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      // Without the clamp, a comment on an unterminated last line would set `i` to npos; the
      // loop's increment would wrap it to 0 and the scan would start over without end.
      i = std::min(text.find('\n', i), text.size());
    } else if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        // Backslash escapes exist only in double-quoted strings; in single-quoted ones a backslash
        // is plain text and must not hide the closing quote.
        if (c == '"' && text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      // Table headers such as [a] are counted too, but they close on their own line and leave the
      // depth as it was. Exactly kMaxDepth levels are still allowed.
      if (++depth > json::kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from taking the count below zero and so
      // allowing extra levels later. Reporting the bracket is left to the parser.
      --depth;
    }
  }
  return false;
}

Result<json::Value> ParseToml(std::string_view text) {
  if (TomlNestsTooDeep(text)) {
    return Error(
        fmt::format("While parsing config: toml: the value nests deeper than {} levels", json::kMaxDepth));
  }
  try {
    std::istringstream in{std::string(text)};
    return TopLevel(FromToml(toml::parse(in, "config")));
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Keeps only the first line of the library's message, so the error stays on one line.
    return Error(fmt::format("While parsing config: toml: {}", Trim(what.substr(0, what.find('\n')))));
  }
}

// ---- line formats: environment file, properties, INI ----

std::string ParseError(std::size_t line, std::string_view reason) {
  return fmt::format("While parsing config: line {}: {}", line, reason);
}

// Value of an environment-file line: '...' literally, "..." with escapes,
// otherwise up to a " #" comment.
std::string EnvValue(std::string_view raw) {
  raw = Trim(raw);
  // The length test stops a single quote character from counting as both the opening and the
  // closing one.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    raw = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out += raw[i];
        continue;
      }
      char c = raw[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
  }
  // The space is required, so "a#b" is kept whole while "a #b" becomes "a".
  if (auto hash = raw.find(" #"); hash != raw.npos) raw = raw.substr(0, hash);
  return std::string(Trim(raw));
}

Result<json::Value> ParseEnv(std::string_view text) {
  json::Value flat = json::Value::object();
  std::istringstream in{std::string(text)};
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = Trim(l.substr(7));
    // The first separator ends the key, so later ones belong to the value: "ADDR=host:80" gives
    // ADDR and "host:80".
    std::size_t sep = l.find_first_of("=:");
    if (sep == l.npos || Trim(l.substr(0, sep)).empty())
      return Error(ParseError(number, "expected KEY=VALUE"));
    // Values stay text and the decoder converts them by field type. A repeated key takes its last
    // value, and TopLevel nests a dotted one.
    flat[std::string(Trim(l.substr(0, sep)))] = EnvValue(l.substr(sep + 1));
  }
  return TopLevel(flat);
}

// Properties escapes: \t \n \r \f \uXXXX, and \x for any other x.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'u' && i + 4 < s.size()) {
      unsigned cp = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 5, cp, 16);
      if (ec == std::errc() && end == s.data() + i + 5) {
        // Leaves `i` on the last hex digit, and the loop's increment steps past it. If the digits
        // are not valid hex, the 'u' itself is output and they follow as ordinary text.
        i += 4;
        text::AppendRune(out, cp);
        continue;
      }
    }
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'f' ? '\f' : c;
  }
  return out;
}

// Joins lines ending in an odd number of backslashes with the next line.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string pending;
  bool continuing = false;
  for (std::string line; std::getline(in, line);) {
    // getline leaves the '\r' of a CRLF ending, which would hide a trailing backslash from the
    // count below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view part = continuing ? Trim(line) : std::string_view(line);
    std::size_t slashes = 0;
    while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
    // Backslashes pair up as escapes, so two at the end are one literal backslash and the line
    // ends there; with one or three, the last one joins the next line.
    continuing = slashes % 2 == 1;
    // Drops only the joining backslash. "a=1,\" followed by "  2" gives "a=1,2", the indentation
    // having been trimmed above.
    pending += continuing ? part.substr(0, part.size() - 1) : part;
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // added.
    if (!continuing) lines.push_back(std::move(pending)), pending.clear();
  }
  // Keeps a last line that ends in a backslash but has no successor.
  if (continuing) lines.push_back(std::move(pending));
  return lines;
}

Result<json::Value> ParseProperties(std::string_view text) {
  json::Value flat = json::Value::object();
  for (const std::string& line : LogicalLines(text)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#' || l.front() == '!') continue;
    std::size_t end = 0;
    while (end < l.size() && l[end] != '=' && l[end] != ':' && l[end] != ' ' && l[end] != '\t') {
      end += l[end] == '\\' ? 2 : 1;
    }
    end = std::min(end, l.size());
    std::string_view rest = Trim(l.substr(end));
    // Whitespace alone can separate key and value. At most one '=' or ':' is removed, so "a ==b"
    // gives "=b".
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = Trim(rest.substr(1));
    // Unescaping waits until the line is split, or escaped separators would be taken for real
    // ones. It comes before the dots are split, so "a\.b" still nests as "a.b".
    flat[Unescape(l.substr(0, end))] = Unescape(rest);
  }
  return TopLevel(flat);
}

std::string IniValue(std::string_view raw) {
  raw = Trim(raw);
  // The triple quote must be tried first, since such text also starts and ends with a single one,
  // which would strip just one layer. Quoted values return at once, so comment marks inside them
  // survive.
  for (std::string_view quote : {"\"\"\"", "\"", "`"}) {
    if (raw.size() >= 2 * quote.size() && raw.starts_with(quote) && raw.ends_with(quote)) {
      return std::string(raw.substr(quote.size(), raw.size() - 2 * quote.size()));
    }
  }
  // Each pass searches what the previous one left, so the text ends at the earliest marker. A
  // marker needs a space or tab before it: "a;b" is kept whole.
  for (std::string_view comment : {" ;", " #", "\t;", "\t#"}) {
    if (auto at = raw.find(comment); at != raw.npos) raw = Trim(raw.substr(0, at));
  }
  return std::string(raw);
}

Result<json::Value> ParseIni(std::string_view text) {
  json::Value flat = json::Value::object();
  std::string section;
  std::istringstream in{std::string(text)};
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      // This also rejects a lone "[", so the substr below has at least two characters to work
      // with.
      if (l.back() != ']') return Error(ParseError(number, "unclosed section header"));
      section = std::string(Trim(l.substr(1, l.size() - 2)));
      // Keys under a "default" section, in any case, are treated like those before the first
      // header and land at the top level.
      if (Lower(section) == "default") section.clear();
      continue;
    }
    std::size_t sep = l.find_first_of("=:");
    if (sep == l.npos) return Error(ParseError(number, "key-value delimiter not found"));
    std::string key(Trim(l.substr(0, sep)));
    // Port under [http] is stored as "http.Port", which TopLevel lowers and nests. A dotted
    // section name nests further in the same way.
    flat[section.empty() ? key : section + "." + key] = IniValue(l.substr(sep + 1));
  }
  return TopLevel(flat);
}

void OverrideLeaves(json::Value& node, const std::string& path, const EnvLookup& env) {
  // Everything but an object is a leaf, lists and null included. Only keys present in the tree are
  // visited, so a variable cannot add a setting the file lacks.
  if (!node.is_object()) {
    std::string name = path;
    // "http.port" is looked up as "HTTP.PORT". The cast to unsigned char is needed because toupper
    // is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty variable counts as unset. Otherwise the leaf becomes text, whatever its former
    // type, and the decoder converts it: "8080" for a number, "a,b" for a list.
    if (auto value = env(name); value && !value->empty()) node = *value;
    return;
  }
  for (auto& [key, item] : node.items()) OverrideLeaves(item, path.empty() ? key : path + "." + key, env);
}

}  // namespace

// Shared by Normalize and the decoder's field lookup; the two must fold case alike or keys would
// stop matching. It works byte by byte.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<json::Value> ParseText(std::string_view text, std::string_view format) {
  // Format names are compared exactly, so "JSON" or ".json" falls through to the error at the end.
  if (format == "json") return ParseJson(text);
  if (format == "yaml" || format == "yml") return ParseYaml(text);
  if (format == "toml") return ParseToml(text);
  if (format == "properties" || format == "props" || format == "prop") return ParseProperties(text);
  if (format == "env" || format == "dotenv") return ParseEnv(text);
  if (format == "ini") return ParseIni(text);
  return Error(fmt::format("Unsupported Config Type {}", text::Quote(format)));
}

EnvLookup ProcessEnv() { return ProcessLookup(); }

// Expects a tree as ParseText returns it, with lower-case nested keys, and has to run before
// DecodeTree for the new values to reach the record.
void ApplyEnvOverrides(json::Value& tree, const EnvLookup& env) {
  if (tree.is_object()) OverrideLeaves(tree, "", env);
}

}  // namespace sms::config::internal
