/*
 * Tests the sing-box supervisor through the SingBoxWindowsService and NetworkSingbox singletons,
 * running the packaged binary and steering it with ZELVO_STANDIN_* variables that cleanup clears.
 * initTestCase installs one status callback for the whole run, recording each status and connected
 * flag in order. init kills any sing-box by image name and clears the recordings and the service
 * log, so each test starts from no running process. Coroutines are driven to completion
 * synchronously by run and errorOf. cleanupTestCase checks that the configuration secret never
 * reached a captured log line.
 */
#include "backend/vpn/singbox/network_singbox.h"
#include "backend/vpn/singbox/singbox_windows_service.h"
#include "platform/app_error.h"
#include "platform/pause.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "singbox_fixtures.h"
#include "support/environment.h"
#include "support/process_isolation.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <sys/stat.h>

using namespace zelvo;

namespace {

// Includes a quote, a backslash and a non-ASCII character, so the JSON escaping in the written
// configuration and in any log is exercised too.
const QString kSentinel = QStringLiteral("SENTINEL-hy2-pass\"\\-秘");

// Blocks in a nested event loop until the task has finished and returns its value; the overload
// below covers Task<void>.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<void>&& task) {
    QCoro::waitFor(std::move(task));
}

// QCoro::waitFor never returns when the task throws; this catches the error inside the task.
QCoro::Task<void> capture(QCoro::Task<void> task, std::optional<QString>* error) {
    try {
        co_await std::move(task);
    } catch (const std::exception& caught) {
        *error = errorText(caught);
    }
}

// Returns nullopt when the task completed without throwing, else the text from errorText.
std::optional<QString> errorOf(QCoro::Task<void>&& task) {
    std::optional<QString> error;
    QCoro::waitFor(capture(std::move(task), &error));
    return error;
}

// One shared instance, so its logs, process handle and flags persist between tests unless init and
// cleanup reset them.
SingBoxWindowsService& service() {
    return SingBoxWindowsService::instance();
}

NetworkSingbox& facade() {
    return NetworkSingbox::instance();
}

// The config_*.json files in the working folder; several tests require this list to be empty once
// sing-box is gone, so no credentials stay on disk.
QStringList configFiles() {
    return QDir(SingBoxWindowsService::workingFolder()).entryList({QStringLiteral("config_*.json")}, QDir::Files);
}

// Returns the permission bits including setuid, setgid and sticky, or -1 if stat fails; a file
// readable and writable by its owner only gives 0600.
int fileMode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    return int(info.st_mode & 07777);
}

// Substring search over the service's log lines, which carry a timestamp prefix, so callers match
// on the text after it.
bool logged(const QString& text) {
    for (const QString& line : std::as_const(service().logs)) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

// Steering variables that tests set with qputenv; cleanup unsets them so a later test's child does
// not inherit them.
const QStringList kSteering{"ZELVO_STANDIN_EXIT_AFTER_MS", "ZELVO_STANDIN_EXIT_CODE",  "ZELVO_STANDIN_IGNORE_SIGTERM",
                            "ZELVO_STANDIN_NO_PROXY",      "ZELVO_STANDIN_MIXED_PORT", "ZELVO_STANDIN_STDOUT_LINES",
                            "ZELVO_STANDIN_STDERR_LINES"};

} // namespace

class SingboxSupervisorTest : public QObject {
    Q_OBJECT

    QStringList m_statuses;
    // Parallel to m_statuses: entry i of each comes from the same callback invocation.
    QList<bool> m_flags;

    // A stand-in started by the test itself (another program, as far as the supervisor knows).
    qint64 startForeignSingBox() {
        const QString folder = test::homeDir() + QStringLiteral("/foreign");
        QDir().mkpath(folder);
        const QString config = folder + QStringLiteral("/config.json");
        QFile file(config);
        // Truncate so a previous run's longer file leaves no trailing bytes.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(test::tunnelConfig(test::freeLoopbackPort(), kSentinel).toUtf8());
        file.close();
        QProcess starter;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : SingBoxWindowsService::deprecatedFeatureVariables()) {
            env.insert(variable, QStringLiteral("true"));
        }
        starter.setProcessEnvironment(env);
        starter.setProgram(paths::assetPath(SingBoxWindowsService::kAssetKey));
        starter.setArguments({QStringLiteral("run"), QStringLiteral("-c"), config});
        starter.setStandardOutputFile(QProcess::nullDevice());
        starter.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!starter.startDetached(&pid)) {
            return 0;
        }
        for (int i = 0; i < 200 && !processes::findByImageName(SingBoxWindowsService::kImageName).contains(pid); ++i) {
            QTest::qWait(10);
        }
        return pid;
    }

private slots:
    void initTestCase() {
        setTimeScale(0.5);
        // The supervisor itself must give sing-box the variables for the deprecated features.
        for (const QString& variable : SingBoxWindowsService::deprecatedFeatureVariables()) {
            qunsetenv(variable.toLatin1().constData());
        }
        QVERIFY2(QFileInfo(paths::assetPath(SingBoxWindowsService::kAssetKey)).isExecutable(),
                 "packaged sing-box missing");
        // Without a private process table, init and cleanup kill every sing-box process on the
        // machine by image name.
        if (!test::inPrivateProcessTable()) {
            qWarning("running against the machine's process table: other sing-box processes are affected");
        }
        // Installed once; the tests clear the recordings and never replace the callback.
        facade().setStatusCallback([this](const QString& status, bool connected) {
            m_statuses.append(status);
            m_flags.append(connected);
        });
    }

    // Runs before each test; QTRY_VERIFY gives the killed processes time to disappear from the
    // process table before anything starts.
    void init() {
        processes::forceKillByImageName(SingBoxWindowsService::kImageName);
        QTRY_VERIFY(!processes::isRunning(SingBoxWindowsService::kImageName));
        m_statuses.clear();
        m_flags.clear();
        service().logs.clear();
    }

    // Stops through the supervisor first, then kills any leftover by image name. The facade flags
    // are reset because facadeKeepsRequestsApart sets them directly.
    void cleanup() {
        if (service().process != nullptr || service()._isRunning) {
            run(service().stop());
        }
        processes::forceKillByImageName(SingBoxWindowsService::kImageName);
        for (const QString& name : kSteering) {
            qunsetenv(name.toLatin1().constData());
        }
        facade().isConnecting = false;
        facade().isDisconnecting = false;
    }

    void cleanupTestCase() {
        // Nothing of the configuration's credentials reached any log line (of which there are many).
        QVERIFY(test::capturedLogs().size() > 100);
        QCOMPARE(test::linesContaining({kSentinel, QStringLiteral("SENTINEL")}), QStringList());
    }

    void startWatchAndStopByHandle() {
        QDir().mkpath(SingBoxWindowsService::workingFolder());
        // A leftover config_1.json that a successful start must delete.
        const QString stale = QDir(SingBoxWindowsService::workingFolder()).filePath(QStringLiteral("config_1.json"));
        QFile staleFile(stale);
        QVERIFY(staleFile.open(QIODevice::WriteOnly));
        staleFile.close();

        QHttpServer target;
        target.route(QStringLiteral("/ping"), []() { return QStringLiteral("pong"); });
        const quint16 targetPort = target.listen(QHostAddress::LocalHost);
        QVERIFY(targetPort != 0);
        const quint16 mixedPort = test::freeLoopbackPort();

        run(facade().connect(test::tunnelConfig(mixedPort, kSentinel)));
        // Both statuses come with connected == false: "started" reports the child as launched, not
        // as a connected tunnel.
        QCOMPARE(m_statuses, (QStringList{"connecting", "started"}));
        QCOMPARE(m_flags, (QList<bool>{false, false}));
        QVERIFY(service().process != nullptr);
        // The recorded pid must be the pid of the held QProcess, which stop later uses to end it
        // by handle.
        QCOMPARE(service().pid, std::optional<qint64>(service().process->processId()));
        QVERIFY(service()._isRunning);
        QCOMPARE(run(facade().getVPNStatus()), QStringLiteral("started"));

        // One configuration file, owner-only, re-indented with two spaces; the stale one is gone.
        const QStringList files = configFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY(!QFileInfo::exists(stale));
        const QString path = QDir(SingBoxWindowsService::workingFolder()).filePath(files.first());
        QCOMPARE(fileMode(path), 0600);
        QFile config(path);
        QVERIFY(config.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(config.readAll());
        // The file holds the configuration as _formatJson re-indents it, with the sentinel intact.
        QCOMPARE(written, NetworkSingbox::_formatJson(test::tunnelConfig(mixedPort, kSentinel)));
        QVERIFY(written.startsWith(QStringLiteral("{\n  \"")));
        QVERIFY(logged(QStringLiteral("📁 Config: ") + path));

        // The child runs in the configuration's folder and its output reaches the log.
        QTRY_VERIFY(!service().recentStdout.isEmpty());
        // The first stdout line reports the folder the child runs in, which must be the working
        // folder.
        QVERIFY(service().recentStdout.first().contains(QStringLiteral("running in ") +
                                                        SingBoxWindowsService::workingFolder()));
        QVERIFY(logged(QStringLiteral("📤 sing-box stand-in")));
        QTRY_VERIFY(logged(QStringLiteral("⚠️  STDERR: ")));
        QVERIFY(logged(QStringLiteral("✅ sing-box started successfully (PID: %1)").arg(*service().pid)));

        // The mixed inbound really carries traffic.
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), mixedPort));
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/ping").arg(targetPort)))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("pong"));

        m_statuses.clear();
        // Ending by handle must succeed without the image-name fallback, and every trace of the
        // run (config file, handle, pid) must be cleared.
        QVERIFY(run(service().stop()));
        QCOMPARE(m_statuses.first(), QStringLiteral("disconnecting"));
        QCOMPARE(m_statuses.last(), QStringLiteral("disconnected"));
        QVERIFY(logged(QStringLiteral("✅ Process terminated via handle (exit code: 0)")));
        QVERIFY(logged(QStringLiteral("🛑 sing-box exited with code: 0")));
        QVERIFY(logged(QStringLiteral("✅ Verified: sing-box is not running")));
        QVERIFY(!logged(QStringLiteral("🔄 Attempting to kill by image name")));
        QCOMPARE(configFiles(), QStringList());
        QVERIFY(service().process == nullptr);
        QCOMPARE(service().pid, std::nullopt);
        QCOMPARE(run(facade().getVPNStatus()), QStringLiteral("stopped"));
        // Every log line must begin with an "[hh:mm:ss] " timestamp.
        for (const QString& line : std::as_const(service().logs)) {
            QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] ")).match(line).hasMatch(),
                     qPrintable(line));
        }
    }

    void startUpProbe_data() {
        QTest::addColumn<bool>("foreign");
        QTest::newRow("sing-box left running") << true;
        QTest::newRow("nothing running") << false;
    }

    // Runs once with a detached sing-box left running and once with none. init must report
    // "connected" (flag true) or "disconnected" accordingly, and it never takes a handle to a
    // process it did not start.
    void startUpProbe() {
        QFETCH(bool, foreign);
        const qint64 foreignPid = foreign ? startForeignSingBox() : 0;
        QVERIFY(!foreign || foreignPid > 0);
        service().init();
        // init reports its status asynchronously, so the test waits for the first callback.
        QTRY_COMPARE(m_statuses.size(), 1);
        QCOMPARE(m_statuses.first(), foreign ? QStringLiteral("connected") : QStringLiteral("disconnected"));
        QCOMPARE(m_flags.first(), foreign);
        QCOMPARE(service()._isRunning, foreign);
        QVERIFY(service().process == nullptr);
        if (!foreign) {
            QVERIFY(logged(QStringLiteral("✅ No existing sing-box process detected")));
            return;
        }
        // The pid comes from the process-table probe, so getVPNStatus reports "started" for a
        // foreign process as well.
        QCOMPARE(service().pid, std::optional<qint64>(foreignPid));
        QVERIFY(logged(QStringLiteral("📍 Found existing PID: %1").arg(foreignPid)));
        QCOMPARE(run(facade().getVPNStatus()), QStringLiteral("started"));

        // Without a handle only the kill by image name can end it.
        m_statuses.clear();
        run(facade().disconnect());
        QVERIFY(logged(QStringLiteral("🔄 Attempting to kill by image name...")));
        QVERIFY(logged(QStringLiteral("✅ Successfully killed sing-box by image name")));
        QVERIFY(logged(QStringLiteral("✅ Verified: sing-box is not running")));
        QCOMPARE(m_statuses, (QStringList{"disconnecting", "disconnected"}));
        QVERIFY(!processes::findByImageName(SingBoxWindowsService::kImageName).contains(foreignPid));
        QCOMPARE(run(facade().getVPNStatus()), QStringLiteral("stopped"));
    }

    void startKillsAForeignSingBox() {
        const qint64 foreignPid = startForeignSingBox();
        QVERIFY(foreignPid > 0);
        // Connecting must first end the foreign process, leaving the supervisor's own child as the
        // only sing-box running.
        run(facade().connect(test::tunnelConfig(test::freeLoopbackPort(), kSentinel)));
        QVERIFY(logged(QStringLiteral("⚠️  Found existing sing-box process, terminating...")));
        const QList<qint64> running = processes::findByImageName(SingBoxWindowsService::kImageName);
        QVERIFY(!running.contains(foreignPid));
        QCOMPARE(running, (QList<qint64>{service().process->processId()}));
    }

    void forceKillWhenTerminationIsIgnored() {
        // Makes the child ignore SIGTERM, so the graceful stop times out and the supervisor must
        // fall back to a forced kill, logged with exit code -1.
        qputenv("ZELVO_STANDIN_IGNORE_SIGTERM", "1");
        run(facade().connect(test::tunnelConfig(test::freeLoopbackPort(), kSentinel)));
        QVERIFY(service().process != nullptr);
        // Its start-up line comes after it has set up its signal handling.
        QTRY_VERIFY_WITH_TIMEOUT(!service().recentStdout.isEmpty(), 20000);
        QVERIFY(run(service().stop()));
        QVERIFY(logged(QStringLiteral("⚠️  Timeout waiting for graceful shutdown, force killing...")));
        QVERIFY(logged(QStringLiteral("✅ Process terminated via handle (exit code: -1)")));
        QVERIFY(logged(QStringLiteral("✅ Verified: sing-box is not running")));
        QVERIFY(!processes::isRunning(SingBoxWindowsService::kImageName));
        QCOMPARE(configFiles(), QStringList());
    }

    // Rows: one child told to exit with code 3 after 0 ms, and one that refuses an empty password.
    // Each row gives the expected exit log line and a stderr line.
    void childThatEndsAtOnce_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QByteArray>("exitAfter");
        QTest::addColumn<QString>("exitLine");
        QTest::addColumn<QString>("stderrLine");
        QTest::newRow("exits on its own") << test::tunnelConfig(test::freeLoopbackPort(), kSentinel) << QByteArray("0")
                                          << QStringLiteral("🛑 sing-box exited with code: 3")
                                          << QStringLiteral("stand-in: exiting after 0 ms with code 3");
        QTest::newRow("refuses its configuration")
            << test::tunnelConfig(test::freeLoopbackPort(), QString(), QJsonObject{{"password", ""}}) << QByteArray()
            << QStringLiteral("🛑 sing-box exited with code: 1")
            << QStringLiteral("⚠️  STDERR: FATAL[0000] create service: initialize outbound[0]: missing password");
    }

    void childThatEndsAtOnce() {
        QFETCH(QString, config);
        QFETCH(QByteArray, exitAfter);
        QFETCH(QString, exitLine);
        QFETCH(QString, stderrLine);
        if (!exitAfter.isEmpty()) {
            qputenv("ZELVO_STANDIN_EXIT_AFTER_MS", exitAfter);
            qputenv("ZELVO_STANDIN_EXIT_CODE", "3");
            qputenv("ZELVO_STANDIN_STDOUT_LINES", "250");
        }
        // The start itself succeeded, so connect raises nothing; the exit follows "started".
        run(facade().connect(config));
        // On a loaded machine the exit may come only after connect has returned; the order holds.
        QTRY_COMPARE_WITH_TIMEOUT(m_statuses, (QStringList{"connecting", "started", "disconnected"}), 20000);
        QVERIFY(logged(exitLine));
        QVERIFY(logged(stderrLine));
        QVERIFY(logged(QStringLiteral("--- Recent stderr (last ")));
        if (!exitAfter.isEmpty()) {
            // Output is bounded to the newest 200 lines per pipe.
            QVERIFY(logged(QStringLiteral("--- Recent stdout (last 200) ---")));
            QVERIFY(logged(QStringLiteral("📤 stand-in stdout line 250")));
        }
        // After the early exit the supervisor must have dropped its handle, its running flag, its
        // buffered stdout and the configuration file.
        QVERIFY(service().process == nullptr);
        QVERIFY(!service()._isRunning);
        QVERIFY(service().recentStdout.isEmpty());
        QCOMPARE(configFiles(), QStringList());
        QCOMPARE(run(facade().getVPNStatus()), QStringLiteral("stopped"));
    }

    void configurationRefusedBeforeStart_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("message");
        QTest::newRow("array") << QStringLiteral("[]") << QStringLiteral("❌ Invalid JSON: Root must be an object");
        QTest::newRow("not JSON") << QStringLiteral("SENTINEL not json {") << QStringLiteral("❌ Invalid JSON: ");
        QTest::newRow("no outbounds") << QStringLiteral("{\"inbounds\":[],\"password\":\"SENTINEL\"}")
                                      << QStringLiteral("❌ Missing required field: outbounds");
        QTest::newRow("no inbounds") << QStringLiteral("{\"outbounds\":[]}")
                                     << QStringLiteral("❌ Missing required field: inbounds");
    }

    // validateConfig alone must reject the text. The log is cleared afterwards, so the expected
    // message has to come from the connect path.
    void configurationRefusedBeforeStart() {
        QFETCH(QString, config);
        QFETCH(QString, message);
        QVERIFY(!service().validateConfig(config));
        service().logs.clear();
        // The connect coroutine throws, and errorOf turns the error into text; the facade must
        // then reset isConnecting.
        QCOMPARE(errorOf(facade().connect(config)),
                 std::optional<QString>(QStringLiteral("Failed to start Windows SingBox")));
        QCOMPARE(m_statuses, (QStringList{"connecting", "error"}));
        QVERIFY(logged(message));
        QVERIFY(!facade().isConnecting);
        QVERIFY(configFiles().isEmpty());
        QVERIFY(!processes::isRunning(SingBoxWindowsService::kImageName));
    }

    void formatJson_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        // Keys keep their input order (b before a), indentation is two spaces per level and each
        // array element gets its own line.
        QTest::newRow("order and indent")
            << QStringLiteral("{\"b\":1,\"a\":{\"y\":[1,2],\"x\":true}}")
            << QStringLiteral(
                   "{\n  \"b\": 1,\n  \"a\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"x\": true\n  }\n}");
        // Integers stay integers (443, not 443.0) and 87.5 keeps its fraction.
        QTest::newRow("numbers keep their kind")
            << QStringLiteral("{\"port\":443,\"ratio\":87.5,\"mtu\":1200}")
            << QStringLiteral("{\n  \"port\": 443,\n  \"ratio\": 87.5,\n  \"mtu\": 1200\n}");
        QTest::newRow("escapes and unicode")
            << QStringLiteral("{\"p\":\"a\\\"b\\\\c 秘\"}") << QStringLiteral("{\n  \"p\": \"a\\\"b\\\\c 秘\"\n}");
        // Text that does not parse as JSON, including the empty string, comes back unchanged.
        QTest::newRow("not JSON stays") << QStringLiteral("{not json") << QStringLiteral("{not json");
        QTest::newRow("empty stays") << QString() << QString();
    }

    void formatJson() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(NetworkSingbox::_formatJson(input), output);
    }

    void facadeKeepsRequestsApart() {
        const QString config = test::tunnelConfig(test::freeLoopbackPort(), kSentinel);
        // A connect while a connect runs returns at once and starts nothing.
        QCoro::Task<void> first = facade().connect(config);
        QVERIFY(facade().isConnecting);
        run(facade().connect(config));
        QVERIFY(test::capturedLogs().contains(QStringLiteral("Connection already in progress, ignoring...")));
        run(std::move(first));
        QVERIFY(!facade().isConnecting);
        // Only the first connect reached the service: exactly one start was logged.
        QCOMPARE(service().logs.filter(QStringLiteral("🚀 Starting sing-box...")).size(), 1);

        // A disconnect while a disconnect runs returns at once.
        facade().isDisconnecting = true;
        service().logs.clear();
        run(facade().disconnect());
        QVERIFY(!logged(QStringLiteral("🛑 Stopping sing-box...")));

        // A connect while a disconnect is still running after the grace wait starts nothing.
        run(facade().connect(config));
        QVERIFY(test::capturedLogs().contains(QStringLiteral("Still disconnecting, aborting connection attempt")));
        QVERIFY(!logged(QStringLiteral("🚀 Starting sing-box...")));
        facade().isDisconnecting = false;

        // A disconnect during a connect waits briefly, then stops what was started.
        m_statuses.clear();
        // The child from the first connect is still running here; this disconnect must stop it and
        // report "disconnected" last.
        run(facade().disconnect());
        QVERIFY(test::capturedLogs().contains(QStringLiteral("Windows VPN stopped successfully")));
        QCOMPARE(m_statuses.last(), QStringLiteral("disconnected"));
        QVERIFY(!processes::isRunning(SingBoxWindowsService::kImageName));
    }

    void facadeInitialisesOnce() {
        // No earlier test calls facade().init(), so the facade starts uninitialised here.
        QVERIFY(!facade().isInitialized);
        run(facade().init());
        QVERIFY(facade().isInitialized);
        QTRY_COMPARE(m_statuses, QStringList{"disconnected"});
        run(facade().init());
        // Gives any status a second init might emit time to arrive before checking that none came.
        QTest::qWait(50);
        QCOMPARE(m_statuses, QStringList{"disconnected"});
        QCOMPARE(service().logs.filter(QStringLiteral("Windows SingBox service initialized")).size(), 1);
    }

    // Deletes the extracted copy so _getSingBoxPath must copy it again, byte for byte and
    // executable, from the packaged asset.
    void executableIsCopiedOnceAndKept() {
        const QString executable =
            QDir(SingBoxWindowsService::workingFolder()).filePath(SingBoxWindowsService::kImageName);
        QFile::remove(executable);
        QCOMPARE(service()._getSingBoxPath(), std::optional<QString>(executable));
        QVERIFY(logged(QStringLiteral("📦 Extracting sing-box from assets...")));
        QVERIFY(logged(QStringLiteral("✅ sing-box extracted successfully")));
        QVERIFY(QFileInfo(executable).isExecutable());
        QFile copy(executable);
        QFile asset(paths::assetPath(SingBoxWindowsService::kAssetKey));
        QVERIFY(copy.open(QIODevice::ReadOnly) && asset.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == asset.readAll());
        copy.close();

        // An existing copy is used as it is, even when the packaged one differs.
        QFile::remove(executable);
        QFile wrapper(executable);
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        // A shell wrapper that prints a marker line, then execs the packaged asset with the
        // supervisor's arguments via "$@"; the asset path is single-quoted.
        wrapper.write("#!/bin/sh\necho custom build here\nexec '" + asset.fileName().toUtf8() + "' \"$@\"\n");
        wrapper.close();
        wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        service().logs.clear();
        run(facade().connect(test::tunnelConfig(test::freeLoopbackPort(), kSentinel)));
        QVERIFY(!logged(QStringLiteral("📦 Extracting")));
        // The marker is logged with the stdout prefix, which shows the supervisor ran the existing
        // wrapper instead of extracting the asset again.
        QTRY_VERIFY(logged(QStringLiteral("📤 custom build here")));
        QVERIFY(wrapper.open(QIODevice::ReadOnly));
        QVERIFY(wrapper.readAll().contains("custom build here"));
        wrapper.close();
        run(facade().disconnect());
        // Removed so later tests get a fresh extraction of the real binary.
        QFile::remove(executable);
    }

    void missingPackagedExecutableIsAnError() {
        const QString executable =
            QDir(SingBoxWindowsService::workingFolder()).filePath(SingBoxWindowsService::kImageName);
        QFile::remove(executable);
        const QByteArray dataDir = qgetenv("ZELVO_DATA_DIR");
        // Points the data folder at a path with no bundle so the asset lookup fails; it is
        // restored right after the call, before any QVERIFY can return early.
        qputenv("ZELVO_DATA_DIR", QFile::encodeName(test::homeDir() + QStringLiteral("/no-bundle")));
        const bool started = run(service().startWithJson(test::tunnelConfig(test::freeLoopbackPort(), kSentinel)));
        qputenv("ZELVO_DATA_DIR", dataDir);
        QVERIFY(!started);
        QVERIFY(logged(QStringLiteral("❌ Failed to extract from assets: ")));
        QVERIFY(logged(QStringLiteral("❌ sing-box not found")));
        // The statuses go straight from "connecting" to "error", and no process is started.
        QCOMPARE(m_statuses, (QStringList{"connecting", "error"}));
        // The credentials written for the failed start do not stay behind.
        QCOMPARE(configFiles(), QStringList());
    }

    void logIsCutBackToTheNewest500() {
        for (int i = 0; i < 620; ++i) {
            service()._addLog(QStringLiteral("line %1").arg(i));
        }
        service()._trimLogs();
        QCOMPARE(service().logs.size(), 500);
        QVERIFY(service().logs.first().endsWith(QStringLiteral("] line 120")));
        QVERIFY(service().logs.last().endsWith(QStringLiteral("] line 619")));
    }
};

ZELVO_TEST_MAIN_ISOLATED(SingboxSupervisorTest)
#include "test_singbox_supervisor.moc"
