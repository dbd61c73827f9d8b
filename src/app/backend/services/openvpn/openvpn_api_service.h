#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace zelvo {

// The OpenVPN profile call for one server; lives for one call.
class OpenVpnApiService {
public:
    explicit OpenVpnApiService(QString ip) : ip(std::move(ip)) {}

    // The server address, sent unchanged as "ip".
    QString ip;

    // The profile text; throws AppError when the server has none for this user (404, or an answer
    // without "data" → "config") and passes on the call's own errors.
    QCoro::Task<QString> getOrCreateUserConfig(QString username, QString password);

    // The profile at "data" → "config" of a 200 answer, or nullopt on 404 or when either member is
    // missing or null. Another status fails with "Failed to get user config: " + code + " - " +
    // body; every failure is thrown as "Error getting user config: " + the caught error's text.
    QCoro::Task<std::optional<QString>> getUserConfig(QString username, QString password);
};

} // namespace zelvo
