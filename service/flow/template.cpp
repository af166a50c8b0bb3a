/*
 * Resolves ${path} placeholders in strings and JSON values and runs the resulting text as
 * JavaScript. ConvertVariable walks a value and hands each string to TemplateVariableFlowBytes,
 * which collects the placeholders with Reg. A path is looked up in the variable document first and
 * through FindExtra second. A string that is exactly one placeholder yields the typed value; other
 * text is substituted and evaluated, and is returned as it stands when evaluation fails.
 */
#include "service/flow/template.h"

#include "service/flow/document.h"
#include "service/flow/extra.h"
#include "service/flow/js/js.h"
#include "service/logger/logger.h"

namespace sms::flow {
namespace {

// Go's strings.ReplaceAll: occurrences found left to right, without overlap.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty, or `start` would never advance. Replacing "aa" by "b" in "aaa" gives
  // "ba": the search resumes after the match, and inserted text is not searched again.
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The path of one of several placeholders: every "${" and "}" removed, as
// the expression (\${|}) replaced by nothing would.
std::string StripDelimiters(std::string_view match) {
  // A "$" without a following "{" is kept, so "${#$u.id}" gives "#$u.id".
  std::string path;
  for (std::size_t i = 0; i < match.size();) {
    if (match.substr(i, 2) == "${") {
      i += 2;
    } else if (match[i] == '}') {
      ++i;
    } else {
      path += match[i++];
    }
  }
  return path;
}

Result<Found> LookupSingle(const Context& ctx, api::Client& client, const std::string& path,
                           std::string_view document) {
  // Only a path containing "#$" may go on to the database; any other miss is reported as a missing
  // value without a query.
  if (auto found = Lookup(document, path)) return *found;
  if (path.find("#$") == std::string::npos) return Error("变量值不存在");
  auto extra = FindExtra(ctx, client, path, document);
  if (!extra.ok()) return Error("查询数据库数据错误: " + extra.error().message());
  return *extra;
}

Result<std::string> SubstituteSeveral(const Context& ctx, api::Client& client, std::string text,
                                      const std::vector<std::string_view>& matches,
                                      std::string_view document) {
  for (std::string_view match : matches) {
    const std::string placeholder(match);  // `match` points into the original text
    const std::string path = StripDelimiters(placeholder);
    auto found = Lookup(document, path);
    if (!found) {
      auto extra = FindExtra(ctx, client, path, document);
      if (!extra.ok()) return extra.error();
      found = *extra;
    }
    // Replaces every occurrence, so a placeholder that appears twice is gone after its first turn
    // and the second turn changes nothing.
    text = ReplaceAll(text, placeholder, TextForm(found));
  }
  return text;
}

json::Value Evaluate(const Context& ctx, const std::string& script, logger::Level error_level) {
  auto value = js::Default().Evaluate(script);
  if (value.ok()) return std::move(*value);
  logger::WithContext(ctx).Logf(error_level, "执行js错误: {}", value.error().message());
  // Text that is not a script is a normal input: "hello world" fails to parse as JavaScript and
  // comes back as that string.
  return script;
}

}  // namespace

const PlaceholderPattern Reg;

// Finds what the expression \$\{.+?\} would, left to right and without overlap. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> PlaceholderPattern::FindAll(std::string_view text) const {
  std::vector<std::string_view> matches;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    // At least one character (not a line break) between the delimiters, then the first "}".
    std::size_t close = std::string_view::npos;
    // The first character is accepted even when it is "}", so "${}" alone is no match while
    // "${}x}" matches as a whole.
    if (start + 2 < text.size() && text[start + 2] != '\n') {
      for (std::size_t k = start + 3; k < text.size() && text[k] != '\n'; ++k) {
        if (text[k] == '}') {
          close = k;
          break;
        }
      }
    }
    if (close == std::string_view::npos) {
      // Steps past the "$" only, so a later "${" is still found: in "${", line break, "${a}" the
      // second one matches.
      i = start + 1;
      continue;
    }
    matches.push_back(text.substr(start, close + 1 - start));
    i = close + 1;
  }
  return matches;
}

std::string TrimSymbol(std::string_view match) {
  // Strips any run of "$" and "{" characters, not just one "${", so "${${a}" gives "a". In "${}}"
  // the end falls just before `begin`, the length is 0 and the path is empty.
  std::size_t begin = match.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  std::size_t end = match.find_last_not_of('}');
  return std::string(match.substr(begin, end + 1 - begin));
}

Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& client, std::string_view text,
                                              std::string_view document) {
  const std::vector<std::string_view> matches = Reg.FindAll(text);
  std::string script;
  if (matches.size() == 1) {
    auto found = LookupSingle(ctx, client, TrimSymbol(matches[0]), document);
    if (!found.ok()) return found.error();
    // No script runs here, so a variable holding the number 42 stays a number.
    if (text == matches[0]) return TypedValue(*found);
    script = ReplaceAll(text, matches[0], TextForm(*found));
    return Evaluate(ctx, script, logger::Level::kWarning);
  }
  // Text without placeholders comes this way too: it passes through unchanged and is evaluated, so
  // "1+1" gives 2.
  auto substituted = SubstituteSeveral(ctx, client, std::string(text), matches, document);
  if (!substituted.ok()) return substituted.error();
  return Evaluate(ctx, *substituted, logger::Level::kDebug);
}

Result<json::Value> ConvertVariable(const Context& ctx, api::Client& client, std::string_view document,
                                    json::Value value) {
  if (value.is_string()) {
    auto converted = TemplateVariableFlowBytes(ctx, client, value.get_ref<const std::string&>(), document);
    if (!converted.ok()) return converted.error().Wrap("替换变量数据错误: ");
    return std::move(*converted);
  }
  if (value.is_object() || value.is_array()) {
    // Goes through list elements and object values; keys are not substituted. The first error
    // abandons the whole value, and it already carries its prefix from the string case, so it is
    // not wrapped again.
    for (auto& item : value) {
      auto converted = ConvertVariable(ctx, client, document, std::move(item));
      if (!converted.ok()) return converted.error();
      item = std::move(*converted);
    }
  }
  return value;
}

}  // namespace sms::flow
