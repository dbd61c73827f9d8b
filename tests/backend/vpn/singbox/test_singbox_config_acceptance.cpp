/*
 * Acceptance tests that hand each generated sing-box configuration to the packaged sing-box
 * program and check how it reacts. Run writes the configuration, re-indented by
 * NetworkSingbox::_formatJson, into a temporary folder. It then sets each variable from
 * SingBoxWindowsService::deprecatedFeatureVariables to "true" and starts "run -c" on that file;
 * its destructor kills a process that is still running. One test waits for the start line and then
 * expects exit code 0 after terminate. The other test expects the program to exit on its own with
 * a non-zero code and a FATAL message naming the empty field.
 */
#include "backend/vpn/singbox/network_singbox.h"
#include "backend/vpn/singbox/singbox_config.h"
#include "backend/vpn/singbox/singbox_windows_service.h"
#include "platform/paths.h"
#include "support/environment.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;

namespace {

// The DNS-over-HTTPS URLs use IPv4 literals, the same form the built-in defaults have.
SingboxSettings settings() {
    return SingboxSettings{
        QStringLiteral("backend.example.test"),
        QStringLiteral("https://94.140.14.14/dns-query"),
        QStringLiteral("https://1.1.1.1/dns-query"),
        QStringLiteral("https://rules.example.test/geosite-cn.srs"),
        QStringLiteral("https://rules.example.test/geoip-cn.srs"),
    };
}

const QString kUuid = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// A password with a double quote, a backslash, a space and non-ASCII characters. It checks that
// escaping survives re-indenting and is accepted by sing-box.
const QString kOddPassword = QString::fromUtf8("p\"a\\ss wörd ✓");

// Runs `sing-box run -c FILE` on the configuration as the supervisor does: re-indented, with the
// supervisor's deprecated-feature variables, in a private folder. The mixed inbound goes to a free
// port so that the test does not depend on 2080 being free.
class Run {
public:
    explicit Run(const QString& configuration) {
        const QString path = m_dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(NetworkSingbox::_formatJson(configuration).toUtf8());
        file.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Sets every listed variable to "true", as the supervisor does.
        for (const QString& variable : SingBoxWindowsService::deprecatedFeatureVariables()) {
            env.insert(variable, QStringLiteral("true"));
        }
        env.insert(QStringLiteral("ZELVO_STANDIN_MIXED_PORT"), QStringLiteral("0"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_dir.path());
        // Arguments go as a list, so the file path is passed as one argument even if it contains
        // spaces.
        process.start(paths::assetPath(QStringLiteral("singbox/sing-box")),
                      {QStringLiteral("run"), QStringLiteral("-c"), path});
    }
    // The destructor body runs before the members are destroyed, so the process is killed before
    // m_dir removes the temporary folder.
    ~Run() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // True once the program reports that it runs (its start line on standard output).
    bool running() {
        // At most 100 rounds of up to 100 ms each, about 10 seconds. The loop ends early when the
        // start line appears or the process exits. Output is accumulated in out because the marker
        // may be split across reads.
        for (int i = 0; i < 100 && process.state() != QProcess::NotRunning; ++i) {
            out += process.readAllStandardOutput();
            if (out.contains("running in")) {
                return true;
            }
            process.waitForReadyRead(100);
        }
        // A last read picks up anything written just before the process exited.
        out += process.readAllStandardOutput();
        return out.contains("running in");
    }
    QProcess process;
    QByteArray out;

private:
    QTemporaryDir m_dir;
};

} // namespace

class SingboxConfigAcceptanceTest : public QObject {
    Q_OBJECT
private slots:
    // Every configuration the builders make starts sing-box, which then stops cleanly on SIGTERM.
    void startsWithEveryConfiguration_data() {
        QTest::addColumn<QString>("configuration");
        const SingboxSettings s = settings();
        QTest::newRow("hysteria2, ad blocking off")
            << SingboxConfig::getHysteriaConfig(false, kUuid, QStringLiteral("203.0.113.7"), 443, s);
        QTest::newRow("hysteria2, ad blocking on, odd password")
            << SingboxConfig::getHysteriaConfig(true, kOddPassword, QStringLiteral("vpn.example.test"), 443, s);
        QTest::newRow("tuic") << SingboxConfig::getTuicConfig(kUuid, QStringLiteral("203.0.113.8"), 443, s);
        QTest::newRow("vless, ad blocking on") << SingboxConfig::getVlessConfig(
            true, QStringLiteral("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"), QStringLiteral("198.51.100.20"), 8443,
            QStringLiteral("0123abcd"), QStringLiteral("www.example.org"), kUuid, s);
        // This row uses port 443 and an empty short id. The program must still start, unlike with
        // an empty uuid.
        QTest::newRow("vless, ad blocking off") << SingboxConfig::getVlessConfig(
            false, QStringLiteral("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"), QStringLiteral("198.51.100.20"), 443,
            QString(), QStringLiteral("www.example.org"), kUuid, s);
    }
    void startsWithEveryConfiguration() {
        QFETCH(QString, configuration);
        Run run(configuration);
        QVERIFY2(run.running(), run.process.readAllStandardError().constData());
        // A normal exit with code 0 after terminate means sing-box handled the signal and shut
        // down itself, rather than being killed or crashing.
        run.process.terminate();
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
    }

    // An empty server or credential is written as given; sing-box refuses to start with it.
    void refusesEmptyServerOrCredential_data() {
        QTest::addColumn<QString>("configuration");
        // message is a substring that must appear in the program's standard error.
        QTest::addColumn<QByteArray>("message");
        const SingboxSettings s = settings();
        QTest::newRow("hysteria2, empty server") << SingboxConfig::getHysteriaConfig(false, kUuid, QString(), 443, s)
                                                 << QByteArray("missing server address");
        QTest::newRow("hysteria2, empty password")
            << SingboxConfig::getHysteriaConfig(false, QString(), QStringLiteral("203.0.113.7"), 443, s)
            << QByteArray("missing password");
        // The first argument of getTuicConfig is empty here, and the error must mention "uuid".
        QTest::newRow("tuic, empty password")
            << SingboxConfig::getTuicConfig(QString(), QStringLiteral("203.0.113.8"), 443, s) << QByteArray("uuid");
        QTest::newRow("vless, empty uuid")
            << SingboxConfig::getVlessConfig(true, QStringLiteral("pk"), QStringLiteral("198.51.100.20"), 443,
                                             QStringLiteral("ab"), QStringLiteral("www.example.org"), QString(), s)
            << QByteArray("uuid");
        QTest::newRow("vless, empty server")
            << SingboxConfig::getVlessConfig(true, QStringLiteral("pk"), QString(), 443, QStringLiteral("ab"),
                                             QStringLiteral("www.example.org"), kUuid, s)
            << QByteArray("missing server address");
    }
    void refusesEmptyServerOrCredential() {
        QFETCH(QString, configuration);
        QFETCH(QByteArray, message);
        Run run(configuration);
        // No start line is awaited; the program must exit by itself within 10 seconds.
        QVERIFY(run.process.waitForFinished(10000));
        QVERIFY(run.process.exitCode() != 0);
        const QByteArray errors = run.process.readAllStandardError();
        // Both the word FATAL and the field-specific message are required. On failure, the whole
        // of standard error is shown.
        QVERIFY2(errors.contains("FATAL") && errors.contains(message), errors.constData());
    }
};

ZELVO_TEST_MAIN(SingboxConfigAcceptanceTest)
#include "test_singbox_config_acceptance.moc"
