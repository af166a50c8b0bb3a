// Client settings from the "Zeebe" section and the engine client's
// environment variables, and the service's constructor NewZeebe.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "src/base/text.h"
#include "src/logger/logger.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPort = "26500";

// An environment variable's value; empty when unset.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An unsigned decimal number of at most 64 bits: digits only, no sign or space.
Result<std::uint64_t> ParseUint(const std::string& text) {
  if (text.empty()) return Error(fmt::format("{} is not a whole number", text::Quote(text)));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error(fmt::format("{} is not a whole number", text::Quote(text)));
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Error(fmt::format("{} is too large", text::Quote(text)));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string GatewayAddressFromEnv() {
  std::string host = Env("ZEEBE_HOST");
  std::string port = Env("ZEEBE_PORT");
  if (!host.empty() || !port.empty()) {
    return fmt::format("{}:{}", host.empty() ? kDefaultHost : host, port.empty() ? kDefaultPort : port);
  }
  return Env("ZEEBE_ADDRESS");
}

// The gateway address without its port (an IPv6 literal keeps its brackets off).
std::string HostOf(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<OAuthSettings> OAuthFromEnv(const std::string& gateway_address) {
  std::string id = Env("ZEEBE_CLIENT_ID");
  std::string secret = Env("ZEEBE_CLIENT_SECRET");
  if (id.empty() || secret.empty()) return std::nullopt;
  OAuthSettings oauth;
  oauth.clientId = id;
  oauth.clientSecret = secret;
  if (auto url = Env("ZEEBE_AUTHORIZATION_SERVER_URL"); !url.empty()) oauth.authorizationServerUrl = url;
  oauth.audience = Env("ZEEBE_TOKEN_AUDIENCE");
  if (oauth.audience.empty()) oauth.audience = HostOf(gateway_address);
  oauth.scope = Env("ZEEBE_TOKEN_SCOPE");
  return oauth;
}

}  // namespace

Result<ClientSettings> SettingsFromEnvironment(const config::Zeebe& section) {
  ClientSettings settings;
  if (!section.GatewayAddress.empty()) settings.gatewayAddress = section.GatewayAddress;
  settings.usePlaintextConnection = section.UsePlaintextConnection;
  if (auto insecure = Env("ZEEBE_INSECURE_CONNECTION"); !insecure.empty()) {
    settings.usePlaintextConnection = insecure == "true";
  }
  settings.caCertificatePath = Env("ZEEBE_CA_CERTIFICATE_PATH");
  if (auto address = GatewayAddressFromEnv(); !address.empty()) settings.gatewayAddress = address;
  if (auto keep_alive = Env("ZEEBE_KEEP_ALIVE"); !keep_alive.empty()) {
    Result<std::uint64_t> ms = ParseUint(keep_alive);
    if (!ms) {
      return Error("keep alive must be expressed as positive number of milliseconds: " + ms.error().message(),
                   ErrorKind::kInvalid);
    }
    auto capped = std::min<std::uint64_t>(*ms, std::numeric_limits<std::int64_t>::max());
    settings.keepAlive = std::chrono::milliseconds(static_cast<std::int64_t>(capped));
  }
  if (auto bound = Env("SMS_ZEEBE_MAX_RECEIVE_BYTES"); !bound.empty()) {
    Result<std::uint64_t> bytes = ParseUint(bound);
    constexpr std::uint64_t kLowest = 4u << 20;
    if (!bytes || *bytes < kLowest || *bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return Error(fmt::format("SMS_ZEEBE_MAX_RECEIVE_BYTES {} is not a number of bytes from {} to {}",
                               text::Quote(bound), kLowest, std::numeric_limits<int>::max()),
                   ErrorKind::kInvalid);
    }
    settings.maxReceiveBytes = static_cast<int>(*bytes);
  }
  settings.oauth = OAuthFromEnv(settings.gatewayAddress);
  return settings;
}

Opened NewZeebe(const config::Zeebe& section) {
  Result<std::shared_ptr<Client>> client = [&]() -> Result<std::shared_ptr<Client>> {
    Result<ClientSettings> settings = SettingsFromEnvironment(section);
    if (!settings) return settings.error();
    return NewClient(*settings);
  }();
  if (!client) return {nullptr, nullptr, client.error().Wrap("创建流程引擎客户端错误: ")};
  std::shared_ptr<Client> opened = *client;
  auto cleanup = [opened] {
    if (Status closed = opened->Close(); !closed) logger::Errorf("zb close error: {}", closed.message());
  };
  return {opened, cleanup, OkStatus()};
}

}  // namespace sms::zeebe
