/*
 * Fetches a user's OpenVPN profile from one server. requestProfile posts the request: a 404
 * becomes no profile, any other non-200 status throws, and a 200 yields the text under "data" →
 * "config". getUserConfig rethrows every failure as AppError and logs it with the last HTTP
 * status. getOrCreateUserConfig treats a missing profile as an error.
 */
#include "backend/services/openvpn/openvpn_api_service.h"

#include "backend/api/backend_calls.h"
#include "backend/services/provisioning_support.h"
#include "platform/app_error.h"
#include "platform/log.h"

namespace zelvo {

namespace {

// The profile of a 200 answer; nullopt when "data" or "data" → "config" is missing or null.
std::optional<QString> readProfile(const QByteArray& body) {
    const provisioning::Json root = provisioning::parseJson(body);
    provisioning::requireObject(root, "the OpenVPN answer");
    const auto data = root.find("data");
    if (data == root.end() || data->is_null()) {
        return std::nullopt;
    }
    provisioning::requireObject(*data, "the OpenVPN answer's \"data\"");
    return provisioning::readText(*data, "config", "the OpenVPN answer's \"data\"");
}

QCoro::Task<std::optional<QString>> requestProfile(QString ip, QString username, QString password, int* status) {
    // The profile is asked for as plain text ("base64": false).
    const api::HttpResponse response = co_await api::postOpenVpnConfig(username, password, ip);
    *status = response.statusCode;
    if (response.statusCode == 404) {
        co_return std::nullopt;
    }
    if (response.statusCode != 200) {
        throw AppError(QStringLiteral("Failed to get user config: ") + QString::number(response.statusCode) +
                       QStringLiteral(" - ") + provisioning::bodyForError(response.body, {password}));
    }
    // A 200 answer whose "data" or "config" is missing or null also gives no profile, the same as
    // a 404.
    co_return readProfile(response.body);
}

} // namespace

QCoro::Task<QString> OpenVpnApiService::getOrCreateUserConfig(QString username, QString password) {
    std::optional<QString> profile = co_await getUserConfig(username, password);
    // Both a 404 and a 200 answer without a profile end here as an AppError.
    if (!profile) {
        throw AppError(QStringLiteral("No OpenVPN profile for %1 on %2: Not Found (the server has none to give)")
                           .arg(username, ip));
    }
    co_return *profile;
}

QCoro::Task<std::optional<QString>> OpenVpnApiService::getUserConfig(QString username, QString password) {
    debugLog(QStringLiteral("🔄 OpenVPN: requesting the profile of %1 on %2").arg(username, ip));
    int status = 0;
    std::optional<QString> profile;
    try {
        profile = co_await requestProfile(ip, username, password, &status);
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Error getting user config: ") + errorText(e);
        debugLog(QStringLiteral("❌ OpenVPN: profile request for %1 on %2 failed (HTTP %3): %4")
                     .arg(username, ip, QString::number(status), text));
        // Every failure, including a JSON parse error from readProfile, leaves as an AppError
        // whose text starts with "Error getting user config: ", whatever its original type.
        throw AppError(text);
    }
    if (profile) {
        debugLog(QStringLiteral("✅ OpenVPN: profile of %1 on %2 received (%3 characters)")
                     .arg(username, ip, QString::number(profile->size())));
    } else {
        debugLog(QStringLiteral("⚠️ OpenVPN: no profile for %1 on %2 (HTTP %3)")
                     .arg(username, ip, QString::number(status)));
    }
    co_return profile;
}

} // namespace zelvo
