#pragma once

#include "backend/services/openvpn/openvpn_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// OpenVPN provisioning: the protocol user name, the account password, and the profile request.
class OpenVpnService {
public:
    // The account and profile for the server at `serverAddress`. An empty profile is returned
    // unchanged (the caller refuses it).
    static QCoro::Task<OpenVpnUserConfig> getUserConfig(QString serverAddress);
    static QCoro::Task<OpenVpnUserConfig> fetchOrCreateUserConfig(QString serverAddress);

    // The short name stored under "name", made and stored when absent.
    static QCoro::Task<QString> getUsername();
    // The short name followed by "_windows": the protocol user name.
    static QCoro::Task<QString> getUsernameWithPlatform();
    static QCoro::Task<QString> generateAndStoreUsername();

    // The account password kept under "password" by sign-in; made and kept when absent.
    static QCoro::Task<QString> getPassword();
    static QCoro::Task<QString> generateAndStorePassword();
};

} // namespace zelvo
