// zelvo-demo-service: a local stand-in for the ZelvoVPN backend, the IP lookup and the translation
// service, with sample data. Listens on 127.0.0.1 only.

#include "demo_routes.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>
#include <cstdio>

using namespace zelvo::demo;

namespace {

void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Exits at once with status 2, so a caller never continues past it; readJsonObject and positive
// rely on this to return only checked results.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "zelvo-demo-service: %s\n", message.toLocal8Bit().constData());
    std::exit(2);
}

// A non-empty ZELVO_DATA_DIR replaces the build-time ZELVO_BUILD_DATA_DIR, and either way the
// tables are looked for in its assets/l10n subfolder, e.g. /opt/zelvo gives
// /opt/zelvo/assets/l10n.
QString defaultL10nDir() {
    const QByteArray env = qgetenv("ZELVO_DATA_DIR");
    const QString data = env.isEmpty() ? QStringLiteral(ZELVO_BUILD_DATA_DIR) : QString::fromLocal8Bit(env);
    return QDir(data).filePath(QStringLiteral("assets/l10n"));
}

// Returns only a parsed top-level object: an unopenable file, a parse error, or valid JSON that is
// an array or a scalar all end the process.
QJsonObject readJsonObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        fail(QStringLiteral("%1 is not a JSON object (%2)").arg(path, error.errorString()));
    }
    return doc.object();
}

// The accepted range is 0 to max inclusive, and an unset option yields fallback unchecked; for max
// 1000, "abc", "-1" and "1001" all stop the process.
int positive(const QCommandLineParser& parser, const QString& name, int fallback, int max) {
    if (!parser.isSet(name)) {
        return fallback;
    }
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 0 || value > max) {
        fail(QStringLiteral("--%1 takes a whole number from 0 to %2").arg(name).arg(max));
    }
    return value;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvo-demo-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local stand-in for the ZelvoVPN backend API, the IP lookup (/ip) and the translation service\n"
        "(/translate_a/single), with sample data: accounts, a 7-day trial for new accounts, devices,\n"
        "plans, a server catalogue, demo voucher codes (ZELVO-7DAYS, ZELVO-30DAYS, ZELVO-1YEAR,\n"
        "ZELVO-EXPIRED), languages and per-protocol provisioning. It listens on 127.0.0.1 only.\n"
        "\n"
        "The catalogue call checks x-api-key and the provisioning calls check X-API-Token against the\n"
        "keys given here. When a key is not given, a random one is generated for this run and printed\n"
        "(or written with --write-client-config). Keys can also come from a client configuration file\n"
        "(--keys-from FILE, members serversApiKey and provisioningToken) so they stay off the command line."));
    parser.addHelpOption();
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("TCP port on 127.0.0.1 (default 8780; 0 picks a free one)."),
                                  QStringLiteral("N"), QStringLiteral("8780"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
                                     QStringLiteral("Folder for the account store accounts.json (default: %1).")
                                         .arg(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)),
                                     QStringLiteral("DIR"));
    const QCommandLineOption apiKey(QStringLiteral("servers-api-key"),
                                    QStringLiteral("Expected x-api-key of GET /servers."), QStringLiteral("KEY"));
    const QCommandLineOption token(QStringLiteral("provisioning-token"),
                                   QStringLiteral("Expected X-API-Token of the four provisioning calls."),
                                   QStringLiteral("TOKEN"));
    const QCommandLineOption keysFrom(QStringLiteral("keys-from"),
                                      QStringLiteral("Read serversApiKey and provisioningToken from this JSON file "
                                                     "(a client configuration file)."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption profile(QStringLiteral("openvpn-profile"),
                                     QStringLiteral("OpenVPN profile handed out by /get-openvpn-config "
                                                    "(default: a sample profile that cannot connect)."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption l10n(QStringLiteral("l10n-dir"),
                                  QStringLiteral("Folder with the translation tables en.json and cn.json "
                                                 "(default: %1).")
                                      .arg(defaultL10nDir()),
                                  QStringLiteral("DIR"));
    const QCommandLineOption catalog(
        QStringLiteral("catalog"),
        QStringLiteral("Serve this file as the /servers answer instead of the sample catalogue."),
        QStringLiteral("FILE"));
    const QCommandLineOption locations(QStringLiteral("locations"),
                                       QStringLiteral("Locations in the sample catalogue (default 14)."),
                                       QStringLiteral("N"));
    const QCommandLineOption machines(QStringLiteral("machines"),
                                      QStringLiteral("Machines per sub-server in the sample catalogue (default 3)."),
                                      QStringLiteral("N"));
    const QCommandLineOption writeConfig(QStringLiteral("write-client-config"),
                                         QStringLiteral("When ready, write a client configuration file (owner-only) "
                                                        "pointing at this service, with its keys."),
                                         QStringLiteral("FILE"));
    parser.addOptions(
        {port, dataDir, apiKey, token, keysFrom, profile, l10n, catalog, locations, machines, writeConfig});
    // process handles --help itself and exits on unknown options; positional arguments are
    // rejected just below because the service takes none.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        fail(QStringLiteral("unexpected argument %1 (see --help)").arg(parser.positionalArguments().first()));
    }

    Options options;
    options.dataDir = parser.isSet(dataDir) ? parser.value(dataDir)
                                            : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    options.l10nDir = parser.isSet(l10n) ? parser.value(l10n) : defaultL10nDir();
    // Empty when --catalog is not given, which the Options field treats as serving the generated
    // sample.
    options.catalogFile = parser.value(catalog);
    // names().first() is the option's only name, "locations", which positive looks up; 0 locations
    // gives a sample catalogue with an empty server list.
    options.catalogShape.locations = positive(parser, locations.names().first(), 14, 100000);
    options.catalogShape.machinesPerGroup = positive(parser, machines.names().first(), 3, 1000);

    // Precedence for each key: this file, then the matching command-line option, then a generated
    // value; a file lacking a member yields an empty string, so that key falls through to
    // generation.
    if (parser.isSet(keysFrom)) {
        const QJsonObject keys = readJsonObject(parser.value(keysFrom));
        options.serversApiKey = keys.value(QStringLiteral("serversApiKey")).toString();
        options.provisioningToken = keys.value(QStringLiteral("provisioningToken")).toString();
    }
    if (parser.isSet(apiKey)) {
        options.serversApiKey = parser.value(apiKey);
    }
    if (parser.isSet(token)) {
        options.provisioningToken = parser.value(token);
    }
    QStringList generated;
    // The generated key is recorded in generated so it can be printed, since a client has no other
    // way to learn it.
    if (options.serversApiKey.isEmpty()) {
        options.serversApiKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
        generated << QStringLiteral("servers API key (x-api-key): ") + options.serversApiKey;
    }
    if (options.provisioningToken.isEmpty()) {
        options.provisioningToken = QUuid::createUuid().toString(QUuid::WithoutBraces);
        generated << QStringLiteral("provisioning token (X-API-Token): ") + options.provisioningToken;
    }
    // An empty file leaves openVpnProfile empty, which the Options field treats as the sample
    // profile.
    if (parser.isSet(profile)) {
        QFile file(parser.value(profile));
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot read the OpenVPN profile %1: %2").arg(file.fileName(), file.errorString()));
        }
        options.openVpnProfile = QString::fromUtf8(file.readAll());
    }

    // Built inside a try block because the constructor throws; any std::exception it raises
    // becomes a fail message taken from what().
    std::unique_ptr<Routes> routes;
    try {
        routes = std::make_unique<Routes>(options);
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    // The handler captures routes by reference; it stays valid because routes lives in main until
    // app.exec returns.
    HttpServer server([&routes](const Request& request) { return routes->handle(request); });
    bool portOk = false;
    // The option's default "8780" applies when -p is absent, so there is always text to parse; 0
    // is allowed and asks for a free port.
    const int wanted = parser.value(port).toInt(&portOk);
    if (!portOk || wanted < 0 || wanted > 65535) {
        fail(QStringLiteral("--port takes a number from 0 to 65535"));
    }
    // A result of 0 is taken as failure; the base URL below reads server.port() rather than
    // wanted, so with --port 0 it shows the port actually bound.
    if (server.listenLoopback(quint16(wanted)) == 0) {
        fail(QStringLiteral("cannot listen on 127.0.0.1:%1 (is the port in use?)").arg(wanted));
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());

    // With --write-client-config the keys go into the file and are not printed; without it, only
    // generated keys are printed, since given keys are already known to the caller.
    if (parser.isSet(writeConfig)) {
        // Every client endpoint points at this one service, and the IP lookup and the connectivity
        // probe share /ip.
        const QJsonObject config{{QStringLiteral("apiBaseUrl"), base},
                                 {QStringLiteral("ipLookupUrl"), base + QStringLiteral("/ip")},
                                 {QStringLiteral("connectivityProbeUrl"), base + QStringLiteral("/ip")},
                                 {QStringLiteral("translationServiceHost"), base},
                                 {QStringLiteral("webPortalUrl"), base + QStringLiteral("/portal")},
                                 {QStringLiteral("serversApiKey"), options.serversApiKey},
                                 {QStringLiteral("provisioningToken"), options.provisioningToken}};
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves any earlier file in place.
        QSaveFile file(parser.value(writeConfig));
        if (!file.open(QIODevice::WriteOnly)) {
            fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
        }
        // Restricted to owner read and write before the keys are written into it.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QJsonDocument(config).toJson());
        if (!file.commit()) {
            fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
        }
        say(QStringLiteral("client configuration written to %1").arg(file.fileName()));
    } else {
        for (const QString& line : generated) {
            say(QStringLiteral("generated ") + line);
        }
    }
    say(QStringLiteral("data folder: %1").arg(options.dataDir));
    say(QStringLiteral("zelvo-demo-service listening on %1").arg(base));
    // Runs the event loop; requests are answered through the handler above until the application
    // quits, and its exit code becomes the process status.
    return app.exec();
}
