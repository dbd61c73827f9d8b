#pragma once

#include <QString>
#include <QStringList>

namespace zelvo {

// Settings that are never shown to the user. Read once from a JSON configuration file; every
// member missing from the file keeps its default, which points at the local demo service.
//
// The file is looked up in this order (the first that exists wins):
//   1. the path given by the command-line option --config PATH,
//   2. the path in the environment variable ZELVO_CONFIG,
//   3. <user config folder>/ZelvoVPN/config.json  (usually ~/.config/ZelvoVPN/config.json),
//   4. /etc/zelvovpn/config.json.
// A path named by 1 or 2 that does not exist or does not parse is an error.
struct AppConfig {
    // Backend (service conventions)
    QString apiBaseUrl = QStringLiteral("http://127.0.0.1:8780");
    QString serversApiKey;
    QString provisioningToken;
    QString accountEmailDomain = QStringLiteral("zelvovpn.local");
    QString ipLookupUrl = QStringLiteral("http://127.0.0.1:8780/ip");

    // Tunnel configuration
    QString backendDomainSuffix = QStringLiteral("zelvovpn.local");
    QString adBlockDnsUrl = QStringLiteral("https://94.140.14.14/dns-query");
    QString plainDnsUrl = QStringLiteral("https://1.1.1.1/dns-query");
    QString geositeCnRuleSetUrl =
        QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs");
    QString geoipCnRuleSetUrl =
        QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs");

    // Connectivity check through the tunnel's local proxy after a connect.
    QString connectivityProbeUrl = QStringLiteral("http://127.0.0.1:8780/ip");

    // Banners and web portal
    QString translationServiceHost = QStringLiteral("http://127.0.0.1:8780");
    QString webPortalUrl = QStringLiteral("http://127.0.0.1:8780/portal");

    // Firebase options
    QString firebaseApiKey = QStringLiteral("demo-api-key");
    QString firebaseAppId = QStringLiteral("1:000000000000:web:0000000000000000");
    QString firebaseMessagingSenderId = QStringLiteral("000000000000");
    QString firebaseProjectId = QStringLiteral("zelvovpn-demo");
    QString firebaseAuthDomain = QStringLiteral("zelvovpn-demo.firebaseapp.com");
    QString firebaseStorageBucket = QStringLiteral("zelvovpn-demo.appspot.com");
    QString firebaseMeasurementId = QStringLiteral("G-DEMO000000");

    // Where the values came from (a path, or empty for the built-in defaults).
    QString sourcePath;
};

// The process-wide settings. Loaded on first use (see loadConfig) when not set before.
const AppConfig& config();

// Replaces the process-wide settings (start-up and tests).
void setConfig(const AppConfig& config);

// Finds and reads the configuration file; throws AppError with a clear message when a named file
// is missing or malformed, or when a value is not acceptable (for example a backend URL that is
// neither HTTPS nor on a loopback host).
AppConfig loadConfig(const QStringList& arguments);

// Reads one file (no search). Throws AppError.
AppConfig loadConfigFile(const QString& path);

// Throws AppError when the settings cannot be used.
void validateConfig(const AppConfig& config);

} // namespace zelvo
