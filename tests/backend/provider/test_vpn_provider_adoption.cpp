// A sing-box left running by an earlier run of the client is adopted at start-up.
#include "backend/provider/vpn_provider.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "platform/paths.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "support/environment.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;
using zelvo::test::awaitTask;

class VpnProviderAdoptionTest : public QObject {
    Q_OBJECT
private:
    // Started by the test, not by the provider, so the provider can only find this sing-box
    // through the process table.
    QProcess m_leftover;

    // Writes a minimal config with no inbounds and one direct outbound, starts the bundled
    // sing-box with it, and waits until a "sing-box" process shows in the process table.
    void startLeftoverTunnel() {
        const QString dir = test::homeDir() + QStringLiteral("/leftover");
        QDir().mkpath(dir);
        QFile config(dir + QStringLiteral("/config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(R"({"log":{"level":"info"},"inbounds":[],"outbounds":[{"type":"direct","tag":"direct"}]})");
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZELVO_STANDIN_NO_PROXY"), QStringLiteral("1"));
        m_leftover.setProcessEnvironment(env);
        m_leftover.start(paths::assetPath(QStringLiteral("singbox/sing-box")),
                         {QStringLiteral("run"), QStringLiteral("-c"), config.fileName()});
        QVERIFY(m_leftover.waitForStarted());
        QTRY_VERIFY(processes::isRunning(QStringLiteral("sing-box")));
    }

private slots:
    void initTestCase() {
        // Any sing-box already running would also be found by image name and would be killed in
        // cleanupTestCase, so the case refuses to start.
        QVERIFY2(!processes::isRunning(QStringLiteral("sing-box")), "another sing-box runs on this machine");
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    }

    void cleanupTestCase() {
        // Kills by image name, which also ends a copy the provider started, then reaps the test's
        // own process for up to 5 s.
        processes::forceKillByImageName(QStringLiteral("sing-box"));
        m_leftover.waitForFinished(5000);
    }

    void runningTunnelIsShownConnectedKeepingItsStartTime() {
        // Stored before the leftover starts; adoption must keep this start time instead of writing
        // a new one.
        const QString firstStart = QStringLiteral("2025-03-07 14:05:09.042");
        awaitTask(Preferences::instance().setString(QString(prefkey::connectTime), firstStart));
        startLeftoverTunnel();

        VpnProvider provider;
        QSignalSpy spy(&provider, &VpnProvider::changed);
        provider.init();
        // The status is polled for up to 10 s after init while the provider finds the running
        // process.
        QTRY_COMPARE_WITH_TIMEOUT(provider.status, ZelvoVpnConnectionStatus::connected, 10000);
        QVERIFY(!provider.isConnecting && !provider.isDisconnecting);
        QVERIFY(spy.count() >= 1);
        QCOMPARE(awaitTask(Preferences::instance().getString(QString(prefkey::connectTime))),
                 std::optional<QString>(firstStart));
        QCOMPARE(awaitTask(NetworkSingbox::instance().getVPNStatus()), QStringLiteral("started"));

        // Switching off stops the adopted copy even though this run did not start it.
        awaitTask(provider.toggleVpn());
        QTRY_VERIFY_WITH_TIMEOUT(!processes::isRunning(QStringLiteral("sing-box")), 10000);
        QCOMPARE(provider.status, ZelvoVpnConnectionStatus::disconnected);
    }
};

ZELVO_TEST_MAIN(VpnProviderAdoptionTest)
#include "test_vpn_provider_adoption.moc"
