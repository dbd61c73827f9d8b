#pragma once

#include "backend/services/hysteria/hysteria_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// The Hysteria2 provisioning call for one server; lives for one call.
class HysteriaApiService {
public:
    explicit HysteriaApiService(QString ip) : ip(std::move(ip)) {}

    // The server address, sent unchanged as "ip".
    QString ip;

    // Registers the account on the server, or confirms the existing one. Throws AppError
    // ("Error adding user: ...") on any failure.
    QCoro::Task<HysteriaUserConfig> getOrCreateUser(QString username, QString password);
    QCoro::Task<HysteriaUserConfig> getUser(QString username, QString password);
};

} // namespace zelvo
