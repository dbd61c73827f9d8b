#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo {

// The signed-in user, from the "user" object of the "/user" answer.
struct UserModel {
    qint64 id = 0;
    QString appAccountToken;
    QString name;
    QString slug;
    QString email;
    std::optional<QDateTime> emailVerifiedAt;
    QDateTime createdAt;

    // Throws AppError on a member of the wrong type and on a missing or unparsable "created_at".
    static UserModel fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const UserModel&) const = default;
};

} // namespace zelvo
