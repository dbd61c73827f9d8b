// The OpenVPN helper controller against a scripted BrixOVPN stand-in (support/scripted_brixovpn.h).

#include "backend/vpn/openvpn/ovpn_engine.h"
#include "backend/vpn/openvpn/windows_openvpn_service.h"
#include "platform/pause.h"
#include "platform/paths.h"
#include "support/environment.h"
#include "support/scripted_brixovpn.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;

namespace {

// Creates the parent folders first, so a nested fixture path such as
// data/openvpn/drivers/tun-setup can be written in one call. If open fails, QVERIFY2 records the
// failure with the path and returns from this helper only. Permissions are applied only when some
// are given; the empty default keeps the mode the file was created with.
void writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
    file.close();
    if (permissions) {
        file.setPermissions(permissions);
    }
}

// The folder that initialize extracts into and where it looks for an existing helper; the
// extraction test checks the files here.
QString helperDir() {
    return WindowsOpenVPNService::helperDir();
}

// Sets the output and exit code that the scripted BrixOVPN gives for one command. For example,
// script("status", "{}") makes later status calls answer an empty object with exit code 0.
void script(const QString& command, const QByteArray& output, int exitCode = 0) {
    test::scriptBrixOvpn(command, output, exitCode);
}

// Each recorded call is a full argument list that starts with the command, such as {"connect",
// "--json", "-c", path, ...}.
QList<QStringList> calls() {
    return test::brixOvpnCalls();
}

QList<QStringList> callsOf(const QString& command) {
    return test::brixOvpnCalls(command);
}

// Tests that need initialize to succeed call this first. Tests that must prove nothing ran also
// call it, so that any run would show up in calls().
void installStandIn() {
    test::installScriptedBrixOvpn();
}

} // namespace

class WindowsOpenVPNServiceTest : public QObject {
    Q_OBJECT

private slots:
    // Runs timed waits at a hundredth of their length. This lets periodic work such as the status
    // poll fire within the default wait of the QTRY macros.
    void initTestCase() { setTimeScale(0.01); }

    // Each test starts with an empty working folder, no data-folder override and no captured logs.
    // Log assertions then see only this test's output, and no profile or helper from an earlier
    // test remains.
    void init() {
        QDir(WindowsOpenVPNService::workingDir()).removeRecursively();
        qunsetenv("ZELVO_DATA_DIR");
        test::clearCapturedLogs();
    }

    // Extraction from the packaged files: the helper and the driver installer are required, the
    // optional file only warns, and an existing helper is used without copying anything.
    void extraction_data() {
        // existingHelper places a helper in helperDir before initialize. The packaged flags decide
        // which files exist under ZELVO_DATA_DIR/openvpn. initialized is the expected result of
        // initialize, and logLine is a substring the captured logs must contain.
        QTest::addColumn<bool>("existingHelper");
        QTest::addColumn<bool>("packagedInstaller");
        QTest::addColumn<bool>("packagedOptional");
        QTest::addColumn<bool>("initialized");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("everything packaged") << false << true << true << true << "✅ All files extracted successfully";
        QTest::newRow("optional file missing")
            << false << true << false << true << "Info: Optional file not found BrixOVPN.debug";
        // Without the driver installer, initialize fails and logs the error prefix. helperPath
        // stays empty and no status timer is created.
        QTest::newRow("driver installer missing") << false << false << true << false << "❌ Error extracting OpenVPN: ";
        // An existing helper makes initialize succeed even though neither the installer nor the
        // optional file is packaged.
        QTest::newRow("existing helper wins")
            << true << false << false << true << "✅ Using existing OpenVPN installation";
    }
    void extraction() {
        QFETCH(bool, existingHelper);
        QFETCH(bool, packagedInstaller);
        QFETCH(bool, packagedOptional);
        QFETCH(bool, initialized);
        QFETCH(QString, logLine);

        QTemporaryDir data;
        // Points the service at a fresh data folder. The BrixOVPN file is packaged in every row,
        // so only the installer and the optional file vary.
        qputenv("ZELVO_DATA_DIR", data.path().toLocal8Bit());
        writeFile(data.path() + "/openvpn/BrixOVPN", "#!/bin/sh\nexit 0\n");
        if (packagedInstaller) {
            writeFile(data.path() + "/openvpn/drivers/tun-setup", "#!/bin/sh\nexit 0\n");
        }
        if (packagedOptional) {
            writeFile(data.path() + "/openvpn/BrixOVPN.debug", "debug");
        }
        if (existingHelper) {
            writeFile(helperDir() + "/BrixOVPN", "#!/bin/sh\nexit 0\n");
        }

        WindowsOpenVPNService service;
        // waitFor drives the coroutine to completion before the checks below read the service's
        // fields.
        QCOMPARE(QCoro::waitFor(service.initialize()), initialized);
        QCOMPARE(service.helperPath.has_value(), initialized);
        QVERIFY2(!test::linesContaining({logLine}).isEmpty(), qPrintable(test::capturedLogs().join('\n')));
        // The poll timer exists exactly when initialize succeeded.
        QCOMPARE(service.statusTimer != nullptr, initialized);
        if (existingHelper) {
            // With an existing helper nothing is copied, so no drivers folder appears.
            QVERIFY(!QFileInfo::exists(helperDir() + "/drivers"));
        } else if (initialized) {
            const QFileInfo helper(helperDir() + "/BrixOVPN");
            QVERIFY(helper.isExecutable());
            QVERIFY(QFileInfo(helperDir() + "/drivers/tun-setup").isExecutable());
            QCOMPARE(QFileInfo::exists(helperDir() + "/BrixOVPN.debug"), packagedOptional);
            // Owner-only: nobody else may swap or read what the client runs.
            QCOMPARE(helper.permissions() &
                         (QFileDevice::WriteGroup | QFileDevice::WriteOther | QFileDevice::ReadOther),
                     QFileDevice::Permissions());
        }
    }

    // How each status reply is read: what getStatus answers, whether it is published and
    // whether currentStatus moves.
    void statusReplies_data() {
        // output and exitCode are scripted for the status command. published says whether
        // statusChanged fires once and currentStatus takes the new value.
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("published");
        QTest::newRow("connected") << QByteArray(R"({"connected": true, "ip_address": "10.8.0.2"})") << 0 << true
                                   << true;
        QTest::newRow("not connected") << QByteArray(R"({"connected": false, "drivers_installed": true})") << 0 << false
                                       << true;
        // A missing "connected" member counts as not connected, yet the reply is still published.
        QTest::newRow("member absent") << QByteArray("{}") << 0 << false << true;
        // A reply is published only when it is a JSON object whose "connected" and
        // "drivers_installed" members, where present, are booleans, and the exit code is 0.
        QTest::newRow("connected as text") << QByteArray(R"({"connected": "yes"})") << 0 << false << false;
        QTest::newRow("drivers flag as text")
            << QByteArray(R"({"connected": true, "drivers_installed": "yes"})") << 0 << false << false;
        QTest::newRow("html page") << QByteArray("<html>oops</html>") << 0 << false << false;
        QTest::newRow("array") << QByteArray("[true]") << 0 << false << false;
        // With a non-zero exit the reply is dropped even though it says connected, and no "Status
        // error" line is logged.
        QTest::newRow("non-zero exit") << QByteArray(R"({"connected": true})") << 3 << false << false;
    }
    void statusReplies() {
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(bool, connected);
        QFETCH(bool, published);

        installStandIn();
        WindowsOpenVPNService service;
        QVERIFY(QCoro::waitFor(service.initialize()));
        // Stops the poll so that only the explicit getStatus call runs the status command and
        // emits.
        service.statusTimer->stop();
        // A distinct starting value lets the test see that a rejected reply leaves currentStatus
        // unchanged.
        service.currentStatus = WindowsVPNStatus::connectingStatus();
        script("status", output, exitCode);
        QSignalSpy spy(&service, &WindowsOpenVPNService::statusChanged);

        const WindowsVPNStatus status = QCoro::waitFor(service.getStatus());
        QCOMPARE(status.connected, connected);
        // Every rejected reply reads as disconnected, including {"connected": true} with exit code
        // 3.
        QCOMPARE(status.state, connected ? WindowsVPNState::connected : WindowsVPNState::disconnected);
        QCOMPARE(spy.size(), published ? 1 : 0);
        QCOMPARE(service.currentStatus, published ? status : WindowsVPNStatus::connectingStatus());
        // For example, "<html>oops</html>" with exit code 0 counts as unreadable and must log
        // "Status error: ". A reply with exit code 3 must not.
        const bool unreadable = !published && exitCode == 0;
        QCOMPARE(!test::linesContaining({"Status error: "}).isEmpty(), unreadable);
    }

    // Connect arguments: user name and password only when given; the connecting status is
    // published; a second connect while connecting is refused.
    void connectArguments_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        // tail is what must follow "connect --json -c <path>" in the recorded call.
        QTest::addColumn<QStringList>("tail");
        QTest::newRow("no credentials") << ""
                                        << "" << QStringList();
        // The password contains a space and a double quote, and it must arrive unchanged as a
        // single argument.
        QTest::newRow("both") << "demo_windows"
                              << "p a\"ss" << QStringList{"-u", "demo_windows", "-p", "p a\"ss"};
        // Giving only a user name adds -u without -p.
        QTest::newRow("user only") << "demo_windows"
                                   << "" << QStringList{"-u", "demo_windows"};
    }
    void connectArguments() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, tail);

        installStandIn();
        WindowsOpenVPNService service;
        QVERIFY(QCoro::waitFor(service.initialize()));
        service.statusTimer->stop();
        // The profile text is saved and its path returned as an optional; the test needs a path to
        // connect with.
        const std::optional<QString> path = service.saveConfigContent("client\nremote 10.99.0.1\n");
        QVERIFY(path);
        QSignalSpy spy(&service, &WindowsOpenVPNService::statusChanged);

        QVERIFY(QCoro::waitFor(service.connect(*path, password, user)));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<WindowsVPNStatus>(), WindowsVPNStatus::connectingStatus());
        // The helper's connect call is recorded asynchronously after connect() answers, so this
        // waits for it with QTRY.
        QTRY_COMPARE(callsOf("connect").size(), 1);
        QCOMPARE(callsOf("connect").first(), (QStringList{"connect", "--json", "-c", *path} + tail));
        // Before connecting, check runs once. With no scripted check reply, install is not run.
        QCOMPARE(callsOf("check").size(), 1);
        QVERIFY(callsOf("install").isEmpty());

        // The status is now connecting, so a second connect is refused and logged.
        QVERIFY(!QCoro::waitFor(service.connect(*path, password, user)));
        QVERIFY(!test::linesContaining({"⚠️ Already connected or connecting"}).isEmpty());
        if (!password.isEmpty()) {
            // The password must never reach the captured logs.
            QVERIFY(test::linesContaining({password}).isEmpty());
        }
    }

    // Missing TUN device: the install command runs first; when it fails nothing is started.
    void connectInstallsDrivers_data() {
        QTest::addColumn<QByteArray>("installReply");
        QTest::addColumn<int>("installExit");
        QTest::addColumn<bool>("connects");
        QTest::newRow("install succeeds") << QByteArray(R"({"success": true})") << 0 << true;
        // A refusal with exit code 1 and a false "success" with exit code 0 both count as a failed
        // install.
        QTest::newRow("install refused") << QByteArray(R"({"success": false, "message": "root needed"})") << 1 << false;
        QTest::newRow("install says no") << QByteArray(R"({"success": false})") << 0 << false;
    }
    void connectInstallsDrivers() {
        QFETCH(QByteArray, installReply);
        QFETCH(int, installExit);
        QFETCH(bool, connects);

        installStandIn();
        // check reports the drivers as missing, which makes connect run install first.
        script("check", R"({"success": true, "drivers_installed": false})");
        script("install", installReply, installExit);
        WindowsOpenVPNService service;
        QVERIFY(QCoro::waitFor(service.initialize()));
        service.statusTimer->stop();
        const std::optional<QString> path = service.saveConfigContent("client\n");
        QVERIFY(path);

        QCOMPARE(QCoro::waitFor(service.connect(*path, QString(), QString())), connects);
        QCOMPARE(callsOf("install").size(), 1);
        if (connects) {
            QTRY_COMPARE(callsOf("connect").size(), 1);
            QCOMPARE(service.currentStatus, WindowsVPNStatus::connectingStatus());
        } else {
            QVERIFY(!test::linesContaining({"❌ Failed to install drivers"}).isEmpty());
            // Gives any asynchronous connect call time to be recorded before checking that none
            // was made.
            QTest::qWait(100);
            QVERIFY(callsOf("connect").isEmpty());
            // After a failed install the status ends disconnected, not connecting.
            QCOMPARE(service.currentStatus, WindowsVPNStatus::disconnectedStatus());
        }
    }

    // Disconnect always ends disconnected and answers true, whatever the helper says.
    void disconnectOutcomes_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("success") << QByteArray(R"({"success": true})") << 0 << "✅ Disconnected successfully";
        QTest::newRow("non-zero exit") << QByteArray(R"({"success": false, "message": "did not stop"})") << 1
                                       << "⚠️ Disconnect completed";
        // Unreadable output with exit code 0 logs the same warning as a non-zero exit.
        QTest::newRow("unreadable") << QByteArray("garbage") << 0 << "⚠️ Disconnect completed";
    }
    void disconnectOutcomes() {
        QFETCH(QByteArray, reply);
        QFETCH(int, exitCode);
        QFETCH(QString, logLine);

        installStandIn();
        script("disconnect", reply, exitCode);
        WindowsOpenVPNService service;
        QVERIFY(QCoro::waitFor(service.initialize()));
        service.statusTimer->stop();
        // Starts from connected. Disconnect must publish disconnecting and then disconnected, in
        // that order, whatever the reply.
        service.currentStatus = {WindowsVPNState::connected, true};
        QSignalSpy spy(&service, &WindowsOpenVPNService::statusChanged);

        QVERIFY(QCoro::waitFor(service.disconnect()));
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).value<WindowsVPNStatus>(), WindowsVPNStatus::disconnectingStatus());
        QCOMPARE(spy.at(1).at(0).value<WindowsVPNStatus>(), WindowsVPNStatus::disconnectedStatus());
        QCOMPARE(service.currentStatus, WindowsVPNStatus::disconnectedStatus());
        QVERIFY(!test::linesContaining({logLine}).isEmpty());
    }

    // The 5-second poll publishes what the helper reports.
    void pollPublishes() {
        installStandIn();
        script("status", R"({"connected": true})");
        WindowsOpenVPNService service;
        // The spy is attached before initialize, so it also counts publications that happen during
        // initialization.
        QSignalSpy spy(&service, &WindowsOpenVPNService::statusChanged);
        QVERIFY(QCoro::waitFor(service.initialize()));
        // Waits for at least two publications, then requires the latest one to match the scripted
        // status reply.
        QTRY_VERIFY(spy.size() >= 2);
        QCOMPARE(spy.last().at(0).value<WindowsVPNStatus>(), (WindowsVPNStatus{WindowsVPNState::connected, true}));
    }

    // Operations before initialize answer without running anything.
    void uninitialized() {
        installStandIn();
        WindowsOpenVPNService service;
        // getStatus answers disconnected without running the helper.
        QCOMPARE(QCoro::waitFor(service.getStatus()), WindowsVPNStatus::disconnectedStatus());
        QVERIFY(!QCoro::waitFor(service.connect("/nowhere", "pw", "user")));
        QVERIFY(!QCoro::waitFor(service.disconnect()));
        // checkSystem answers with driversInstalled false.
        QVERIFY(!QCoro::waitFor(service.checkSystem()).driversInstalled);
        QVERIFY(!QCoro::waitFor(service.installDrivers()));
        QVERIFY(calls().isEmpty());

        // An engine that has not connected has no service, so it gives no Windows status and no
        // status stream. disconnectOpenVpn runs nothing.
        OVPNEngine engine;
        QVERIFY(!QCoro::waitFor(engine.getWindowsStatus()).has_value());
        QVERIFY(engine.windowsStatusStream() == nullptr);
        QCoro::waitFor(engine.disconnectOpenVpn());
        QVERIFY(calls().isEmpty());
    }

    // The engine saves the profile owner-only and starts the helper with it.
    void engineConnectSavesProfileOwnerOnly() {
        installStandIn();
        OVPNEngine engine;
        // connectopenvpn sets up the service itself, initializing it and saving the profile,
        // before starting the helper.
        QVERIFY(QCoro::waitFor(
            engine.connectopenvpn("client\n<key>\nSECRET-KEY\n</key>\n", "pw-sentinel", "demo_windows")));
        QVERIFY(engine.windowsStatusStream() != nullptr);
        const QString path = WindowsOpenVPNService::workingDir() + "/config.ovpn";
        QFile profile(path);
        QVERIFY(profile.open(QIODevice::ReadOnly));
        QVERIFY(profile.readAll().contains("SECRET-KEY"));
        // ReadUser and WriteUser are masked out because Qt reports them for the current user. What
        // remains must be exactly owner read and write, with no group, other or execute bits.
        QCOMPARE(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QTRY_COMPARE(callsOf("connect").size(), 1);
        // Neither the password nor the key from the profile may appear in the logs.
        QVERIFY(test::linesContaining({"pw-sentinel", "SECRET-KEY"}).isEmpty());
        // Stops the poll so the engine's service does not keep running the status command after
        // the test.
        engine.service->statusTimer->stop();
    }
};

ZELVO_TEST_MAIN(WindowsOpenVPNServiceTest)
#include "test_windows_openvpn_service.moc"
