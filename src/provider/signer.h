// Request signing for the SMS provider's RPC API (signature version 1.0,
// HMAC-SHA1).
//
// Parameters are percent-encoded (unreserved bytes A-Z a-z 0-9 - _ . ~ kept,
// every other byte %XY in upper-case hex), sorted by name in byte order and
// joined into the canonical query; the string to sign is
// METHOD&%2F&enc(canonical query), and the signature is
// Base64(HMAC-SHA1(secret + "&", string to sign)).
//
// Thread safety: stateless functions, safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sms::provider {

// Parameters by name; std::map keeps them in byte order of their names.
using Params = std::map<std::string, std::string>;

std::string PercentEncode(std::string_view text);

// enc(name)=enc(value) pairs joined by "&", in name order. Also the form body.
std::string CanonicalQuery(const Params& params);

// METHOD&%2F&enc(canonical query of every parameter except "Signature").
std::string StringToSign(std::string_view method, const Params& params);

// Base64(HMAC-SHA1(secret + "&", StringToSign(method, params))).
std::string SignV1(std::string_view method, const Params& params, std::string_view secret);

}  // namespace sms::provider
