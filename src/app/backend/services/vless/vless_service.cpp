/*
 * Turns a server address into a sing-box VLESS configuration. generateVlessConfig gets the account
 * from fetchOrCreateUserConfig and reads the ad-blocking preference. It then passes the answer's
 * key, host, port, short id, SNI and UUID to SingboxConfig with the current settings. The user
 * name is the stored short name plus the platform suffix; no password is made or sent. Any failure
 * in these steps is logged with the server address and rethrown.
 */
#include "backend/services/vless/vless_service.h"

#include "backend/services/provisioning_support.h"
#include "backend/services/vless/vless_api_service.h"
#include "backend/vpn/singbox/singbox_config.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

namespace zelvo {

QCoro::Task<QString> VlessService::getVlessConfigJson(QString serverAddress) {
    co_return co_await generateVlessConfig(std::move(serverAddress));
}

QCoro::Task<QString> VlessService::generateVlessConfig(QString serverAddress) {
    try {
        const VlessUserConfig account = co_await fetchOrCreateUserConfig(serverAddress);
        const bool adBlock = co_await isAdblockEnabled();
        // Port text that does not read as a decimal integer falls back to 443. For example, "8443"
        // gives 8443 but "8443.5" gives 443.
        const int port = account.portNumber();
        debugLog(
            QStringLiteral("🔧 VLESS: building the configuration for %1:%2 (ad blocking %3)")
                .arg(account.serverIp, QString::number(port), adBlock ? QStringLiteral("on") : QStringLiteral("off")));
        co_return SingboxConfig::getVlessConfig(adBlock, account.publicKey, account.serverIp, port, account.shortId,
                                                account.sni, account.uuid, SingboxSettings::current());
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("❌ VLESS: no configuration for %1: %2").arg(serverAddress, errorText(e)));
        throw;
    }
}

QCoro::Task<VlessUserConfig> VlessService::fetchOrCreateUserConfig(QString serverAddress) {
    const QString username = co_await getUsername();
    VlessApiService api(serverAddress);
    co_return co_await api.getOrCreateUser(username);
}

QCoro::Task<bool> VlessService::isAdblockEnabled() {
    co_return (co_await Preferences::instance().getBool(QString(prefkey::adBlockerEnabled))).value_or(false);
}

QCoro::Task<QString> VlessService::getUsername() {
    co_return (co_await provisioning::storedOrNewShortName()) + provisioning::kPlatformSuffix;
}

} // namespace zelvo
