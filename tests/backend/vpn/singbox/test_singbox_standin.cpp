/*
 * Tests the packaged sing-box executable at the asset path "singbox/sing-box" against the
 * behaviour the supervisor relies on. Each row first builds a configuration: the fixture's tunnel
 * object, changed by Edit lambdas that outbound, inbound and both compose. StandIn writes that
 * configuration to a temporary folder, starts the binary with the supervisor's environment
 * variables, reads the mixed inbound's port from standard output, and kills the process when it
 * goes out of scope. The tests cover refusals, which must print one FATAL line under both "run"
 * and "check". They also cover signal handling, the ZELVO_STANDIN_* steering variables, proxying
 * over HTTP, CONNECT and SOCKS5, loopback-only listening, and a port that is already taken.
 */
#include "platform/paths.h"
#include "singbox_fixtures.h"
#include "support/environment.h"

#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <memory>

using namespace zelvo;

namespace {

// Written into every generated configuration; each refusal and signal test checks that nothing the
// binary prints contains "SENTINEL", so any echo of configuration contents fails the test.
const QString kSentinel = QStringLiteral("SENTINEL-secret-7f3a");
// A well-formed UUID, so the vless row gets past UUID parsing and fails on the missing server
// instead.
const QString kUuid = QStringLiteral("5f8a3c1e-2b4d-4e6f-8a9b-0c1d2e3f4a5b");

// The variables the supervisor gives sing-box.
const QStringList kSupervisorVariables{"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS", "ENABLE_DEPRECATED_TUN_ADDRESS_X",
                                       "ENABLE_DEPRECATED_WIREGUARD_OUTBOUND", "ENABLE_DEPRECATED_INBOUND_OPTIONS"};

using Edit = std::function<void(QJsonObject&)>;

// Builds the fixture object for `port`, applies the optional edit and serialises it compactly; the
// default 2080 is used where the test never connects to the port.
QByteArray config(const Edit& edit = {}, quint16 port = 2080) {
    QJsonObject root = test::tunnelConfigObject(port, kSentinel);
    // An empty std::function converts to false, so config() with no edit returns the fixture
    // unchanged.
    if (edit) {
        edit(root);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Replaces member `key` of outbounds[index] (a null value removes it).
Edit outbound(int index, const QString& key, const QJsonValue& value) {
    // Captures by value because the returned lambda is stored in test rows and runs after this
    // call has returned.
    return [=](QJsonObject& root) {
        // QJsonObject and QJsonArray hand out copies, so the edited item must be written back into
        // the list and the list back into root, or the change is lost.
        QJsonArray list = root.value("outbounds").toArray();
        QJsonObject item = list.at(index).toObject();
        // A default QJsonValue is null, so outbound(0, "server", QJsonValue()) removes the member
        // instead of writing a JSON null.
        if (value.isNull()) {
            item.remove(key);
        } else {
            item.insert(key, value);
        }
        list[index] = item;
        root.insert("outbounds", list);
    };
}

// Same as outbound, applied to the "inbounds" array.
Edit inbound(int index, const QString& key, const QJsonValue& value) {
    return [=](QJsonObject& root) {
        QJsonArray list = root.value("inbounds").toArray();
        QJsonObject item = list.at(index).toObject();
        if (value.isNull()) {
            item.remove(key);
        } else {
            item.insert(key, value);
        }
        list[index] = item;
        root.insert("inbounds", list);
    };
}

// Runs the edits in order on the same root, so a later edit sees an earlier one; both(both(a, b),
// c) applies a, b, then c.
Edit both(const Edit& first, const Edit& second) {
    return [=](QJsonObject& root) {
        first(root);
        second(root);
    };
}

// Owns one sing-box child process and the temporary folder that holds its configuration. The
// destructor body kills the child before the members are destroyed, so the folder is removed only
// after the process has stopped.
class StandIn {
public:
    // Starts `sing-box <command> -c FILE` with the supervisor's variables, minus `drop`, plus `set`.
    StandIn(const QByteArray& configText, const QStringList& drop = {}, const QStringList& set = {},
            const QString& command = QStringLiteral("run")) {
        // The folder and config.json are deleted when the StandIn is destroyed.
        m_dir.setAutoRemove(true);
        const QString path = m_dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(configText);
        file.close();
        // Starts from the test's own environment and sets each supervisor variable to "true"
        // unless it is listed in `drop`; `set` is applied afterwards, so it can override one of
        // them, e.g. "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=1".
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : kSupervisorVariables) {
            if (!drop.contains(variable)) {
                env.insert(variable, QStringLiteral("true"));
            }
        }
        for (const QString& assignment : set) {
            // Splits at the first '=': "A=b=c" gives key "A" and value "b=c", and an entry with no
            // '=' gives the whole text as key with an empty value.
            env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
        }
        process.setProcessEnvironment(env);
        // start returns at once; callers wait with waitForFinished or mixedPort.
        process.start(paths::assetPath(QStringLiteral("singbox/sing-box")), {command, QStringLiteral("-c"), path});
    }
    // Kills and reaps a child that is still running, so no sing-box outlives its test row.
    ~StandIn() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The mixed inbound's address, from the start-up line on standard output.
    quint16 mixedPort() {
        QRegularExpressionMatch match;
        for (int i = 0; i < 2000 && !match.hasMatch(); ++i) {
            QTest::qWait(10);
            out += process.readAllStandardOutput();
            match = QRegularExpression(QStringLiteral("mixed inbound: 127\\.0\\.0\\.1:(\\d+)"))
                        .match(QString::fromUtf8(out));
        }
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }
    // Public so tests can wait on the process, read its exit code and drain its pipes directly.
    QProcess process;
    QByteArray out;

private:
    QTemporaryDir m_dir;
};

// Sends one HTTP request through `proxy` to the loopback target and answers the reply's bytes.
QByteArray fetchThroughSocket(const QNetworkProxy& proxy, quint16 targetPort) {
    QTcpSocket socket;
    socket.setProxy(proxy);
    QByteArray received;
    // Chunks of the reply may arrive over several readyRead signals, so they are appended.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&]() { received += socket.readAll(); });
    socket.connectToHost(QStringLiteral("127.0.0.1"), targetPort);
    // Waits up to about 5 s for the proxied connection; if it never connects, the write below has
    // no effect and an empty result fails the caller's check.
    for (int i = 0; i < 500 && socket.state() != QAbstractSocket::ConnectedState; ++i) {
        QTest::qWait(10);
    }
    // "Connection: close" makes the server end the exchange after one reply.
    socket.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The body of /ping is "pong", so a reply ending in it is complete; otherwise it gives up
    // after about 5 s.
    for (int i = 0; i < 500 && !received.endsWith("pong"); ++i) {
        QTest::qWait(10);
    }
    return received;
}

// Connects directly, bypassing any application proxy. The loop ends on success, on refusal (the
// state falls back to Unconnected) or after about 2 s; a timeout counts as not accepting.
bool portAccepts(const QHostAddress& address, quint16 port) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(address, port);
    for (int i = 0; i < 200 && socket.state() != QAbstractSocket::ConnectedState &&
                    socket.state() != QAbstractSocket::UnconnectedState;
         ++i) {
        QTest::qWait(10);
    }
    return socket.state() == QAbstractSocket::ConnectedState;
}

} // namespace

// Runs each slot as a Qt Test case; a slot with a matching _data slot runs once per row.
class SingboxStandinTest : public QObject {
    Q_OBJECT

private slots:
    // Columns: configuration text, supervisor variables to leave unset, extra NAME=value
    // assignments, and a substring the single FATAL line must contain.
    void refusesWhatSingBoxRefuses_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("drop");
        QTest::addColumn<QStringList>("set");
        QTest::addColumn<QString>("message");

        const QStringList none;
        // Truncated JSON that carries the sentinel, so the row also proves a decode error does not
        // echo the input.
        QTest::newRow("not JSON") << QByteArray("{\"password\": \"SENTINEL-secret-7f3a\"") << none << none
                                  << "decode config at ";
        QTest::newRow("root is an array") << QByteArray("[]") << none << none << "cannot unmarshal array";
        QTest::newRow("no inbounds") << config([](QJsonObject& r) { r.remove("inbounds"); }) << none << none
                                     << "missing required member \"inbounds\"";
        QTest::newRow("no outbounds") << config([](QJsonObject& r) { r.remove("outbounds"); }) << none << none
                                      << "missing required member \"outbounds\"";
        QTest::newRow("outbounds not an array") << config([](QJsonObject& r) { r.insert("outbounds", QJsonObject{}); })
                                                << none << none << "outbounds: json: cannot unmarshal object";
        QTest::newRow("hysteria2 without server") << config(outbound(0, "server", QJsonValue())) << none << none
                                                  << "initialize outbound[0]: missing server address";
        QTest::newRow("hysteria2 with empty server")
            << config(outbound(0, "server", "")) << none << none << "initialize outbound[0]: missing server address";
        QTest::newRow("hysteria2 without port") << config(outbound(0, "server_port", QJsonValue())) << none << none
                                                << "initialize outbound[0]: missing server_port";
        // 70000 is above the uint16 maximum of 65535.
        QTest::newRow("hysteria2 port out of range") << config(outbound(0, "server_port", 70000)) << none << none
                                                     << "server_port: json: cannot unmarshal number into uint16";
        QTest::newRow("hysteria2 without password") << config(outbound(0, "password", QJsonValue())) << none << none
                                                    << "initialize outbound[0]: missing password";
        QTest::newRow("hysteria2 with empty password")
            << config(outbound(0, "password", "")) << none << none << "initialize outbound[0]: missing password";
        QTest::newRow("tuic without uuid")
            << config(outbound(0, "type", "tuic")) << none << none << "initialize outbound[0]: missing uuid";
        QTest::newRow("vless with a malformed uuid")
            << config(both(outbound(0, "type", "vless"), outbound(0, "uuid", kSentinel))) << none << none
            << "parse uuid";
        QTest::newRow("vless without server")
            << config(both(both(outbound(0, "type", "vless"), outbound(0, "uuid", kUuid)),
                           outbound(0, "server", QJsonValue())))
            << none << none << "missing server address";
        QTest::newRow("unknown outbound type") << config(outbound(0, "type", "hysteria3")) << none << none
                                               << "outbounds[0]: unknown outbound type: hysteria3";
        QTest::newRow("unknown inbound type")
            << config(inbound(1, "type", "mixer")) << none << none << "inbounds[1]: unknown inbound type: mixer";
        // The unedited fixture uses the legacy special outbounds (the signal test expects their
        // WARN line), so dropping only this variable is enough for a refusal.
        QTest::newRow("special outbounds without their variable")
            << config() << QStringList{"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"} << none
            << "legacy special outbounds is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.13.0, "
               "checkout "
               "documentation for migration: "
               "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions; "
               "to continuing using this feature, set environment variable ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true";
        QTest::newRow("sniffing fields without their variable")
            << config() << QStringList{"ENABLE_DEPRECATED_INBOUND_OPTIONS"} << none
            << "legacy inbound fields is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.13.0";
        // Overrides the supervisor's "true" with "yes", which must be refused, whereas "1" is
        // accepted in runsUntilSignalled.
        QTest::newRow("variable that is not a boolean")
            << config() << none << QStringList{"ENABLE_DEPRECATED_INBOUND_OPTIONS=yes"}
            << "set environment variable ENABLE_DEPRECATED_INBOUND_OPTIONS=true";
        QTest::newRow("legacy tun address without its variable")
            << config(inbound(0, "inet4_address", "172.19.0.1/30")) << QStringList{"ENABLE_DEPRECATED_TUN_ADDRESS_X"}
            << none << "set environment variable ENABLE_DEPRECATED_TUN_ADDRESS_X=true";
        // Appends a wireguard outbound and leaves the fixture's outbounds as they are.
        QTest::newRow("wireguard outbound without its variable")
            << config([](QJsonObject& r) {
                   QJsonArray list = r.value("outbounds").toArray();
                   list.append(QJsonObject{{"type", "wireguard"}, {"tag", "wg"}});
                   r.insert("outbounds", list);
               })
            << QStringList{"ENABLE_DEPRECATED_WIREGUARD_OUTBOUND"} << none
            << "set environment variable ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true";
        // Points route.final at a tag that no outbound has.
        QTest::newRow("final outbound missing") << config([](QJsonObject& r) {
            QJsonObject route = r.value("route").toObject();
            route.insert("final", "nowhere");
            r.insert("route", route);
        }) << none << none << "default outbound not found: nowhere";
    }

    // Each row runs under both "run" and "check"; the StandIn lives inside the loop, so the first
    // child is gone before the second starts.
    void refusesWhatSingBoxRefuses() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, drop);
        QFETCH(QStringList, set);
        QFETCH(QString, message);
        for (const QString& command : {QStringLiteral("run"), QStringLiteral("check")}) {
            StandIn standIn(text, drop, set, command);
            QVERIFY(standIn.process.waitForFinished(10000));
            QCOMPARE(standIn.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(standIn.process.exitCode(), 1);
            const QString err = QString::fromUtf8(standIn.process.readAllStandardError());
            // SkipEmptyParts drops the empty piece after the trailing newline, so a one-line error
            // counts as one line.
            const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QVERIFY2(lines.size() == 1 && lines.first().startsWith(QStringLiteral("FATAL[0000] ")), qPrintable(err));
            QVERIFY2(lines.first().contains(message), qPrintable(err));
            QVERIFY2(!err.contains(QStringLiteral("SENTINEL")), qPrintable(err));
            QVERIFY(standIn.process.readAllStandardOutput().isEmpty());
        }
    }

    void runsUntilSignalled_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    // Uses a free port so the child can really listen; a non-zero mixedPort shows it got that far,
    // and the 100 ms wait checks that it stays up until it is signalled.
    void runsUntilSignalled() {
        QFETCH(int, signal);
        StandIn standIn(config({}, test::freeLoopbackPort()), {}, {"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=1"});
        QVERIFY(standIn.mixedPort() != 0);
        QTest::qWait(100);
        QCOMPARE(standIn.process.state(), QProcess::Running);
        ::kill(pid_t(standIn.process.processId()), signal);
        QVERIFY(standIn.process.waitForFinished(10000));
        QCOMPARE(standIn.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(standIn.process.exitCode(), 0);
        // At level "warn" only the deprecation warnings of 1.12 show; none is fatal.
        const QString err = QString::fromUtf8(standIn.process.readAllStandardError());
        QVERIFY(err.contains(QStringLiteral(" WARN legacy DNS servers is deprecated in sing-box 1.12.0")));
        QVERIFY(err.contains(QStringLiteral(" WARN legacy special outbounds is deprecated")));
        QVERIFY(!err.contains(QStringLiteral("FATAL")) && !err.contains(QStringLiteral("INFO")));
        QVERIFY(!err.contains(QStringLiteral("SENTINEL")));
    }

    // Exercises the ZELVO_STANDIN_* variables: a timed exit with a chosen code and no proxy, then
    // a child that ignores SIGTERM, then the "version" command.
    void steering() {
        {
            StandIn standIn(
                config(), {},
                {"ZELVO_STANDIN_EXIT_AFTER_MS=50", "ZELVO_STANDIN_EXIT_CODE=7", "ZELVO_STANDIN_NO_PROXY=1"});
            QVERIFY(standIn.process.waitForFinished(10000));
            QCOMPARE(standIn.process.exitCode(), 7);
            // With ZELVO_STANDIN_NO_PROXY the start-up line still appears but names no address.
            QVERIFY(standIn.process.readAllStandardOutput().contains("mixed inbound: none"));
        }
        {
            // ZELVO_STANDIN_MIXED_PORT=0 replaces the configured port, and the line read by
            // mixedPort must still report a non-zero port.
            StandIn standIn(config(), {}, {"ZELVO_STANDIN_IGNORE_SIGTERM=1", "ZELVO_STANDIN_MIXED_PORT=0"});
            const quint16 port = standIn.mixedPort();
            QVERIFY(port != 0);
            standIn.process.terminate();
            // terminate sends SIGTERM, which is ignored here, so the process is still running
            // after 300 ms and only kill ends it.
            QVERIFY(!standIn.process.waitForFinished(300));
            standIn.process.kill();
            QVERIFY(standIn.process.waitForFinished(5000));
        }
        QProcess version;
        version.start(paths::assetPath(QStringLiteral("singbox/sing-box")), {QStringLiteral("version")});
        QVERIFY(version.waitForFinished(5000));
        QCOMPARE(version.exitCode(), 0);
        QVERIFY(version.readAllStandardOutput().startsWith("sing-box version 1.12."));
    }

    void mixedInboundProxies_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("HTTP absolute URI") << QStringLiteral("absolute");
        QTest::newRow("HTTP CONNECT") << QStringLiteral("connect");
        QTest::newRow("SOCKS5") << QStringLiteral("socks5");
    }

    // Starts a loopback HTTP target that answers /ping with "pong"; listen returns 0 on failure.
    // The mixed inbound must report exactly the requested port before any traffic is sent.
    void mixedInboundProxies() {
        QFETCH(QString, mode);
        QHttpServer target;
        target.route(QStringLiteral("/ping"), []() { return QStringLiteral("pong"); });
        const quint16 targetPort = target.listen(QHostAddress::LocalHost);
        QVERIFY(targetPort != 0);
        const quint16 port = test::freeLoopbackPort();
        StandIn standIn(config({}, port));
        QCOMPARE(standIn.mixedPort(), port);

        if (mode == QStringLiteral("absolute")) {
            QNetworkAccessManager manager;
            // QNetworkAccessManager sends a plain http URL to an HTTP proxy as a request with an
            // absolute URI, unlike the CONNECT path below.
            manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
            std::unique_ptr<QNetworkReply> reply(
                manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/ping").arg(targetPort)))));
            QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), QByteArray("pong"));
        } else {
            const auto type = mode == QStringLiteral("connect") ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy;
            const QByteArray reply =
                fetchThroughSocket(QNetworkProxy(type, QStringLiteral("127.0.0.1"), port), targetPort);
            QVERIFY2(reply.startsWith("HTTP/1.1 200") && reply.endsWith("pong"), reply.constData());
        }

        // A target that does not answer gives the client an error, not a hang.
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
        std::unique_ptr<QNetworkReply> failed(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(test::freeLoopbackPort())))));
        QTRY_VERIFY_WITH_TIMEOUT(failed->isFinished(), 10000);
        QCOMPARE(failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 502);
    }

    void listensOnLoopbackOnly() {
        const quint16 port = test::freeLoopbackPort();
        StandIn standIn(config(inbound(1, "listen", "0.0.0.0"), port));
        QCOMPARE(standIn.mixedPort(), port);
        QVERIFY(portAccepts(QHostAddress::LocalHost, port));
        bool checked = false;
        // Every non-loopback IPv4 address of the machine must refuse the port; a machine with none
        // only gets a warning.
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol) {
                QVERIFY2(!portAccepts(address, port), qPrintable(address.toString()));
                checked = true;
            }
        }
        if (!checked) {
            qWarning("no non-loopback IPv4 address to check against");
        }
    }

    void busyPortIsFatal() {
        // Binding port 0 takes a free ephemeral port, which the configuration then asks sing-box
        // to use as well.
        QTcpServer occupier;
        QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
        StandIn standIn(config({}, occupier.serverPort()));
        QVERIFY(standIn.process.waitForFinished(10000));
        QCOMPARE(standIn.process.exitCode(), 1);
        const QString err = QString::fromUtf8(standIn.process.readAllStandardError());
        // The clash must end the run with exit code 1 and a FATAL "start service" line that names
        // the busy port.
        QVERIFY2(err.contains(QStringLiteral(" FATAL start service: ")) &&
                     err.contains(QStringLiteral("start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:%1")
                                      .arg(occupier.serverPort())),
                 qPrintable(err));
    }
};

ZELVO_TEST_MAIN(SingboxStandinTest)
#include "test_singbox_standin.moc"
