// BrixOVPN's command line without a tunnel: every answer is one JSON object, bad input gets
// "success" false with a message and a non-zero exit code, and an unprivileged caller is told
// clearly that it cannot create the tunnel.

#include "platform/paths.h"
#include "support/environment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {

// Outcome of one helper run: exitCode is -1 when the exit was not normal, json is empty when
// standard output is not a JSON object, and raw keeps the bytes for failure messages.
struct Reply {
    int exitCode = -1;
    QJsonObject json;
    QByteArray raw;
};

QString helper() {
    return zelvo::paths::assetPath(QStringLiteral("openvpn/BrixOVPN"));
}

// Runs BrixOVPN, optionally as the unprivileged user "nobody" (through setpriv).
Reply run(const QStringList& arguments, const QStringList& environment = {}, bool asNobody = false) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each entry is NAME=VALUE split at the first '=', so a value may itself contain '='; for
    // example, "BRIXOVPN_RUNTIME_DIR=/tmp/x/run" overrides only that variable in the inherited
    // system environment.
    for (const QString& pair : environment) {
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    }
    process.setProcessEnvironment(env);
    if (asNobody) {
        // setpriv switches the real and effective user and group to 65534 and drops supplementary
        // groups before it runs the helper, so the helper sees a caller without root.
        process.start(QStringLiteral("setpriv"),
                      QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", helper()} + arguments);
    } else {
        process.start(helper(), arguments);
    }
    // The result of the wait is ignored; the status and output are read as they stand afterwards.
    process.waitForFinished(20000);
    Reply reply;
    reply.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    reply.raw = process.readAllStandardOutput();
    // Parse errors are not reported: invalid or non-object output leaves json empty, and the
    // checks then fail on missing members while printing raw.
    const QJsonDocument document = QJsonDocument::fromJson(reply.raw);
    reply.json = document.object();
    return reply;
}

// On failure, QVERIFY returns only from this helper; the calling test goes on running, but the
// failure is already recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Runs the real helper against profiles and runtime folders inside one temporary folder that lives
// as long as the test object; the rows and tests that need root skip themselves otherwise.
class BrixOvpnTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // BRIXOVPN_RUNTIME_DIR points at a run subfolder of the temporary folder, so the helper's
    // runtime files stay there; badInput checks that no openvpn.pid appears in it.
    QString runtimeEnv() const { return "BRIXOVPN_RUNTIME_DIR=" + m_dir.filePath("run"); }

private slots:
    // If the helper is not an executable file, the whole case stops here and prints its path; the
    // two profiles give connect one readable file and one empty file.
    void initTestCase() {
        QVERIFY2(QFileInfo(helper()).isExecutable(), qPrintable(helper()));
        writeFile(m_dir.filePath("client.ovpn"), "client\ndev tun\nremote 10.99.0.1 1194\n");
        writeFile(m_dir.filePath("empty.ovpn"), "");
    }

    // Each row gives the arguments, extra environment, a substring the message must contain, and
    // whether the row can be reached only as root. From "option without value" on, -c is passed,
    // so the helper gets past the missing-profile check and fails later on the option, the file or
    // the credentials.
    void badInput_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("needsRoot");
        const QString profile = m_dir.filePath("client.ovpn");
        QTest::newRow("no command") << QStringList{} << QStringList{} << "No command" << false;
        QTest::newRow("unknown command") << QStringList{"bogus", "--json"} << QStringList{} << "Unknown command bogus"
                                         << false;
        QTest::newRow("unknown option") << QStringList{"status", "--json", "-x"} << QStringList{} << "Unknown option -x"
                                        << false;
        QTest::newRow("profile missing") << QStringList{"connect", "--json"} << QStringList{} << "needs a profile"
                                         << false;
        QTest::newRow("option without value") << QStringList{"connect", "--json", "-c", profile, "-p"} << QStringList{}
                                              << "Option -p needs a value" << false;
        QTest::newRow("no such profile") << QStringList{"connect", "--json", "-c", m_dir.filePath("nope.ovpn")}
                                         << QStringList{} << "Cannot read profile" << false;
        QTest::newRow("profile is a folder")
            << QStringList{"connect", "--json", "-c", m_dir.path()} << QStringList{} << "Cannot read profile" << false;
        QTest::newRow("empty profile") << QStringList{"connect", "--json", "-c", m_dir.filePath("empty.ovpn")}
                                       << QStringList{} << "is empty" << false;
        // The password "a\nb" holds a real newline, which the helper is expected to refuse with a
        // message about line breaks.
        QTest::newRow("line break in password")
            << QStringList{"connect", "--json", "-c", profile, "-u", "u", "-p", "a\nb"} << QStringList{}
            << "line breaks" << false;
        // Pointing BRIXOVPN_OPENVPN at a missing path makes the OpenVPN lookup fail; the runtime
        // variable is also set so that this root-only row keeps its files in the temporary folder.
        QTest::newRow("openvpn missing") << QStringList{"connect", "--json", "-c", profile, "-u", "u", "-p", "pw"}
                                         << QStringList{"BRIXOVPN_OPENVPN=/nonexistent/openvpn", runtimeEnv()}
                                         << "OpenVPN not found" << true;
    }
    void badInput() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, message);
        QFETCH(bool, needsRoot);
        // Without root the helper refuses the caller before it looks for OpenVPN, so the expected
        // message could not appear; the row is skipped instead of failed.
        if (needsRoot && geteuid() != 0) {
            QSKIP("reaching this check needs root (an unprivileged caller is refused before it)");
        }
        const Reply reply = run(arguments, environment);
        // Requiring exitCode > 0 also rules out the -1 of an abnormal exit.
        QVERIFY2(reply.exitCode > 0, reply.raw.constData());
        QCOMPARE(reply.json.value("success"), QJsonValue(false));
        QVERIFY2(reply.json.value("message").toString().contains(message), reply.raw.constData());
        // After every refused call the test expects no pid file in the run folder that runtimeEnv
        // names.
        QVERIFY(!QFileInfo::exists(m_dir.filePath("run/openvpn.pid")));
    }

    // Without a tunnel: status, disconnect and check answer with every member, exit code 0.
    void idleAnswers() {
        // status and disconnect get the run folder, which this test does not create itself; check
        // is run without the variable.
        const Reply status = run({"status", "--json"}, {runtimeEnv()});
        QCOMPARE(status.exitCode, 0);
        for (const char* key : {"connected", "process_running", "drivers_installed"}) {
            QVERIFY2(status.json.value(key).isBool(), key);
        }
        QCOMPARE(status.json.value("connected"), QJsonValue(false));
        // Only the presence of pid is checked, not its type or value.
        QVERIFY(status.json.contains("pid"));
        QVERIFY(status.json.value("adapter_name").isString());
        QVERIFY(status.json.value("adapter_status").isString());
        QVERIFY(status.json.value("ip_address").isString());

        const Reply disconnect = run({"disconnect", "--json"}, {runtimeEnv()});
        QCOMPARE(disconnect.exitCode, 0);
        QCOMPARE(disconnect.json.value("success"), QJsonValue(true));

        const Reply check = run({"check", "--json"});
        QCOMPARE(check.exitCode, 0);
        for (const char* key :
             {"success", "is_admin", "openvpn_found", "driver_installer_found", "drivers_installed"}) {
            QVERIFY2(check.json.value(key).isBool(), key);
        }
        // is_admin must match the test's effective user id, so this check holds whether or not the
        // suite runs as root.
        QCOMPARE(check.json.value("is_admin").toBool(), geteuid() == 0);
        QCOMPARE(check.json.value("driver_installer_found"), QJsonValue(true));
        // The expected value comes from searching /usr/sbin, /usr/bin and /sbin for openvpn, so
        // the two agree only if the helper's lookup finds the same result.
        QCOMPARE(check.json.value("openvpn_found").toBool(),
                 !QStandardPaths::findExecutable("openvpn", {"/usr/sbin", "/usr/bin", "/sbin"}).isEmpty());
        QVERIFY(check.json.value("adapter_name").isString());

        // With BRIXOVPN_OPENVPN set to a missing path, check must still exit 0 and report
        // openvpn_found false, because check reports the finding instead of failing.
        const Reply noOpenVpn = run({"check", "--json"}, {"BRIXOVPN_OPENVPN=/nonexistent/openvpn"});
        QCOMPARE(noOpenVpn.exitCode, 0);
        QCOMPARE(noOpenVpn.json.value("openvpn_found"), QJsonValue(false));
    }

    // A runtime folder that others can enter is refused rather than trusted.
    void unsafeRuntimeFolderRefused() {
        // Owner rwx plus r-x for others lets other users enter the folder, and even a plain status
        // must then be refused with "not a private folder".
        const QString open = m_dir.filePath("open-run");
        QVERIFY(QDir().mkpath(open));
        QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadOther | QFileDevice::ExeOther);
        const Reply status = run({"status", "--json"}, {"BRIXOVPN_RUNTIME_DIR=" + open});
        QVERIFY(status.exitCode > 0);
        QCOMPARE(status.json.value("success"), QJsonValue(false));
        QVERIFY2(status.json.value("message").toString().contains("not a private folder"), status.raw.constData());
    }

    // An unprivileged caller learns that it cannot create the tunnel or read root's.
    void unprivilegedCaller() {
        // Switching to user 65534 through setpriv needs root, and without setpriv there is no way
        // to run as nobody, so the case is skipped in both situations.
        if (geteuid() != 0) {
            QSKIP("needs root to run BrixOVPN as another, unprivileged user");
        }
        if (QStandardPaths::findExecutable("setpriv").isEmpty()) {
            QSKIP("setpriv is not installed");
        }
        // "nobody" must be able to reach the helper and the profile.
        QTemporaryDir open(QDir::tempPath() + "/zelvo-brixovpn-XXXXXX");
        // QTemporaryDir creates its folder with owner-only rights on Unix, so r-x for others is
        // added to let nobody traverse it, and read for others lets nobody read the profile.
        QFile::setPermissions(open.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QString profile = open.filePath("client.ovpn");
        writeFile(profile, "client\ndev tun\n");
        QFile::setPermissions(profile, QFileDevice::ReadOwner | QFileDevice::ReadOther);
        // A first check as nobody tests whether that user can reach the helper's path at all; if
        // not, the build folder is closed to others and the case is skipped instead of failed.
        if (run({"check", "--json"}, {}, true).exitCode != 0) {
            QSKIP("the helper in the build folder is not reachable for user nobody");
        }

        // A helper that runs as nobody must report is_admin false.
        const Reply check = run({"check", "--json"}, {}, true);
        QCOMPARE(check.json.value("is_admin"), QJsonValue(false));

        // The connect reply must fail, repeat is_admin false and name root rights in its message,
        // even with a readable profile and credentials given.
        const Reply connect = run({"connect", "--json", "-c", profile, "-u", "u", "-p", "pw"}, {runtimeEnv()}, true);
        QVERIFY(connect.exitCode > 0);
        QCOMPARE(connect.json.value("success"), QJsonValue(false));
        QCOMPARE(connect.json.value("is_admin"), QJsonValue(false));
        QVERIFY2(connect.json.value("message").toString().contains("Root rights"), connect.raw.constData());

        // Root's runtime folder exists and is closed to others: the state cannot be read.
        const QString rootRun = m_dir.filePath("root-run");
        // An owner-only folder created by root, read as nobody: status must fail with a non-empty
        // message instead of reporting an idle state.
        QVERIFY(QDir().mkpath(rootRun));
        QFile::setPermissions(rootRun, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const Reply status = run({"status", "--json"}, {"BRIXOVPN_RUNTIME_DIR=" + rootRun}, true);
        QVERIFY(status.exitCode > 0);
        QCOMPARE(status.json.value("success"), QJsonValue(false));
        QVERIFY(!status.json.value("message").toString().isEmpty());
    }
};

ZELVO_TEST_MAIN(BrixOvpnTest)
#include "test_brixovpn.moc"
