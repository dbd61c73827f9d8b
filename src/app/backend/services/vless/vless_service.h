#pragma once

#include "backend/services/vless/vless_user_config.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// VLESS provisioning: the protocol user name, the account fetch, and the sing-box configuration
// built from the account. VLESS has no password of its own: the UUID comes from the answer.
class VlessService {
public:
    // The sing-box configuration for the server at `serverAddress`. The tunnel host is the
    // answer's "server_ip", not the address sent. Errors are logged and passed on unchanged.
    static QCoro::Task<QString> getVlessConfigJson(QString serverAddress);
    static QCoro::Task<QString> generateVlessConfig(QString serverAddress);

    static QCoro::Task<VlessUserConfig> fetchOrCreateUserConfig(QString serverAddress);

    // "adBlockerEnabled", false when absent.
    static QCoro::Task<bool> isAdblockEnabled();

    // The protocol user name: the stored (or new) short name followed by "_windows".
    static QCoro::Task<QString> getUsername();
};

} // namespace zelvo
