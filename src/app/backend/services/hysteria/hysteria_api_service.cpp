/*
 * Registers a Hysteria account on one server through the shared provisioning call. The returned
 * record is built from the values that were sent. getOrCreateUser only forwards to getUser.
 */
#include "backend/services/hysteria/hysteria_api_service.h"

#include "backend/services/provisioning_support.h"

namespace zelvo {

QCoro::Task<HysteriaUserConfig> HysteriaApiService::getOrCreateUser(QString username, QString password) {
    co_return co_await getUser(std::move(username), std::move(password));
}

QCoro::Task<HysteriaUserConfig> HysteriaApiService::getUser(QString username, QString password) {
    // The call's answer is not read. A failure propagates as an exception and no record is
    // returned.
    co_await provisioning::addUser(provisioning::AccountProtocol::hysteria, username, password, ip);
    // The account is described by what was sent, not by the answer.
    HysteriaUserConfig record;
    record.username = username;
    record.password = password;
    record.serverAddress = provisioning::tunnelHost(ip);
    // The port is always 443, whatever the server.
    record.serverPort = 443;
    co_return record;
}

} // namespace zelvo
