/*
 * Converts the Hysteria account record to and from JSON with the provisioning readers. fromJson
 * accepts snake_case or camelCase keys. toJson writes snake_case only and leaves out optional
 * members that are not set, so camelCase input comes back out in snake_case.
 */
#include "backend/services/hysteria/hysteria_user_config.h"

#include "backend/services/provisioning_support.h"

namespace zelvo {

using namespace provisioning;

namespace {
constexpr const char* kRecord = "HysteriaUserConfig";
}

HysteriaUserConfig HysteriaUserConfig::fromJson(const Json& json) {
    requireObject(json, kRecord);
    HysteriaUserConfig record;
    record.username = readText(json, "username", kRecord).value_or(QString());
    record.password = readText(json, "password", kRecord).value_or(QString());
    std::optional<QString> address = readText(json, "server_address", kRecord);
    if (!address) {
        // The snake_case key wins; the camelCase key is read only when the snake_case one is
        // absent or null.
        address = readText(json, "serverAddress", kRecord);
    }
    record.serverAddress = address.value_or(QString());
    std::optional<int> port = readInt(json, "server_port", kRecord);
    if (!port) {
        port = readInt(json, "serverPort", kRecord);
    }
    // Falls back to 443, the same value as the struct's own default.
    record.serverPort = port.value_or(443);
    record.message = readText(json, "message", kRecord);
    record.success = readBool(json, "success", kRecord);
    return record;
}

Json HysteriaUserConfig::toJson() const {
    Json json{
        {"username", utf8(username)},
        {"password", utf8(password)},
        {"server_address", utf8(serverAddress)},
        {"server_port", serverPort},
    };
    // Optional members are written only when set, so an absent "message" or "success" stays absent
    // after a round trip.
    if (message) {
        json["message"] = utf8(*message);
    }
    if (success) {
        json["success"] = *success;
    }
    return json;
}

QString HysteriaUserConfig::toString() const {
    // The password, message and success are left out of the text.
    return QStringLiteral("HysteriaUserConfig(username: ") + username + QStringLiteral(", serverAddress: ") +
           serverAddress + QStringLiteral(", serverPort: ") + QString::number(serverPort) + QLatin1Char(')');
}

} // namespace zelvo
