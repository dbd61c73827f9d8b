/*
 * Builds the sing-box Hysteria2 configuration for one server. fetchOrCreateUserConfig gathers the
 * protocol user name (the stored short name plus the platform suffix) and the stored-or-new
 * password, and registers them with the server. generateHysteriaConfig then adds the ad-blocker
 * preference and the bare tunnel host. The name and password come from stored preferences, so
 * later calls send the same account.
 */
#include "backend/services/hysteria/hysteria_service.h"

#include "backend/services/hysteria/hysteria_api_service.h"
#include "backend/services/provisioning_support.h"
#include "backend/vpn/singbox/singbox_config.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

namespace zelvo {

QCoro::Task<QString> HysteriaService::getHysteriaConfigJson(QString tunnelHost, QString serverAddress) {
    co_return co_await generateHysteriaConfig(std::move(tunnelHost), std::move(serverAddress));
}

QCoro::Task<QString> HysteriaService::generateHysteriaConfig(QString tunnelHost, QString serverAddress) {
    // Registration comes first; if it throws, no configuration is built.
    const HysteriaUserConfig account = co_await fetchOrCreateUserConfig(serverAddress);
    // An absent preference counts as ad blocking off.
    const bool adBlock = (co_await Preferences::instance().getBool(QString(prefkey::adBlockerEnabled))).value_or(false);
    // The configuration needs a bare host: the catalogue address may carry the scheme and port of
    // the server's provisioning agent.
    const QString host = provisioning::tunnelHost(tunnelHost);
    debugLog(QStringLiteral("🔧 Hysteria2: building the configuration for %1 (ad blocking %2)")
                 .arg(host, adBlock ? QStringLiteral("on") : QStringLiteral("off")));
    // Only the account's password and port go into the configuration; its user name and address
    // are not passed.
    co_return SingboxConfig::getHysteriaConfig(adBlock, account.password, host, account.serverPort,
                                               SingboxSettings::current());
}

QCoro::Task<HysteriaUserConfig> HysteriaService::fetchOrCreateUserConfig(QString serverAddress) {
    const QString username = co_await getUsernameWithPlatform();
    const QString password = co_await getPassword();
    HysteriaApiService api(serverAddress);
    co_return co_await api.getOrCreateUser(username, password);
}

QCoro::Task<QString> HysteriaService::getUsername() {
    co_return co_await provisioning::storedOrNewShortName();
}

QCoro::Task<QString> HysteriaService::getUsernameWithPlatform() {
    co_return (co_await getUsername()) + provisioning::kPlatformSuffix;
}

QCoro::Task<QString> HysteriaService::generateAndStoreUsername() {
    co_return co_await provisioning::generateAndStoreShortName();
}

QCoro::Task<QString> HysteriaService::getPassword() {
    co_return co_await provisioning::storedOrNewPassword(QString(prefkey::hysteriaPassword));
}

QCoro::Task<QString> HysteriaService::generateAndStorePassword() {
    co_return co_await provisioning::generateAndStorePassword(QString(prefkey::hysteriaPassword));
}

} // namespace zelvo
