// Client settings from the "Zeebe" section and the engine client's
// environment variables, and the service's constructor NewZeebe.
#include <fmt/format.h>

#include <string>

#include "src/config/environment.h"
#include "src/logger/logger.h"
#include "src/zeebe/zeebe.h"

namespace sms::zeebe {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPort = "26500";

// A text variable of the loaded environment record; empty when unset.
std::string EnvText(const char* name) {
  // A lookup that fails also reads as empty, so callers cannot tell it from an unset variable.
  Result<std::string> value = config::Env().Text(name);
  return value ? *value : "";
}

std::string GatewayAddressFromEnv() {
  std::string host = EnvText("ZEEBE_HOST");
  std::string port = EnvText("ZEEBE_PORT");
  // Either of host and port is enough to set ZEEBE_ADDRESS aside: ZEEBE_HOST=zb with
  // ZEEBE_ADDRESS=other:1 gives zb:26500. The missing half comes from the defaults above.
  if (!host.empty() || !port.empty()) {
    return fmt::format("{}:{}", host.empty() ? kDefaultHost : host, port.empty() ? kDefaultPort : port);
  }
  return EnvText("ZEEBE_ADDRESS");
}

// The gateway address without its port (an IPv6 literal keeps its brackets off).
std::string HostOf(const std::string& address) {
  // The last colon is the one before the port: [::1]:26500 is cut to [::1] and then stripped to
  // ::1.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<OAuthSettings> OAuthFromEnv(const std::string& gateway_address) {
  std::string id = EnvText("ZEEBE_CLIENT_ID");
  std::string secret = EnvText("ZEEBE_CLIENT_SECRET");
  // One credential without the other counts as no OAuth at all, not as an error.
  if (id.empty() || secret.empty()) return std::nullopt;
  OAuthSettings oauth;
  oauth.clientId = id;
  oauth.clientSecret = secret;
  // No fallback is applied here: the login address the tests expect when the variable is unset
  // comes from the environment record.
  oauth.authorizationServerUrl = EnvText("ZEEBE_AUTHORIZATION_SERVER_URL");
  oauth.audience = EnvText("ZEEBE_TOKEN_AUDIENCE");
  if (oauth.audience.empty()) oauth.audience = HostOf(gateway_address);
  oauth.scope = EnvText("ZEEBE_TOKEN_SCOPE");
  return oauth;
}

}  // namespace

Result<ClientSettings> SettingsFromEnvironment(const config::Zeebe& section) {
  ClientSettings settings;
  // An empty section address leaves the default that ClientSettings already carries.
  if (!section.GatewayAddress.empty()) settings.gatewayAddress = section.GatewayAddress;
  settings.usePlaintextConnection = section.UsePlaintextConnection;
  if (auto insecure = EnvText("ZEEBE_INSECURE_CONNECTION"); !insecure.empty()) {
    // Once set, the variable overrides the section in both directions, and only the exact text
    // "true" gives plaintext: "TRUE" or "1" selects TLS even where the section asks for plaintext.
    settings.usePlaintextConnection = insecure == "true";
  }
  settings.caCertificatePath = EnvText("ZEEBE_CA_CERTIFICATE_PATH");
  if (auto address = GatewayAddressFromEnv(); !address.empty()) settings.gatewayAddress = address;
  const config::Environment& env = config::Env();
  Result<std::int64_t> keep_alive = env.Count("ZEEBE_KEEP_ALIVE");
  if (!keep_alive) return keep_alive.error();
  settings.keepAlive = std::chrono::milliseconds(*keep_alive);
  Result<std::int64_t> bound = env.Count("SMS_ZEEBE_MAX_RECEIVE_BYTES");
  if (!bound) return bound.error();
  // The cast loses nothing, since Count refuses values above 2147483647.
  settings.maxReceiveBytes = static_cast<int>(*bound);
  // Has to follow the last change to gatewayAddress, because the audience falls back to that
  // address's host.
  settings.oauth = OAuthFromEnv(settings.gatewayAddress);
  return settings;
}

Opened NewZeebe(const config::Zeebe& section) {
  // Both steps run inside one lambda so that a settings error and a client error get the same
  // prefix below.
  Result<std::shared_ptr<Client>> client = [&]() -> Result<std::shared_ptr<Client>> {
    Result<ClientSettings> settings = SettingsFromEnvironment(section);
    if (!settings) return settings.error();
    return NewClient(*settings);
  }();
  if (!client) return {nullptr, nullptr, client.error().Wrap("创建流程引擎客户端错误: ")};
  std::shared_ptr<Client> opened = *client;
  // The captured pointer keeps the client alive as long as the cleanup exists. A failed close is
  // only logged, as cleanup returns nothing.
  auto cleanup = [opened] {
    if (Status closed = opened->Close(); !closed) logger::Errorf("zb close error: {}", closed.message());
  };
  return {opened, cleanup, OkStatus()};
}

}  // namespace sms::zeebe
