// OpenVPN end to end: a real OpenVPN server (certificates plus a user name/password check) in
// one network namespace, the client side in another, joined by a veth pair. The controller asks
// the fake backend for the profile, BrixOVPN brings the tunnel up inside the client namespace,
// a ping crosses the tunnel, and the disconnect leaves no openvpn behind. The password must
// never show up in a log line, a file or any process's command line or environment.
//
// The helper the controller runs is a two-line wrapper (an existing helper is used as is) that
// enters the client namespace and hands over to the real BrixOVPN from the build.

#include "backend/provider/vpn_provider.h"
#include "backend/vpn/openvpn/ovpn_engine.h"
#include "backend/vpn/openvpn/windows_openvpn_service.h"
#include "controls/snack_bar.h"
#include "platform/pause.h"
#include "platform/paths.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <unistd.h>

using namespace zelvo;

namespace {

// exitCode stays -1 when the command timed out, could not start or did not exit normally.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks for up to limitMs, 60 s by default. The program is started directly with its argument
// list, not through a shell. On timeout it kills the process and waits 2 s more. A program that
// cannot start also lands in that branch, since waitForFinished returns false, and is reported as
// timed out.
Run runCommand(const QString& program, const QStringList& arguments, int limitMs = 60000) {
    QProcess process;
    process.start(program, arguments);
    Run run;
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished(2000);
        run.err = "timed out";
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Returns empty for any unreadable file, so /proc entries that vanish mid-scan simply read as
// empty.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Live (not zombie) openvpn processes whose command line contains `marker`.
QList<qint64> openVpnPids(const QString& marker) {
    QList<qint64> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // comm ends in a newline, hence the trim before the exact comparison.
        if (!numeric || readAll("/proc/" + entry + "/comm").trimmed() != "openvpn") {
            continue;
        }
        const QByteArray stat = readAll("/proc/" + entry + "/stat");
        // stat reads "pid (comm) state ...", and comm may itself hold spaces or parentheses. The
        // state letter is therefore taken two bytes after the last ')'. Killed processes still
        // listed as zombies ("Z") are not counted.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || stat.mid(close + 2, 1) == "Z") {
            continue;
        }
        QByteArray cmdline = readAll("/proc/" + entry + "/cmdline");
        // cmdline separates arguments with NUL bytes. Turning them into spaces lets a marker such
        // as the runtime folder path be found as a substring.
        cmdline.replace('\0', ' ');
        if (cmdline.contains(marker.toUtf8())) {
            pids.append(pid);
        }
    }
    return pids;
}

// Records banners instead of showing them.
class RecordingBanners : public BannerDisplay {
public:
    // Always reports no visible banner, so every showBanner call is recorded.
    void showBanner(const Banner& banner) override { shown.append(banner); }
    void removeBanner() override {}
    bool isBannerVisible() const override { return false; }
    QList<Banner> shown;
};

// The lab script is used with "up" to build the namespaces, server and client profile, and with
// "down" to remove them.
const QString kLabScript = QStringLiteral(ZELVO_SOURCE_DIR "/tests/support/openvpn-lab.sh");
// The user name the lab server accepts, and the one the profile request must send.
const QString kUser = QStringLiteral("demo_windows");

} // namespace

class OpenVpnEndToEndTest : public QObject {
    Q_OBJECT

public:
    // Tears down even if cleanupTestCase never ran. A second call does nothing once m_labUp is
    // cleared.
    ~OpenVpnEndToEndTest() override { tearDownLab(); }

private:
    // XXXXXX is replaced by a unique suffix. The folder holds the client profile, the server log
    // and the runtime folder.
    QTemporaryDir m_lab{QDir::tempPath() + "/zelvo-ovpn-lab-XXXXXX"};
    // The tag embeds this process's pid, so removeStaleLabs can tell whether a lab's owner is
    // still alive.
    QString m_tag = QStringLiteral("zv%1").arg(getpid());
    bool m_labUp = false;
    // A fresh random password each run, so searching for it cannot hit unrelated data.
    QString m_password = "e2e-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<test::FakeBackend> m_backend;
    RecordingBanners m_banners;

    QString runtimeDir() const { return m_lab.filePath("run"); }
    QString clientNamespace() const { return m_tag + "-c"; }

    // Namespaces left by an earlier run that crashed (their process is gone).
    void removeStaleLabs() {
        // Group 1 is the tag and group 2 the pid: "zv1234-c" gives zv1234 and 1234. Missing
        // /proc/1234 means the owner is gone, and the lab is taken down with a nonexistent folder.
        static const QRegularExpression pattern("^(zv(\\d+))-[sc]\\b");
        const Run list = runCommand("ip", {"netns", "list"});
        for (const QString& line : QString::fromUtf8(list.out).split('\n')) {
            const QRegularExpressionMatch match = pattern.match(line);
            if (match.hasMatch() && !QFileInfo::exists("/proc/" + match.captured(2))) {
                runCommand(kLabScript, {"down", "/nonexistent", match.captured(1)});
            }
        }
    }

    void tearDownLab() {
        if (!m_labUp) {
            return;
        }
        // Cleared first so the destructor's later call returns at once.
        m_labUp = false;
        // Kills this run's openvpn, found by its runtime folder on the command line, before the
        // script removes the namespaces.
        for (qint64 pid : openVpnPids(runtimeDir())) {
            ::kill(pid_t(pid), SIGKILL);
        }
        runCommand(kLabScript, {"down", m_lab.path(), m_tag});
    }

    // Runs the wrapper written in initTestCase, so each helper command executes inside the client
    // namespace.
    Run helper(const QStringList& arguments) {
        return runCommand(WindowsOpenVPNService::helperDir() + "/BrixOVPN", arguments);
    }

    // The password is taken by value so the coroutine frame owns it across the suspension.
    QCoro::Task<void> setPassword(QString password) {
        co_await Preferences::instance().setString(QString(prefkey::password), password);
    }

    // Every process's command line and environment, every file under the private HOME and the
    // lab folder (server side and the helper's runtime folder), and every log line.
    void verifyPasswordNowhere(const QString& password) {
        const QByteArray secret = password.toUtf8();
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool numeric = false;
            entry.toLongLong(&numeric);
            if (!numeric) {
                continue;
            }
            // Scans every numeric /proc entry, test process included. Entries that cannot be read
            // count as clean.
            QVERIFY2(!readAll("/proc/" + entry + "/cmdline").contains(secret), qPrintable("command line of " + entry));
            QVERIFY2(!readAll("/proc/" + entry + "/environ").contains(secret), qPrintable("environment of " + entry));
        }
        for (const QString& root : {test::homeDir(), m_lab.path()}) {
            QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                QVERIFY2(!readAll(path).contains(secret), qPrintable(path));
            }
        }
        QVERIFY2(test::linesContaining({password}).isEmpty(), "a log line holds the password");
    }

private slots:
    void initTestCase() {
        // Skips rather than fails when the machine lacks root, a tool, namespace support or a TUN
        // device.
        if (geteuid() != 0) {
            QSKIP("needs root: network namespaces and a TUN device (CI runs it as root)");
        }
        for (const char* tool : {"openvpn", "ip", "ping", "openssl"}) {
            if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty()) {
                QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
            }
        }
        removeStaleLabs();
        // A throwaway namespace is created and deleted at once only to learn whether namespaces
        // are allowed here.
        const QString probe = m_tag + "-probe";
        const Run canCreate = runCommand("ip", {"netns", "add", probe});
        runCommand("ip", {"netns", "del", probe});
        if (canCreate.exitCode != 0) {
            QSKIP(qPrintable("network namespaces cannot be created here: " + QString::fromUtf8(canCreate.err)));
        }
        if (!QFile::exists("/dev/net/tun")) {
            QSKIP("no /dev/net/tun on this machine");
        }

        // The server keeps the password's SHA-256 only.
        const QByteArray hash = QCryptographicHash::hash(m_password.toUtf8(), QCryptographicHash::Sha256).toHex();
        // Set before "up" so a lab that is only partly built is still torn down.
        m_labUp = true;
        // The server receives only the hex SHA-256 of the password, never the password itself.
        const Run up = runCommand(kLabScript, {"up", m_lab.path(), m_tag, kUser, QString::fromLatin1(hash)});
        QVERIFY2(up.exitCode == 0, up.err.constData());

        demo::Options options;
        options.openVpnProfile = QString::fromUtf8(readAll(m_lab.filePath("client.ovpn")));
        // The profile must name the server end of the veth pair, which connectOpenVpn is later
        // given.
        QVERIFY(options.openVpnProfile.contains("remote 10.99.0.1"));
        m_backend = std::make_unique<test::FakeBackend>(options);
        m_backend->installConfig();

        // Preferences is reset onto the in-memory store before the user name and password are
        // written.
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        QCoro::waitFor(Preferences::instance().setString(QString(prefkey::name), QStringLiteral("demo")));
        QCoro::waitFor(setPassword(m_password));

        const QString wrapper = WindowsOpenVPNService::helperDir() + "/BrixOVPN";
        QVERIFY(QDir().mkpath(WindowsOpenVPNService::helperDir()));
        QFile file(wrapper);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The wrapper exports the runtime folder, then execs the built BrixOVPN inside the client
        // namespace with every argument passed through via "$@".
        file.write(QStringLiteral("#!/bin/sh\nexport BRIXOVPN_RUNTIME_DIR='%1'\nexec ip netns exec '%2' '%3' \"$@\"\n")
                       .arg(runtimeDir(), clientNamespace(), paths::assetPath("openvpn/BrixOVPN"))
                       .toUtf8());
        file.close();
        // Owner-only read, write and execute.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        setBannerDisplay(&m_banners);
    }

    void cleanupTestCase() {
        setBannerDisplay(nullptr);
        tearDownLab();
    }

    void init() {
        test::clearCapturedLogs();
        m_banners.shown.clear();
    }

    void connectPingDisconnect() {
        setTimeScale(0.25);
        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;

        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.99.0.1")));
        QCOMPARE(provider.status, ZelvoVpnConnectionStatus::connected);
        QVERIFY(!provider.isConnecting);

        const QList<test::FakeRequest> asked = m_backend->requests("POST", "/get-openvpn-config");
        // Exactly one profile request, carrying the lab user and the requested server address.
        QCOMPARE(asked.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(asked.first().body).object();
        QCOMPARE(body.value("username").toString(), kUser);
        QCOMPARE(body.value("ip").toString(), QStringLiteral("10.99.0.1"));

        const Run status = helper({"status", "--json"});
        QCOMPARE(status.exitCode, 0);
        const QJsonObject reply = QJsonDocument::fromJson(status.out).object();
        QCOMPARE(reply.value("connected"), QJsonValue(true));
        QCOMPARE(reply.value("process_running"), QJsonValue(true));
        QVERIFY2(reply.value("ip_address").toString().startsWith("10.99.8."), status.out.constData());
        QCOMPARE(reply.value("adapter_status").toString(), QStringLiteral("up"));

        const Run ping =
            runCommand("ip", {"netns", "exec", clientNamespace(), "ping", "-c", "1", "-W", "3", "10.99.8.1"});
        QVERIFY2(ping.exitCode == 0, ping.out.constData());

        verifyPasswordNowhere(m_password);
        // Exactly one openvpn for this run while connected.
        QCOMPARE(openVpnPids(runtimeDir()).size(), 1);

        QCoro::waitFor(provider.disconnectOpenVpn());
        QCOMPARE(provider.status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(openVpnPids(runtimeDir()).isEmpty());
        const QJsonObject after = QJsonDocument::fromJson(helper({"status", "--json"}).out).object();
        QCOMPARE(after.value("connected"), QJsonValue(false));
        QCOMPARE(after.value("process_running"), QJsonValue(false));
        QVERIFY(m_banners.shown.isEmpty());
    }

    void wrongPasswordEndsDisconnected() {
        setTimeScale(0.05);
        const QString wrong = "wrong-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The wrong password is stored for this attempt only. The real one is restored right
        // after.
        QCoro::waitFor(setPassword(wrong));
        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;

        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.99.0.1")));
        QCoro::waitFor(setPassword(m_password));

        QCOMPARE(provider.status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!provider.isConnecting);
        // The log must show the status check numbered 29, so the wait ran that far before
        // reporting failure.
        QVERIFY(!test::linesContaining({"Windows OpenVPN Status check #29: "}).isEmpty());
        QVERIFY(!test::linesContaining({"❌ OpenVPN connection failed - status remained disconnected"}).isEmpty());
        QVERIFY(m_banners.shown.isEmpty());
        // QTRY_VERIFY retries, since the failed openvpn may take a moment to exit.
        QTRY_VERIFY(openVpnPids(runtimeDir()).isEmpty());
        // "AUTH" in the server log shows the server saw and handled the login attempt.
        QVERIFY(readAll(m_lab.filePath("server.log")).contains("AUTH"));
        // The rejected password must not leak either.
        verifyPasswordNowhere(wrong);
    }
};

ZELVO_TEST_MAIN(OpenVpnEndToEndTest)
#include "test_openvpn_end_to_end.moc"
