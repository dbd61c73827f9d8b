/*
 * Loads the application configuration from a JSON file named on the command line or in the
 * environment, or found in a standard location, and validates its API URL. loadConfig picks the
 * path, loadConfigFile copies the string fields listed in kFields into an AppConfig, and
 * validateConfig checks the result. setConfig installs it and config() answers it, falling back to
 * defaults when nothing was set.
 */
#include "platform/config.h"

#include "platform/app_error.h"
#include "platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>
#include <optional>

namespace zelvo {

namespace {

// Empty until setConfig or the first config() call. config() fills it with defaults, so callers
// never see an empty value.
std::optional<AppConfig> g_config;

struct Field {
    const char* key;
    QString AppConfig::*member;
};

// Maps each JSON key to the AppConfig string member it fills. A key absent from the file leaves
// that member at its default.
const Field kFields[] = {
    {"apiBaseUrl", &AppConfig::apiBaseUrl},
    {"serversApiKey", &AppConfig::serversApiKey},
    {"provisioningToken", &AppConfig::provisioningToken},
    {"accountEmailDomain", &AppConfig::accountEmailDomain},
    {"ipLookupUrl", &AppConfig::ipLookupUrl},
    {"backendDomainSuffix", &AppConfig::backendDomainSuffix},
    {"adBlockDnsUrl", &AppConfig::adBlockDnsUrl},
    {"plainDnsUrl", &AppConfig::plainDnsUrl},
    {"geositeCnRuleSetUrl", &AppConfig::geositeCnRuleSetUrl},
    {"geoipCnRuleSetUrl", &AppConfig::geoipCnRuleSetUrl},
    {"connectivityProbeUrl", &AppConfig::connectivityProbeUrl},
    {"translationServiceHost", &AppConfig::translationServiceHost},
    {"webPortalUrl", &AppConfig::webPortalUrl},
    {"firebaseApiKey", &AppConfig::firebaseApiKey},
    {"firebaseAppId", &AppConfig::firebaseAppId},
    {"firebaseMessagingSenderId", &AppConfig::firebaseMessagingSenderId},
    {"firebaseProjectId", &AppConfig::firebaseProjectId},
    {"firebaseAuthDomain", &AppConfig::firebaseAuthDomain},
    {"firebaseStorageBucket", &AppConfig::firebaseStorageBucket},
    {"firebaseMeasurementId", &AppConfig::firebaseMeasurementId},
};

bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// The first --config argument wins. The separate form needs a following argument; without one, the
// loop keeps searching. With neither form, ZELVO_CONFIG is read, and an unset variable gives an
// empty string.
QString explicitPath(const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (arg == QStringLiteral("--config") && i + 1 < arguments.size()) {
            return arguments.at(i + 1);
        }
        if (arg.startsWith(QStringLiteral("--config="))) {
            // 9 is the length of "--config=", so "--config=/a.json" gives "/a.json".
            return arg.mid(9);
        }
    }
    return QString::fromLocal8Bit(qgetenv("ZELVO_CONFIG"));
}

} // namespace

const AppConfig& config() {
    if (!g_config) {
        g_config = AppConfig{};
    }
    return *g_config;
}

void setConfig(const AppConfig& config) {
    g_config = config;
}

void validateConfig(const AppConfig& config) {
    const QUrl api(config.apiBaseUrl);
    if (!api.isValid() || api.host().isEmpty()) {
        throw AppError(QStringLiteral("Configuration: apiBaseUrl \"%1\" is not a valid URL").arg(config.apiBaseUrl));
    }
    const QString scheme = api.scheme().toLower();
    // Plain http passes only for a loopback host. Any other scheme fails.
    if (scheme != QStringLiteral("https") && !(scheme == QStringLiteral("http") && isLoopbackHost(api.host()))) {
        throw AppError(QStringLiteral("Configuration: apiBaseUrl must use HTTPS unless its host is loopback "
                                      "(got \"%1\")")
                           .arg(config.apiBaseUrl));
    }
    // The check runs on the raw text, so a bare host followed by a slash is rejected as well.
    if (config.apiBaseUrl.endsWith(QLatin1Char('/'))) {
        throw AppError(QStringLiteral("Configuration: apiBaseUrl must not end with a slash"));
    }
}

AppConfig loadConfigFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw AppError(QStringLiteral("Configuration file \"%1\" cannot be read: %2").arg(path, file.errorString()));
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Both a parse error and a root that is not an object, such as an array, are rejected, and the
    // message names which of the two it was.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw AppError(QStringLiteral("Configuration file \"%1\" is not a JSON object: %2")
                           .arg(path, error.error != QJsonParseError::NoError
                                          ? error.errorString()
                                          : QStringLiteral("root is not an object")));
    }
    AppConfig result;
    const QJsonObject object = doc.object();
    for (const Field& field : kFields) {
        const QJsonValue value = object.value(QLatin1String(field.key));
        // A missing key keeps its default. A present value of any non-string type, null included,
        // fails the whole load.
        if (value.isUndefined()) {
            continue;
        }
        if (!value.isString()) {
            throw AppError(QStringLiteral("Configuration file \"%1\": \"%2\" must be a string")
                               .arg(path, QLatin1String(field.key)));
        }
        result.*(field.member) = value.toString();
    }
    // Validation runs only after every field is read, so default values left in place are checked
    // too.
    result.sourcePath = QFileInfo(path).absoluteFilePath();
    validateConfig(result);
    return result;
}

AppConfig loadConfig(const QStringList& arguments) {
    const QString named = explicitPath(arguments);
    // A file named explicitly must load. Its failure throws instead of falling back to the
    // standard locations.
    if (!named.isEmpty()) {
        return loadConfigFile(named);
    }
    const QStringList candidates = {
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/ZelvoVPN/config.json"),
        QStringLiteral("/etc/zelvovpn/config.json"),
    };
    // The first existing candidate is used, the per-user file before the system-wide one. A
    // candidate that exists but cannot be read or is invalid throws.
    for (const QString& candidate : candidates) {
        if (QFileInfo::exists(candidate)) {
            return loadConfigFile(candidate);
        }
    }
    debugLog(QStringLiteral("No configuration file found; using the built-in defaults (local demo service)"));
    AppConfig defaults;
    // The built-in defaults pass through the same check as a loaded file.
    validateConfig(defaults);
    return defaults;
}

} // namespace zelvo
