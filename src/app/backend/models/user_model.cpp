/*
 * Decodes the signed-in user's record into UserModel and encodes it back, using the strict readers
 * from record_fields with "UserModel" as the record name. Unlike the other members, created_at is
 * required. A missing value and an unparsable one each throw AppError, with different messages.
 */
#include "backend/models/user_model.h"

#include "backend/models/record_fields.h"
#include "platform/app_error.h"

namespace zelvo {

namespace {
constexpr const char* kRecord = "UserModel";
}

UserModel UserModel::fromJson(const nlohmann::ordered_json& json) {
    using namespace fields;
    requireObject(json, kRecord);
    UserModel user;
    user.id = optInteger(json, "id", kRecord).value_or(0);
    user.appAccountToken = optText(json, "app_account_token", kRecord).value_or(QString());
    user.name = optText(json, "name", kRecord).value_or(QString());
    user.slug = optText(json, "slug", kRecord).value_or(QString());
    user.email = optText(json, "email", kRecord).value_or(QString());
    // A missing or null value leaves emailVerifiedAt empty. A present text that does not parse
    // also leaves it empty rather than throwing.
    if (const std::optional<QString> verified = optText(json, "email_verified_at", kRecord)) {
        user.emailVerifiedAt = parseIsoDateTime(*verified);
    }
    const std::optional<QString> created = optText(json, "created_at", kRecord);
    const std::optional<QDateTime> createdAt = created ? parseIsoDateTime(*created) : std::nullopt;
    if (!createdAt) {
        // find treats null as absent, so "created_at": null gets the "missing" TypeError. Text
        // that fails to parse gets the FormatException.
        throw AppError(created ? QStringLiteral("FormatException: \"created_at\" of UserModel is not a date-time")
                               : QStringLiteral("TypeError: \"created_at\" of UserModel is missing"));
    }
    user.createdAt = *createdAt;
    return user;
}

nlohmann::ordered_json UserModel::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["app_account_token"] = appAccountToken.toStdString();
    json["name"] = name.toStdString();
    json["slug"] = slug.toStdString();
    json["email"] = email.toStdString();
    // An unverified address is written as null, which fromJson reads back as empty.
    json["email_verified_at"] = emailVerifiedAt ? nlohmann::ordered_json(toIsoText(*emailVerifiedAt).toStdString())
                                                : nlohmann::ordered_json(nullptr);
    json["created_at"] = toIsoText(createdAt).toStdString();
    return json;
}

} // namespace zelvo
