#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo {

// The VLESS (REALITY) account on one server, read from the provisioning answer's "data".
struct VlessUserConfig {
    QString username;
    QString port = QStringLiteral("443"); // as text, whatever JSON type the answer used
    QString publicKey;
    QString serverIp;
    QString shortId;
    QString sni;
    QString uuid; // the account's credential
    QString vlessUrl;
    std::optional<QString> message;
    std::optional<bool> success;

    // Reads "username" (else "name"), "port", "public_key", "server_ip", "short_id", "sni", "uuid",
    // "vless_url", "message" and "success"; absent or null members keep their defaults. A member of
    // the wrong JSON type (other than "port") throws AppError.
    static VlessUserConfig fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    // The port as a decimal integer; 443 when the text does not read as one.
    int portNumber() const;

    // Text form without the UUID.
    QString toString() const;
};

} // namespace zelvo
