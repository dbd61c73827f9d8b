/*
 * Gathers the OpenVPN credentials and asks one server for its profile. getUserConfig hands off to
 * fetchOrCreateUserConfig, which reads the user name and password through the shared provisioning
 * helpers, making and storing them if needed. It then passes both to an OpenVpnApiService that
 * lives for that one call. The user name is the stored short name plus the platform suffix, and
 * the password is kept under the key that sign-in also uses.
 */
#include "backend/services/openvpn/openvpn_service.h"

#include "backend/services/openvpn/openvpn_api_service.h"
#include "backend/services/provisioning_support.h"
#include "platform/pref_keys.h"

namespace zelvo {

QCoro::Task<OpenVpnUserConfig> OpenVpnService::getUserConfig(QString serverAddress) {
    co_return co_await fetchOrCreateUserConfig(std::move(serverAddress));
}

QCoro::Task<OpenVpnUserConfig> OpenVpnService::fetchOrCreateUserConfig(QString serverAddress) {
    OpenVpnUserConfig record;
    // The name is read before the password. Either may write to the preferences store on first
    // use, and a failure in either stops the request before the server is called.
    record.username = co_await getUsernameWithPlatform();
    record.password = co_await getPassword();
    OpenVpnApiService api(serverAddress);
    record.config = co_await api.getOrCreateUserConfig(record.username, record.password);
    record.isBase64 = false;
    co_return record;
}

QCoro::Task<QString> OpenVpnService::getUsername() {
    co_return co_await provisioning::storedOrNewShortName();
}

QCoro::Task<QString> OpenVpnService::getUsernameWithPlatform() {
    // For a stored short name "user_3f2a9c1e" this yields "user_3f2a9c1e_windows".
    co_return (co_await getUsername()) + provisioning::kPlatformSuffix;
}

QCoro::Task<QString> OpenVpnService::generateAndStoreUsername() {
    co_return co_await provisioning::generateAndStoreShortName();
}

QCoro::Task<QString> OpenVpnService::getPassword() {
    co_return co_await provisioning::storedOrNewPassword(QString(prefkey::password));
}

QCoro::Task<QString> OpenVpnService::generateAndStorePassword() {
    co_return co_await provisioning::generateAndStorePassword(QString(prefkey::password));
}

} // namespace zelvo
