// The engine client's environment variables and the service's own one, as
// SettingsFromEnvironment reads them; tests clear them so that each case starts from a known environment.
#pragma once

namespace sms::zeebe::internal {

inline constexpr const char* kEnvironmentVariables[] = {
    "ZEEBE_ADDRESS",
    "ZEEBE_HOST",
    "ZEEBE_PORT",
    "ZEEBE_INSECURE_CONNECTION",
    "ZEEBE_CA_CERTIFICATE_PATH",
    "ZEEBE_KEEP_ALIVE",
    "ZEEBE_CLIENT_ID",
    "ZEEBE_CLIENT_SECRET",
    "ZEEBE_AUTHORIZATION_SERVER_URL",
    "ZEEBE_TOKEN_AUDIENCE",
    "ZEEBE_TOKEN_SCOPE",
    "SMS_ZEEBE_MAX_RECEIVE_BYTES",
};

}  // namespace sms::zeebe::internal
