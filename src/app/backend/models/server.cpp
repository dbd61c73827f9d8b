/*
 * Decodes the backend's server catalogue into nested records and encodes them back.
 * ServersResponse::fromJson reads each Server, which reads its SubServers, each with an optional
 * VpsGroup and a list of fallback VpsServers. Every level first checks that it has an object and
 * then reads members with local strict readers that throw AppError on a type mismatch, so one bad
 * record fails the whole answer. readList calls Record::fromJson on each array element, and
 * listJson calls toJson the same way on output. toJson writes absent optional members as JSON
 * null, which the readers take back as absent.
 */
#include "backend/models/server.h"

#include "platform/app_error.h"

#include <limits>

namespace zelvo {

namespace {

// Strict readers: a missing key or JSON null gives the default; a present value of another JSON
// type fails the record (and with it the whole answer).

[[noreturn]] void typeError(const char* record, const char* key, const char* expected, const OrderedJson& value) {
    // Keeps messages short: a dump longer than 60 characters becomes its first 57 followed by
    // "...", 60 in all.
    std::string shown = value.dump();
    if (shown.size() > 60) {
        shown = shown.substr(0, 57) + "...";
    }
    throw AppError(
        QStringLiteral("TypeError: %1.%2 must be %3, got %4")
            .arg(QLatin1String(record), QLatin1String(key), QLatin1String(expected), QString::fromStdString(shown)));
}

const OrderedJson* member(const OrderedJson& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

void requireObject(const OrderedJson& json, const char* record) {
    if (!json.is_object()) {
        // "(record)" fills the key slot, so the message reads like "TypeError: Server.(record)
        // must be a JSON object, got [1]".
        typeError(record, "(record)", "a JSON object", json);
    }
}

std::optional<qint64> readOptionalInt(const OrderedJson& json, const char* record, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Negative parsed integers are stored signed and returned here. Non-negative ones are stored
    // unsigned and go through the range check below. A float such as 2.0 matches neither branch
    // and reaches typeError.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<qint64>();
    }
    if (value->is_number_unsigned() && value->get<quint64>() <= quint64(std::numeric_limits<qint64>::max())) {
        return qint64(value->get<quint64>());
    }
    typeError(record, key, "an integer", *value);
}

qint64 readInt(const OrderedJson& json, const char* record, const char* key, qint64 fallback = 0) {
    return readOptionalInt(json, record, key).value_or(fallback);
}

// Accepts integer and float JSON numbers alike; an integer is converted to double.
double readNumber(const OrderedJson& json, const char* record, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return 0;
    }
    if (!value->is_number()) {
        typeError(record, key, "a number", *value);
    }
    return value->get<double>();
}

std::optional<QString> readOptionalText(const OrderedJson& json, const char* record, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        typeError(record, key, "text", *value);
    }
    return QString::fromStdString(value->get<std::string>());
}

QString readText(const OrderedJson& json, const char* record, const char* key, const QString& fallback = {}) {
    return readOptionalText(json, record, key).value_or(fallback);
}

// An absent or null boolean reads as false.
bool readBool(const OrderedJson& json, const char* record, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_boolean()) {
        typeError(record, key, "a boolean", *value);
    }
    return value->get<bool>();
}

template <typename Record> QList<Record> readList(const OrderedJson& json, const char* record, const char* key) {
    QList<Record> list;
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return list;
    }
    if (!value->is_array()) {
        typeError(record, key, "a list", *value);
    }
    // If any element throws, the exception leaves this function and the partly built list is
    // discarded.
    list.reserve(qsizetype(value->size()));
    for (const OrderedJson& element : *value) {
        list.append(Record::fromJson(element)); // each element is checked to be an object
    }
    return list;
}

// The sub-server name is converted, not checked: any JSON value becomes its text, trimmed.
QString convertedText(const OrderedJson& json, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return {};
    }
    // A string is taken without the quotes dump would add. Other values use their JSON text: 42
    // gives "42", and " Fast " gives "Fast" after trimming.
    const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    return QString::fromStdString(text).trimmed();
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// An empty list is written as [], not null.
template <typename Record> OrderedJson listJson(const QList<Record>& list) {
    OrderedJson array = OrderedJson::array();
    for (const Record& record : list) {
        array.push_back(record.toJson());
    }
    return array;
}

} // namespace

Platforms Platforms::fromJson(const OrderedJson& json) {
    requireObject(json, "Platforms");
    Platforms p;
    p.android = readBool(json, "Platforms", "android");
    p.ios = readBool(json, "Platforms", "ios");
    p.macos = readBool(json, "Platforms", "macos");
    p.windows = readBool(json, "Platforms", "windows");
    return p;
}

OrderedJson Platforms::toJson() const {
    // A default OrderedJson is null and becomes an object on the first operator[], keeping keys in
    // the order assigned.
    OrderedJson json;
    json["android"] = android;
    json["ios"] = ios;
    json["macos"] = macos;
    json["windows"] = windows;
    return json;
}

VpsServer VpsServer::fromJson(const OrderedJson& json) {
    static constexpr const char* r = "VpsServer";
    requireObject(json, r);
    VpsServer s;
    s.id = readInt(json, r, "id");
    s.name = readText(json, r, "name");
    s.ipAddress = readText(json, r, "ip_address");
    s.domain = readText(json, r, "domain");
    s.port = readInt(json, r, "port");
    s.status = readBool(json, r, "status");
    s.protocol = readText(json, r, "protocol");
    s.protocolName = readText(json, r, "protocol_name");
    s.cpuUsage = readNumber(json, r, "cpu_usage");
    s.ramUsage = readNumber(json, r, "ram_usage");
    s.diskUsage = readNumber(json, r, "disk_usage");
    s.totalMbitPerS = readNumber(json, r, "total_mbit_per_s");
    s.healthScore = readInt(json, r, "health_score");
    s.bandwidth = readInt(json, r, "bandwidth");
    s.bandwidthLimitPerSecond = readInt(json, r, "bandwidth_limit_per_second");
    s.ramLimit = readInt(json, r, "ram_limit");
    s.cpuLimit = readInt(json, r, "cpu_limit");
    s.diskLimit = readInt(json, r, "disk_limit");
    s.role = readText(json, r, "role");
    // Kept optional so an absent value stays distinct from 0 or empty text; toJson writes it as
    // null.
    s.priority = readOptionalInt(json, r, "priority");
    s.createdAt = readOptionalText(json, r, "created_at");
    return s;
}

OrderedJson VpsServer::toJson() const {
    OrderedJson json;
    json["id"] = id;
    json["name"] = utf8(name);
    json["ip_address"] = utf8(ipAddress);
    json["domain"] = utf8(domain);
    json["port"] = port;
    json["status"] = status;
    json["protocol"] = utf8(protocol);
    json["protocol_name"] = utf8(protocolName);
    json["cpu_usage"] = cpuUsage;
    json["ram_usage"] = ramUsage;
    json["disk_usage"] = diskUsage;
    json["total_mbit_per_s"] = totalMbitPerS;
    json["health_score"] = healthScore;
    json["bandwidth"] = bandwidth;
    json["bandwidth_limit_per_second"] = bandwidthLimitPerSecond;
    json["ram_limit"] = ramLimit;
    json["cpu_limit"] = cpuLimit;
    json["disk_limit"] = diskLimit;
    json["role"] = utf8(role);
    json["priority"] = priority ? OrderedJson(*priority) : OrderedJson();
    json["created_at"] = createdAt ? OrderedJson(utf8(*createdAt)) : OrderedJson();
    return json;
}

VpsGroup VpsGroup::fromJson(const OrderedJson& json) {
    requireObject(json, "VpsGroup");
    VpsGroup g;
    g.id = readInt(json, "VpsGroup", "id");
    g.name = readText(json, "VpsGroup", "name");
    g.servers = readList<VpsServer>(json, "VpsGroup", "servers");
    return g;
}

OrderedJson VpsGroup::toJson() const {
    OrderedJson json;
    json["id"] = id;
    json["name"] = utf8(name);
    json["servers"] = listJson(servers);
    return json;
}

SubServer SubServer::fromJson(const OrderedJson& json) {
    static constexpr const char* r = "SubServer";
    requireObject(json, r);
    SubServer s;
    s.id = readInt(json, r, "id");
    s.serverId = readInt(json, r, "server_id");
    // Unlike the other members, the name is never type-checked and never throws.
    s.name = convertedText(json, "name");
    s.status = readBool(json, r, "status");
    // A missing "type" gives "free", the same value as the member's default.
    s.type = readText(json, r, "type", QStringLiteral("free"));
    s.protocol = readText(json, r, "protocol");
    s.protocolName = readText(json, r, "protocol_name");
    // A missing or null "vps_group" leaves vpsGroup empty. A non-object value throws through
    // VpsGroup's requireObject.
    if (const OrderedJson* group = member(json, "vps_group")) {
        s.vpsGroup = VpsGroup::fromJson(*group);
    }
    s.fallbackServers = readList<VpsServer>(json, r, "fallback_servers");
    return s;
}

OrderedJson SubServer::toJson() const {
    OrderedJson json;
    json["id"] = id;
    json["server_id"] = serverId;
    json["name"] = utf8(name);
    json["status"] = status;
    json["type"] = utf8(type);
    json["protocol"] = utf8(protocol);
    json["protocol_name"] = utf8(protocolName);
    // Written as null when absent, which SubServer::fromJson reads back as absent.
    json["vps_group"] = vpsGroup ? vpsGroup->toJson() : OrderedJson();
    json["fallback_servers"] = listJson(fallbackServers);
    return json;
}

Server Server::fromJson(const OrderedJson& json) {
    static constexpr const char* r = "Server";
    requireObject(json, r);
    Server s;
    s.id = readInt(json, r, "id");
    s.image = readText(json, r, "image");
    s.name = readText(json, r, "name");
    // A missing or null "platforms" leaves platforms empty. Any other non-object value throws.
    if (const OrderedJson* platforms = member(json, "platforms")) {
        s.platforms = Platforms::fromJson(*platforms);
    }
    s.type = readText(json, r, "type");
    s.status = readBool(json, r, "status");
    s.createdAt = readOptionalText(json, r, "created_at");
    s.subServers = readList<SubServer>(json, r, "sub_servers");
    return s;
}

OrderedJson Server::toJson() const {
    OrderedJson json;
    json["id"] = id;
    json["image"] = utf8(image);
    json["name"] = utf8(name);
    json["platforms"] = platforms ? platforms->toJson() : OrderedJson();
    json["type"] = utf8(type);
    json["status"] = status;
    json["created_at"] = createdAt ? OrderedJson(utf8(*createdAt)) : OrderedJson();
    json["sub_servers"] = listJson(subServers);
    return json;
}

ServersResponse ServersResponse::fromJson(const OrderedJson& json) {
    requireObject(json, "ServersResponse");
    ServersResponse response;
    response.status = readBool(json, "ServersResponse", "status");
    // A missing or null "servers" gives an empty list, not an error.
    response.servers = readList<Server>(json, "ServersResponse", "servers");
    return response;
}

OrderedJson ServersResponse::toJson() const {
    OrderedJson json;
    json["status"] = status;
    json["servers"] = listJson(servers);
    return json;
}

} // namespace zelvo
