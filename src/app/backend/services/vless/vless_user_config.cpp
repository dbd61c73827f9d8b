/*
 * Converts a VLESS account between the provisioning answer's JSON and VlessUserConfig. fromJson
 * reads each member through the strict shared readers under the record name "VlessUserConfig". The
 * exception is "port", which portText accepts in any JSON type. toJson writes every text member
 * back as a string, and portNumber later turns the port text into the integer the tunnel needs.
 */
#include "backend/services/vless/vless_user_config.h"

#include "backend/services/provisioning_support.h"

namespace zelvo {

using namespace provisioning;

namespace {

constexpr const char* kRecord = "VlessUserConfig";

// The port member as text: a string as it is, a number in its JSON form (8443, 8443.5), anything
// else in its JSON text.
std::optional<QString> portText(const Json& json) {
    const auto it = json.find("port");
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return QString::fromStdString(it->get<std::string>());
    }
    return QString::fromStdString(it->dump());
}

} // namespace

VlessUserConfig VlessUserConfig::fromJson(const Json& json) {
    requireObject(json, kRecord);
    VlessUserConfig record;
    std::optional<QString> name = readText(json, "username", kRecord);
    // "name" is read only when "username" is absent or null; an empty "username" string still
    // wins.
    if (!name) {
        name = readText(json, "name", kRecord);
    }
    record.username = name.value_or(QString());
    // A numeric 8443 is stored as the text "8443", so toJson writes it back as a string.
    record.port = portText(json).value_or(QStringLiteral("443"));
    record.publicKey = readText(json, "public_key", kRecord).value_or(QString());
    record.serverIp = readText(json, "server_ip", kRecord).value_or(QString());
    record.shortId = readText(json, "short_id", kRecord).value_or(QString());
    record.sni = readText(json, "sni", kRecord).value_or(QString());
    record.uuid = readText(json, "uuid", kRecord).value_or(QString());
    record.vlessUrl = readText(json, "vless_url", kRecord).value_or(QString());
    record.message = readText(json, "message", kRecord);
    record.success = readBool(json, "success", kRecord);
    return record;
}

Json VlessUserConfig::toJson() const {
    Json json{
        {"username", utf8(username)},  {"port", utf8(port)},          {"public_key", utf8(publicKey)},
        {"server_ip", utf8(serverIp)}, {"short_id", utf8(shortId)},   {"sni", utf8(sni)},
        {"uuid", utf8(uuid)},          {"vless_url", utf8(vlessUrl)},
    };
    // Optional members are written only when present, so a record read without them serialises
    // without them.
    if (message) {
        json["message"] = utf8(*message);
    }
    if (success) {
        json["success"] = *success;
    }
    return json;
}

int VlessUserConfig::portNumber() const {
    bool ok = false;
    const int value = port.trimmed().toInt(&ok, 10);
    // Spaces around the number are ignored: " 8443 " gives 8443, while "" or "abc" gives 443.
    return ok ? value : 443;
}

QString VlessUserConfig::toString() const {
    return QStringLiteral("VlessUserConfig(username: ") + username + QStringLiteral(", serverIp: ") + serverIp +
           QStringLiteral(", port: ") + port + QLatin1Char(')');
}

} // namespace zelvo
