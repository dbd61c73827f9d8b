/*
 * Tests configuration loading and validation. It checks that defaults point at a local loopback
 * service and that a config file is found by command-line flag, then the ZELVO_CONFIG variable,
 * then a per-user file under the test home. It also checks that rejected files raise AppError with
 * a telling message, and which backend URLs pass validation. Files are written under the test home
 * directory, and cleanup unsets ZELVO_CONFIG after every test.
 */
#include "platform/app_error.h"
#include "platform/config.h"
#include "support/environment.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zelvo;

namespace {
QString writeConfig(const QString& name, const QByteArray& text) {
    // Paths are relative to the test home, so a name with subfolders needs those folders to exist
    // first.
    const QString path = QDir(test::homeDir()).filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return path;
}
} // namespace

class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { qunsetenv("ZELVO_CONFIG"); }

    void defaultsPointAtTheLocalDemoService() {
        const AppConfig defaults;
        QVERIFY(defaults.apiBaseUrl.startsWith(QStringLiteral("http://127.0.0.1:")));
        validateConfig(defaults);
    }

    // Both --config forms beat ZELVO_CONFIG; with the variable unset, the per-user config.json is
    // used.
    void searchOrder() {
        const QString fromArg = writeConfig(QStringLiteral("arg.json"), "{\"accountEmailDomain\":\"arg.example\"}");
        const QString fromEnv = writeConfig(QStringLiteral("env.json"), "{\"accountEmailDomain\":\"env.example\"}");
        QDir().mkpath(test::homeDir() + QStringLiteral("/.config/ZelvoVPN"));
        writeConfig(QStringLiteral(".config/ZelvoVPN/config.json"), "{\"accountEmailDomain\":\"user.example\"}");

        qputenv("ZELVO_CONFIG", fromEnv.toLocal8Bit());
        QCOMPARE(loadConfig({QStringLiteral("ZelvoVPN"), QStringLiteral("--config"), fromArg}).accountEmailDomain,
                 QStringLiteral("arg.example"));
        QCOMPARE(loadConfig({QStringLiteral("ZelvoVPN"), QStringLiteral("--config=") + fromArg}).accountEmailDomain,
                 QStringLiteral("arg.example"));
        QCOMPARE(loadConfig({QStringLiteral("ZelvoVPN")}).accountEmailDomain, QStringLiteral("env.example"));
        qunsetenv("ZELVO_CONFIG");
        const AppConfig user = loadConfig({QStringLiteral("ZelvoVPN")});
        QCOMPARE(user.accountEmailDomain, QStringLiteral("user.example"));
        // Members left out keep their defaults.
        QCOMPARE(user.apiBaseUrl, AppConfig().apiBaseUrl);
        // Deleted so the per-user file cannot leak into later tests that load without arguments.
        QFile::remove(test::homeDir() + QStringLiteral("/.config/ZelvoVPN/config.json"));
    }

    void refusals_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // Each row's AppError message must contain the expected fragment. Plain http is refused
        // for a remote host, while loopback http passes in acceptedBackendUrls.
        QTest::newRow("plain http to a remote host")
            << QByteArray("{\"apiBaseUrl\":\"http://api.example.com\"}") << QStringLiteral("HTTPS");
        QTest::newRow("not json") << QByteArray("apiBaseUrl = x") << QStringLiteral("not a JSON object");
        QTest::newRow("array root") << QByteArray("[]") << QStringLiteral("not a JSON object");
        QTest::newRow("wrong type") << QByteArray("{\"serversApiKey\": 5}") << QStringLiteral("must be a string");
        QTest::newRow("trailing slash") << QByteArray("{\"apiBaseUrl\":\"https://api.example.com/\"}")
                                        << QStringLiteral("slash");
    }

    void refusals() {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const QString path = writeConfig(QStringLiteral("bad.json"), text);
        try {
            loadConfigFile(path);
            // Reached only if loadConfigFile returned normally for a file that should be refused.
            QFAIL("the configuration was accepted");
        } catch (const AppError& e) {
            QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
        }
    }

    void acceptedBackendUrls_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("https") << QStringLiteral("https://api.example.com");
        // Plain http is accepted for IPv4 loopback, localhost and IPv6 loopback; validateConfig
        // must not throw for any row.
        QTest::newRow("loopback v4") << QStringLiteral("http://127.0.0.1:8780");
        QTest::newRow("localhost") << QStringLiteral("http://localhost:8780");
        QTest::newRow("loopback v6") << QStringLiteral("http://[::1]:8780");
    }

    void acceptedBackendUrls() {
        QFETCH(QString, url);
        AppConfig c;
        c.apiBaseUrl = url;
        validateConfig(c);
    }

    void namedFileMustExist() {
        // A file named with --config that does not exist throws AppError.
        QVERIFY_THROWS_EXCEPTION(AppError, loadConfig({QStringLiteral("x"), QStringLiteral("--config"),
                                                       QStringLiteral("/nonexistent/zelvo.json")}));
    }
};

ZELVO_TEST_MAIN(ConfigTest)
#include "test_config.moc"
