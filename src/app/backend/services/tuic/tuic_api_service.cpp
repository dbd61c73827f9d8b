#include "backend/services/tuic/tuic_api_service.h"

#include "backend/services/provisioning_support.h"

namespace zelvo {

QCoro::Task<TuicUserConfig> TuicApiService::getOrCreateUser(QString username, QString password) {
    co_return co_await getUser(std::move(username), std::move(password));
}

QCoro::Task<TuicUserConfig> TuicApiService::getUser(QString username, QString password) {
    co_await provisioning::addUser(provisioning::AccountProtocol::tuic, username, password, ip);
    // The account is described by what was sent, not by the answer.
    TuicUserConfig record;
    record.username = username;
    record.password = password;
    record.serverAddress = provisioning::tunnelHost(ip);
    record.serverPort = 443;
    co_return record;
}

} // namespace zelvo
