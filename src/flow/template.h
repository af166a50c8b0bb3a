// Placeholder substitution and script evaluation for node configurations.
//
// A placeholder is "${", one or more characters other than a line break (as
// few as possible), then "}". What stands between the delimiters is a path
// into the variable document (see document.h) or, when the variables lack
// it, a path the reference resolver understands (see extra.h). Every string
// of a configuration is then evaluated as a script in which `moment` and `_`
// exist (see src/script/script.h); a string that is not a valid script stays as it is.
//
// All functions are safe from any thread; the pattern is immutable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/api/client.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/flow/failure.h"
#include "src/script/script.h"

namespace sms::flow {

// The placeholder pattern "\${(.+?)}": matches found left to right without
// overlap; "${}" is no placeholder and none spans a line.
class PlaceholderPattern {
 public:
  // Every match, whole ("${a}"), in order of appearance.
  std::vector<std::string_view> FindAll(std::string_view text) const;
};
extern const PlaceholderPattern Reg;

// What substitution reaches beyond the job's own variables: the platform
// services that references are resolved through, and the script runtime that
// evaluates every string. Both are shared and safe for concurrent use.
// A failed lookup is attributed to the platform (or the job's data), a
// failed evaluation to the script.
struct Templating {
  api::Client& api;
  script::Runtime& scripts;
};

// The longest text that substitution builds from one string: a longer one
// is refused ("the rendered text would be longer than 1048576 bytes").
inline constexpr std::size_t kMaxRenderedBytes = std::size_t{1} << 20;

// Strips the delimiters of a lone placeholder: every leading "$" and "{" and
// every trailing "}" ("${{a}" gives "a").
std::string TrimSymbol(std::string_view match);

// Replaces the placeholders of `text` from `document` and evaluates the
// result as a script. A string that is exactly one placeholder yields the
// found value's typed value without a script. A script error is logged
// ("执行js错误: ...", warning with one placeholder, debug otherwise) and the
// substituted string is the value. Each script is bounded by the smaller of
// the script bound and what is left of `ctx`'s deadline. Errors: "变量值不存在",
// "查询数据库数据错误: ...", the reference resolver's own message with several
// placeholders, the size bound above, an evaluator that cannot run (kIO: the
// text is not taken for the value) or "context deadline exceeded" (kTimeout).
Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, const Templating& templating,
                                              std::string_view text, std::string_view document);

// Applies TemplateVariableFlowBytes to every string inside `value` (maps,
// lists, at any depth; keys are left alone) and returns the converted value.
// The walk keeps its own stack (no recursion). The first error stops it:
// "替换变量数据错误: <the string's error>", except that once `ctx`'s deadline
// has passed the error is "context deadline exceeded" (kTimeout) unwrapped.
Result<json::Value> ConvertVariable(const Context& ctx, const Templating& templating,
                                    std::string_view document, json::Value value);

}  // namespace sms::flow
