#include "src/flow/template.h"

#include "src/base/text.h"

#include "src/flow/document.h"
#include "src/flow/extra.h"
#include "src/script/script.h"
#include "src/logger/logger.h"

namespace sms::flow {
namespace {


// The path of one of several placeholders: every "${" and "}" removed, as
// the expression (\${|}) replaced by nothing would.
std::string StripDelimiters(std::string_view match) {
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
  if (auto found = Lookup(document, path)) return *found;
  if (path.find("#$") == std::string::npos) return Error("变量值不存在");
  auto extra = FindExtra(ctx, client, path, document);
  if (!extra.ok()) return extra.error().Wrap("查询数据库数据错误: ");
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
    text = text::ReplaceAll(text, placeholder, TextForm(found));
  }
  return text;
}

json::Value Evaluate(const Context& ctx, script::Runtime& scripts, const std::string& script,
                     logger::Level error_level) {
  auto value = scripts.Evaluate(script);
  if (value.ok()) return std::move(*value);
  logger::WithContext(ctx).Logf(error_level, "执行js错误: {}", value.error().message());
  return script;
}

}  // namespace

const PlaceholderPattern Reg;

std::vector<std::string_view> PlaceholderPattern::FindAll(std::string_view text) const {
  std::vector<std::string_view> matches;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    // At least one character (not a line break) between the delimiters, then the first "}".
    std::size_t close = std::string_view::npos;
    if (start + 2 < text.size() && text[start + 2] != '\n') {
      for (std::size_t k = start + 3; k < text.size() && text[k] != '\n'; ++k) {
        if (text[k] == '}') {
          close = k;
          break;
        }
      }
    }
    if (close == std::string_view::npos) {
      i = start + 1;
      continue;
    }
    matches.push_back(text.substr(start, close + 1 - start));
    i = close + 1;
  }
  return matches;
}

std::string TrimSymbol(std::string_view match) {
  std::size_t begin = match.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  std::size_t end = match.find_last_not_of('}');
  return std::string(match.substr(begin, end + 1 - begin));
}

Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, const Templating& templating, std::string_view text,
                                              std::string_view document) {
  api::Client& client = templating.api;
  const std::vector<std::string_view> matches = Reg.FindAll(text);
  std::string script;
  if (matches.size() == 1) {
    auto found = LookupSingle(ctx, client, TrimSymbol(matches[0]), document);
    if (!found.ok()) return found.error();
    if (text == matches[0]) return TypedValue(*found);
    script = text::ReplaceAll(text, matches[0], TextForm(*found));
    return Evaluate(ctx, templating.scripts, script, logger::Level::kWarning);
  }
  auto substituted = SubstituteSeveral(ctx, client, std::string(text), matches, document);
  if (!substituted.ok()) return substituted.error();
  return Evaluate(ctx, templating.scripts, *substituted, logger::Level::kDebug);
}

Result<json::Value> ConvertVariable(const Context& ctx, const Templating& templating, std::string_view document,
                                    json::Value value) {
  if (value.is_string()) {
    auto converted = TemplateVariableFlowBytes(ctx, templating, value.get_ref<const std::string&>(), document);
    if (!converted.ok()) return converted.error().Wrap("替换变量数据错误: ");
    return std::move(*converted);
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) {
      auto converted = ConvertVariable(ctx, templating, document, std::move(item));
      if (!converted.ok()) return converted.error();
      item = std::move(*converted);
    }
  }
  return value;
}

}  // namespace sms::flow
