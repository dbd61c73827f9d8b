#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace standin {

// A "mixed" inbound that the stand-in serves as a local HTTP/SOCKS5 proxy.
struct MixedInbound {
    QString tag;
    QString listen;
    int port = 0;
};

// A feature that sing-box deprecated. An impending one (removal in the next minor release)
// stops sing-box unless ENABLE_DEPRECATED_<envName> is true; the others only warn.
struct DeprecatedFeature {
    const char* description;
    const char* deprecatedIn;
    const char* removedIn;
    const char* envName;
    const char* migration;
    bool impending;
};

struct CheckResult {
    // Empty when sing-box would run the configuration; otherwise the message of its fatal error.
    QString fatal;
    // Deprecation warnings, in the order sing-box reports them.
    QStringList warnings;
    QList<MixedInbound> mixedInbounds;
    QString logLevel = QStringLiteral("info");
    bool logTimestamp = false;
    bool logDisabled = false;
};

// Reads an environment variable; injectable so the check is independent of the real environment.
using EnvLookup = std::function<QString(const QString& name)>;

// Checks a configuration file's text the way sing-box 1.12 does when it loads it. No message
// ever contains a credential or any other value taken from the configuration, except tags,
// types and member names.
CheckResult checkConfiguration(const QByteArray& text, const QString& path, const EnvLookup& env);

// Go's strconv.ParseBool, which sing-box uses for the ENABLE_DEPRECATED_* variables.
bool parseGoBool(const QString& value, bool* ok);

// The version this stand-in answers as.
inline constexpr const char* kModelledVersion = "1.12.0";

} // namespace standin
