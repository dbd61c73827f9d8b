#pragma once

#include "backend/services/hysteria/hysteria_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// Hysteria2 provisioning: the protocol user name and password, the account call, and the sing-box
// configuration built from the account.
class HysteriaService {
public:
    // The sing-box configuration for the server. `tunnelHost` is written into the configuration
    // (with "http://" and ":5000" removed), `serverAddress` is sent to the backend.
    static QCoro::Task<QString> getHysteriaConfigJson(QString tunnelHost, QString serverAddress);
    static QCoro::Task<QString> generateHysteriaConfig(QString tunnelHost, QString serverAddress);

    // User name, password and account call.
    static QCoro::Task<HysteriaUserConfig> fetchOrCreateUserConfig(QString serverAddress);

    // The short name stored under "name", made and stored when absent.
    static QCoro::Task<QString> getUsername();
    // The short name followed by "_windows": the protocol user name.
    static QCoro::Task<QString> getUsernameWithPlatform();
    static QCoro::Task<QString> generateAndStoreUsername();

    // The password kept under "hysteria_password", made on first use.
    static QCoro::Task<QString> getPassword();
    static QCoro::Task<QString> generateAndStorePassword();
};

} // namespace zelvo
