#pragma once

#include "backend/services/tuic/tuic_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// The TUIC provisioning call for one server; lives for one call.
class TuicApiService {
public:
    explicit TuicApiService(QString ip) : ip(std::move(ip)) {}

    // The server address, sent unchanged as "ip".
    QString ip;

    // Registers the account on the server, or confirms the existing one. Throws AppError
    // ("Error adding user: ...") on any failure.
    QCoro::Task<TuicUserConfig> getOrCreateUser(QString username, QString password);
    QCoro::Task<TuicUserConfig> getUser(QString username, QString password);
};

} // namespace zelvo
