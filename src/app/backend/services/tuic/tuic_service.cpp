#include "backend/services/tuic/tuic_service.h"

#include "backend/services/provisioning_support.h"
#include "backend/services/tuic/tuic_api_service.h"
#include "backend/vpn/singbox/singbox_config.h"
#include "platform/log.h"
#include "platform/pref_keys.h"

namespace zelvo {

QCoro::Task<QString> TuicService::getTuicConfigJson(QString serverAddress) {
    co_return co_await generateTuicConfig(std::move(serverAddress));
}

QCoro::Task<QString> TuicService::generateTuicConfig(QString serverAddress) {
    const TuicUserConfig account = co_await fetchOrCreateUserConfig(serverAddress);
    debugLog(QStringLiteral("🔧 TUIC: building the configuration for %1").arg(account.serverAddress));
    co_return SingboxConfig::getTuicConfig(account.password, account.serverAddress, account.serverPort,
                                           SingboxSettings::current());
}

QCoro::Task<TuicUserConfig> TuicService::fetchOrCreateUserConfig(QString serverAddress) {
    // The user name is read first. On a fresh install, both calls store new values before the
    // server is contacted.
    const QString username = co_await getUsernameWithPlatform();
    const QString password = co_await getPassword();
    TuicApiService api(serverAddress);
    co_return co_await api.getOrCreateUser(username, password);
}

QCoro::Task<QString> TuicService::getUsername() {
    co_return co_await provisioning::storedOrNewShortName();
}

QCoro::Task<QString> TuicService::getUsernameWithPlatform() {
    co_return (co_await getUsername()) + provisioning::kPlatformSuffix;
}

QCoro::Task<QString> TuicService::generateAndStoreUsername() {
    co_return co_await provisioning::generateAndStoreShortName();
}

QCoro::Task<QString> TuicService::getPassword() {
    co_return co_await provisioning::storedOrNewPassword(QString(prefkey::tuicPassword));
}

QCoro::Task<QString> TuicService::generateAndStorePassword() {
    co_return co_await provisioning::generateAndStorePassword(QString(prefkey::tuicPassword));
}

} // namespace zelvo
