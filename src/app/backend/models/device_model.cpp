/*
 * Converts a DeviceModel to and from ordered_json. Reading goes through the fields helpers, which
 * check member types under the record name "DeviceModel". Absent members take the struct defaults,
 * except that a missing "created_at" takes the current time. toJson writes every member, nulls for
 * absent optionals and date-times as text from toIsoText. Only "last_active_at" goes through
 * parseLastActive, which reads it as UTC and returns local time.
 */
#include "backend/models/device_model.h"

#include "backend/models/record_fields.h"
#include "platform/app_error.h"

namespace zelvo {

namespace {
// This record name is passed to every fields helper.
constexpr const char* kRecord = "DeviceModel";

nlohmann::ordered_json optionalText(const std::optional<QString>& value) {
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json(nullptr);
}
} // namespace

std::optional<QDateTime> DeviceModel::parseLastActive(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    // A "Z" is appended so that text with no zone is read as UTC. If the text already carries a
    // zone, the extra "Z" makes it invalid, and the branch below reads it as written.
    const QDateTime asUtc = QDateTime::fromString(*text + QLatin1Char('Z'), Qt::ISODateWithMs);
    if (asUtc.isValid()) {
        return asUtc.toLocalTime();
    }
    if (const std::optional<QDateTime> asWritten = parseIsoDateTime(*text)) {
        return asWritten->toLocalTime();
    }
    // Text that neither parse accepts becomes "none", with no error, unlike "created_at".
    return std::nullopt;
}

DeviceModel DeviceModel::fromJson(const nlohmann::ordered_json& json) {
    using namespace fields;
    requireObject(json, kRecord);
    DeviceModel device;
    // Absent members fall back to the same defaults as the struct, so decoding {} gives a default
    // device apart from createdAt.
    device.id = optInteger(json, "id", kRecord).value_or(0);
    device.deviceId = optText(json, "device_id", kRecord).value_or(QString());
    device.deviceName = optText(json, "device_name", kRecord).value_or(QStringLiteral("Unknown Device"));
    device.deviceType = optText(json, "device_type", kRecord).value_or(QStringLiteral("Unknown"));
    device.platform = optText(json, "platform", kRecord).value_or(QStringLiteral("Unknown"));
    // The IP address stays optional here; it is not defaulted.
    device.ipAddress = optText(json, "ip_address", kRecord);
    device.lastActiveAt = parseLastActive(optText(json, "last_active_at", kRecord));
    if (const std::optional<QString> created = optText(json, "created_at", kRecord)) {
        const std::optional<QDateTime> parsed = parseIsoDateTime(*created);
        if (!parsed) {
            throw AppError(QStringLiteral("FormatException: \"created_at\" of DeviceModel is not a date-time"));
        }
        device.createdAt = *parsed;
    } else {
        // A record without "created_at" gets the time of decoding, so two decodes of the same
        // record differ.
        device.createdAt = QDateTime::currentDateTime();
    }
    device.isCurrent = optBoolean(json, "is_current", kRecord).value_or(false);
    return device;
}

nlohmann::ordered_json DeviceModel::toJson() const {
    // Starts as an explicit object, so the result is an object even before any member is set.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["device_id"] = deviceId.toStdString();
    json["device_name"] = deviceName.toStdString();
    json["device_type"] = deviceType.toStdString();
    json["platform"] = platform.toStdString();
    // Absent optionals are written as JSON null rather than left out, so the member set is the
    // same for every device.
    json["ip_address"] = optionalText(ipAddress);
    json["last_active_at"] =
        lastActiveAt ? nlohmann::ordered_json(toIsoText(*lastActiveAt).toStdString()) : nlohmann::ordered_json(nullptr);
    json["created_at"] = toIsoText(createdAt).toStdString();
    json["is_current"] = isCurrent;
    return json;
}

} // namespace zelvo
