#include "src/provider/signer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <optional>

namespace sms::provider {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// An HMAC-SHA1 context without a key, made once per thread: looking the
// algorithm and the digest up by name is most of a one-shot HMAC's cost.
// Null when it cannot be made.
EVP_MAC_CTX* HmacSha1Template() {
  thread_local const MacContext context = []() -> MacContext {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    MacContext ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  }();
  return context.get();
}

// HMAC-SHA1 of `message` under `key` into `out` (EVP_MAX_MD_SIZE bytes);
// returns the digest's length, 0 when OpenSSL cannot compute it (as a
// one-shot HMAC would fail too: it needs the same algorithm). Each signing
// keys a copy of the template, and freeing the copy wipes its key state.
std::size_t HmacSha1(std::string_view key, std::string_view message, unsigned char* out) {
  EVP_MAC_CTX* tmpl = HmacSha1Template();
  const MacContext ctx(tmpl != nullptr ? EVP_MAC_CTX_dup(tmpl) : nullptr);
  std::size_t written = 0;
  const bool signed_ok =
      ctx &&
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
          1 &&
      EVP_MAC_final(ctx.get(), out, &written, EVP_MAX_MD_SIZE) == 1;
  return signed_ok ? written : 0;
}

void AppendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      const char escaped[] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The canonical query of every parameter but the one named `left_out`, if
// any, written into one string grown once.
std::string CanonicalQueryWithout(const Params& params, std::optional<std::string_view> left_out) {
  std::size_t most = 0;
  for (const auto& [name, value] : params) most += (name.size() + value.size()) * 3 + 2;
  std::string out;
  out.reserve(most);
  for (const auto& [name, value] : params) {
    if (left_out && name == *left_out) continue;
    if (!out.empty()) out.push_back('&');
    AppendPercentEncoded(out, name);
    out.push_back('=');
    AppendPercentEncoded(out, value);
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  AppendPercentEncoded(out, text);
  return out;
}

std::string CanonicalQuery(const Params& params) { return CanonicalQueryWithout(params, std::nullopt); }

std::string StringToSign(std::string_view method, const Params& params) {
  return std::string(method) + "&" + PercentEncode("/") + "&" +
         PercentEncode(CanonicalQueryWithout(params, "Signature"));
}

std::string SignV1(std::string_view method, const Params& params, std::string_view secret) {
  std::string key = std::string(secret) + "&";
  const std::string message = StringToSign(method, params);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t digest_size = HmacSha1(key, message, digest.data());
  OPENSSL_cleanse(key.data(), key.size());  // the secret lives no longer than the signing
  return Base64(digest.data(), digest_size);
}

}  // namespace sms::provider
