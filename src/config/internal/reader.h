// The configuration reader's stages: parse a file's text into a generic tree,
// fold its keys, apply environment overrides, decode it into the record.
// Internal to the configuration package; exposed for its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/config/config.h"

namespace sms::config::internal {

// The file types the reader knows, in the order the search tries them.
inline constexpr std::array<std::string_view, 11> kKnownExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// `s` with ASCII letters folded to lower case, as keys are compared.
std::string Lower(std::string_view s);

// Parses `text` in `format` (one of kKnownExtensions, "hcl" aside) into a
// tree whose objects have lower-case keys; a dotted key ("redis.password")
// becomes nested objects. The error is the reader's own text.
Result<json::Value> ParseText(std::string_view text, std::string_view format);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// Replaces every leaf that the tree holds with the environment variable named
// by its dotted path in capitals (REDIS.PASSWORD), when that is set and not empty.
void ApplyEnvOverrides(json::Value& tree, const EnvLookup& env);

// Decodes the tree into `out` with loose conversions. The error lists every
// field that could not be converted.
Status DecodeTree(const json::Value& tree, Config& out);

}  // namespace sms::config::internal
