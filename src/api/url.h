// URL rules of the platform API client: scheme, host (configured or the
// service's default endpoint), a percent-encoded path and form-encoded
// parameters sorted by name.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/config/sections.h"

namespace sms::api {

// The configuration's "API" section.
using Settings = config::API;

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes a path: letters, digits and - _ . ~ $ & + , / : ; = @ stay,
// every other byte becomes "%XX" (upper-case hex).
std::string EscapePath(std::string_view path);

// One identifier as one path segment: escaped like a path, and "/" as well.
// "." and ".." are refused, since they would address another endpoint, and so
// is either one followed by ";" ("..;x"), which servers read as a dot segment
// with a path parameter.
Result<std::string> EscapeSegment(std::string_view identifier);

// Form encoding: sorted by name, name=value joined by "&"; a space is "+",
// every byte but letters, digits and - _ . ~ is "%XX".
std::string FormEncode(Params params);

// The default endpoint of a service ("core" -> "core:9000").
std::string DefaultEndpoint(std::string_view service);

// The settings after defaulting: "http" for an empty scheme, 60 s for 0.
Settings WithDefaults(Settings settings);

// scheme://host/path[?params] for a path format whose "%s" are replaced, in
// order, by the escaped identifiers. The host is `Host`, or the default
// endpoint of the format's first segment when `Host` is empty.
Result<std::string> BuildURL(const Settings& settings, std::string_view format,
                             std::span<const std::string> identifiers, Params params = {});

}  // namespace sms::api
