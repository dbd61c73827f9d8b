#pragma once

#include "backend/services/vless/vless_user_config.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace zelvo {

// The VLESS provisioning call for one server; lives for one call.
class VlessApiService {
public:
    explicit VlessApiService(QString ip) : ip(std::move(ip)) {}

    // The server address, sent unchanged as "ip".
    QString ip;

    // The account's record; throws AppError when the server has none for this user (404, or 405 on
    // every attempt) and passes on the fetch's own errors.
    QCoro::Task<VlessUserConfig> getOrCreateUser(QString username);

    // At most three attempts of 20 s each. 405 and transport failures (time-out, no connection) are
    // retried after 500 ms and then 1000 ms; 404 ends with no record, as does 405 on the last
    // attempt; a transport failure on the last attempt is passed on; any other status fails at once
    // with "Failed to fetch user config: " + code + " - " + body.
    QCoro::Task<std::optional<VlessUserConfig>> fetchUserConfig(QString username);
};

} // namespace zelvo
