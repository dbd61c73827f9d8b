#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo {

// One device registered to the account, an element of "devices" in the "/devices" answer.
struct DeviceModel {
    qint64 id = 0;
    QString deviceId;
    QString deviceName = QStringLiteral("Unknown Device");
    QString deviceType = QStringLiteral("Unknown");
    QString platform = QStringLiteral("Unknown");
    std::optional<QString> ipAddress;
    std::optional<QDateTime> lastActiveAt;
    QDateTime createdAt;
    bool isCurrent = false;

    // Throws AppError on a member of the wrong type and on a present but unparsable "created_at".
    static DeviceModel fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    // "last_active_at": the service writes UTC without a zone designator, so the text is read as
    // UTC first; a text that already carries a zone is read as written. Local time, or none.
    static std::optional<QDateTime> parseLastActive(const std::optional<QString>& text);
};

} // namespace zelvo
