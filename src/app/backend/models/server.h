/*
 * Declares the nested records of the server catalogue. A ServersResponse holds Servers, and each
 * Server holds SubServers. A SubServer may carry a VpsGroup of VpsServers and a list of fallback
 * VpsServers. Each record pairs a static fromJson with toJson, and std::optional members mark
 * values the backend may omit or send as null.
 */
#pragma once

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo {

using OrderedJson = nlohmann::ordered_json;

// The server catalogue as the backend publishes it. Every fromJson checks the JSON types strictly
// and throws AppError on a mismatch; one malformed record fails the whole answer.

struct Platforms {
    bool android = false;
    bool ios = false;
    bool macos = false;
    bool windows = false;

    static Platforms fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

struct VpsServer {
    qint64 id = 0;
    QString name;
    QString ipAddress;
    QString domain;
    qint64 port = 0;
    bool status = false;
    QString protocol;
    QString protocolName;
    double cpuUsage = 0;
    double ramUsage = 0;
    double diskUsage = 0;
    double totalMbitPerS = 0;
    qint64 healthScore = 0;
    qint64 bandwidth = 0;
    qint64 bandwidthLimitPerSecond = 0;
    qint64 ramLimit = 0;
    qint64 cpuLimit = 0;
    qint64 diskLimit = 0;
    QString role;
    // Absent stays distinct from 0 here, and toJson writes it as null.
    std::optional<qint64> priority;
    std::optional<QString> createdAt;

    static VpsServer fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

struct VpsGroup {
    qint64 id = 0;
    QString name;
    QList<VpsServer> servers;

    static VpsGroup fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

struct SubServer {
    qint64 id = 0;
    qint64 serverId = 0;
    QString name;
    bool status = false;
    // Matches the fallback SubServer::fromJson uses when "type" is missing.
    QString type = QStringLiteral("free");
    QString protocol;
    QString protocolName;
    // Empty when "vps_group" is missing or null.
    std::optional<VpsGroup> vpsGroup;
    QList<VpsServer> fallbackServers;

    static SubServer fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

struct Server {
    qint64 id = 0;
    QString image;
    QString name;
    // Empty when "platforms" is missing or null.
    std::optional<Platforms> platforms;
    QString type;
    bool status = false;
    std::optional<QString> createdAt;
    QList<SubServer> subServers;

    static Server fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

struct ServersResponse {
    bool status = false;
    QList<Server> servers;

    static ServersResponse fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
};

} // namespace zelvo
