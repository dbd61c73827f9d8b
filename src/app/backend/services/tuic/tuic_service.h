#pragma once

#include "backend/services/tuic/tuic_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// TUIC provisioning: the protocol user name and password, the account call, and the sing-box
// configuration built from the account.
class TuicService {
public:
    // The sing-box configuration for the server at `serverAddress`.
    static QCoro::Task<QString> getTuicConfigJson(QString serverAddress);
    static QCoro::Task<QString> generateTuicConfig(QString serverAddress);

    // User name, password and account call.
    static QCoro::Task<TuicUserConfig> fetchOrCreateUserConfig(QString serverAddress);

    // The short name stored under "name", made and stored when absent.
    static QCoro::Task<QString> getUsername();
    // The short name followed by "_windows": the protocol user name.
    static QCoro::Task<QString> getUsernameWithPlatform();
    static QCoro::Task<QString> generateAndStoreUsername();

    // The password kept under "tuic_password", made on first use.
    static QCoro::Task<QString> getPassword();
    static QCoro::Task<QString> generateAndStorePassword();
};

} // namespace zelvo
