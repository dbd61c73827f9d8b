#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo {

// The Hysteria account on one server, as the provisioning call confirmed it.
struct HysteriaUserConfig {
    QString username;
    QString password;
    QString serverAddress;
    int serverPort = 443;
    std::optional<QString> message;
    std::optional<bool> success;

    // Reads "username", "password", "server_address" (else "serverAddress"), "server_port" (else
    // "serverPort"), "message" and "success"; absent or null members keep their defaults. A member of
    // the wrong JSON type throws AppError.
    static HysteriaUserConfig fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    // Text form without the password.
    QString toString() const;
};

} // namespace zelvo
