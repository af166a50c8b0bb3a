#include "src/flow/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "src/base/text.h"
#include "src/flow/document.h"
#include "src/flow/extra.h"
#include "src/logger/logger.h"
#include "src/script/script.h"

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

// `text` with every `from` replaced by `to`, refused when the result would
// be longer than kMaxRenderedBytes (measured before anything is built).
Result<std::string> ReplaceAllBounded(std::string_view text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size())) {
    ++count;
  }
  const std::size_t kept = text.size() - count * from.size();
  if (count > 0 && to.size() > (kMaxRenderedBytes - std::min(kept, kMaxRenderedBytes)) / count) {
    return Error(fmt::format("the rendered text would be longer than {} bytes", kMaxRenderedBytes),
                 ErrorKind::kInvalid);
  }
  if (kept > kMaxRenderedBytes) {
    return Error(fmt::format("the rendered text would be longer than {} bytes", kMaxRenderedBytes),
                 ErrorKind::kInvalid);
  }
  return text::ReplaceAll(text, from, to);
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
    auto replaced = ReplaceAllBounded(text, placeholder, TextForm(found));
    if (!replaced.ok()) return replaced.error();
    text = std::move(*replaced);
  }
  return text;
}

Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kTimeout); }

// Less than a millisecond left counts as none: no script can run in it.
bool DeadlinePassed(const Context& ctx) {
  auto left = ctx.Remaining();
  return left && *left < std::chrono::milliseconds(1);
}

// What is left of the job's budget for one script; the deadline error once
// nothing is.
Result<std::chrono::milliseconds> ScriptBudget(const Context& ctx, const script::Runtime& scripts) {
  auto left = ctx.Remaining();
  if (!left) return scripts.options().timeout;
  if (DeadlinePassed(ctx)) return DeadlineError();
  return std::chrono::duration_cast<std::chrono::milliseconds>(*left);
}

// A script error leaves the string as it is; an evaluator that cannot run
// or stays busy, or a budget that ran out, fails the string.
Result<json::Value> Evaluate(const Context& ctx, script::Runtime& scripts, const std::string& script,
                             logger::Level error_level) {
  auto budget = ScriptBudget(ctx, scripts);
  if (!budget.ok()) return budget.error();
  auto value = scripts.Evaluate(script, *budget);
  if (value.ok()) return std::move(*value);
  if (value.error().Is(ErrorKind::kIO) || value.error().Is(ErrorKind::kUnavailable)) return value.error();
  logger::WithContext(ctx).Logf(error_level, "执行js错误: {}", value.error().message());
  return json::Value(script);
}

// The strings inside `root` in the order a depth-first walk meets them
// (keys in order, list elements in order), found with a stack of its own.
std::vector<json::Value*> StringsOf(json::Value& root) {
  std::vector<json::Value*> strings;
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      strings.push_back(v);
    } else if (v->is_structured()) {
      const std::size_t first = pending.size();
      for (auto& item : *v) pending.push_back(&item);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  return strings;
}

// A placeholder that could not be filled: the platform's failure, or the
// job's data (a missing variable, a reference without its fields, a text
// grown past the bound).
Error LookupFailed(Error error) { return AttributedTo(std::move(error), Origin::kPlatform); }

// An evaluation that failed the string (an evaluator that cannot run, the
// budget spent on scripts) is the script's failure.
Result<json::Value> Evaluated(Result<json::Value> value) {
  if (!value.ok()) return value.error().From(Origin::kScript);
  return value;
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

Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, const Templating& templating,
                                              std::string_view text, std::string_view document) {
  api::Client& client = templating.api;
  const std::vector<std::string_view> matches = Reg.FindAll(text);
  std::string script;
  if (matches.size() == 1) {
    auto found = LookupSingle(ctx, client, TrimSymbol(matches[0]), document);
    if (!found.ok()) return LookupFailed(found.error());
    if (text == matches[0]) return TypedValue(*found);
    auto replaced = ReplaceAllBounded(text, matches[0], TextForm(*found));
    if (!replaced.ok()) return LookupFailed(replaced.error());
    script = std::move(*replaced);
    return Evaluated(Evaluate(ctx, templating.scripts, script, logger::Level::kWarning));
  }
  auto substituted = SubstituteSeveral(ctx, client, std::string(text), matches, document);
  if (!substituted.ok()) return LookupFailed(substituted.error());
  return Evaluated(Evaluate(ctx, templating.scripts, *substituted, logger::Level::kDebug));
}

Result<json::Value> ConvertVariable(const Context& ctx, const Templating& templating,
                                    std::string_view document, json::Value value) {
  // Each string is replaced where it stands; the walk's list of places stays
  // valid because only leaves change.
  for (json::Value* item : StringsOf(value)) {
    if (DeadlinePassed(ctx)) return DeadlineError();
    auto converted =
        TemplateVariableFlowBytes(ctx, templating, item->get_ref<const std::string&>(), document);
    if (!converted.ok()) {
      if (DeadlinePassed(ctx)) return DeadlineError();
      return converted.error().Wrap("替换变量数据错误: ");
    }
    *item = std::move(*converted);
  }
  if (DeadlinePassed(ctx)) return DeadlineError();
  return value;
}

}  // namespace sms::flow
