// Signing out while a tunnel is up (the sing-box stand-in): the tunnel goes down before the
// account is forgotten, for the user's own sign-out and for both sign-outs forced by an expired
// session.
#include "backend/provider/account_fixture.h"
#include "backend/provider/vpn_provider.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "backend/vpn/singbox/singbox_fixtures.h"
#include "backend/vpn/singbox/singbox_windows_service.h"
#include "main/registry.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/process_table.h"
#include "support/fake_backend.h"
#include "support/process_isolation.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Reads the preferences file straight from disk rather than through Preferences, so it shows what
// is actually saved. A file that cannot be opened, or text that is not a JSON object, counts as
// the key being absent.
bool fileHasKey(const QString& key) {
    QFile file(Preferences::instance().filePath());
    return file.open(QIODevice::ReadOnly) && QJsonDocument::fromJson(file.readAll()).object().contains(key);
}

} // namespace

class SignOutTunnelTest : public QObject {
    Q_OBJECT
private:
    // Created once in initTestCase and shared by every data row; each row clears its overrides and
    // installs the config again.
    std::unique_ptr<FakeBackend> m_backend;
    RecordingNavigator m_navigator;

private slots:
    void initTestCase() {
        // Scales the client's pauses to a fifth so the sign-out sequences finish quickly.
        setTimeScale(0.2);
        m_backend = std::make_unique<FakeBackend>();
        setNavigator(&m_navigator);
    }

    // Runs after every row: it stops the tunnel, kills any sing-box still in the process table and
    // rebuilds the registry, so a failed row does not hand a running tunnel or a used provider to
    // the next one.
    void cleanup() {
        run(NetworkSingbox::instance().disconnect());
        processes::forceKillByImageName(SingBoxWindowsService::kImageName);
        Registry::instance().reset();
    }

    void cleanupTestCase() {
        setNavigator(nullptr);
        // The tunnel config carries "SENTINEL-hy2", so no captured log line may contain that text.
        QCOMPARE(linesContaining({QStringLiteral("SENTINEL")}), QStringList());
    }

    void tunnelGoesDownFirst_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("sign-out") << "logout";
        QTest::newRow("expired on the user call") << "user";
        QTest::newRow("expired on the subscription call") << "subscription";
    }
    void tunnelGoesDownFirst() {
        QFETCH(QString, how);
        // The email includes the row name, so each row signs up a distinct account. The token is
        // stored directly, so the row starts signed in without going through login.
        freshPreferences();
        m_backend->installConfig();
        m_backend->clearOverrides();
        const qint64 id = m_backend->signUp(QStringLiteral("dave"), QStringLiteral("dave-%1@x.test").arg(how),
                                            QStringLiteral("pw-123456"));
        run(Preferences::instance().setString(QString(prefkey::token), m_backend->signIn(id)));
        run(Preferences::instance().setBool(QString(prefkey::isLoggedIn), true));
        // Both endpoints answer 401, so the "user" and "subscription" rows each meet an expired
        // session on the call they make.
        m_backend->setOverride("GET", QStringLiteral("/user"), [](const FakeRequest&) {
            return FakeReply::json(401, QJsonObject{{QStringLiteral("message"), QStringLiteral("Unauthenticated.")}});
        });
        m_backend->setOverride("GET", QStringLiteral("/subscription/active"), [](const FakeRequest&) {
            return FakeReply::json(401, QJsonObject{{QStringLiteral("message"), QStringLiteral("Unauthenticated.")}});
        });

        // A tunnel that is up.
        VpnProvider& vpn = Registry::instance().vpnProvider();
        run(NetworkSingbox::instance().connect(tunnelConfig(freeLoopbackPort(), QStringLiteral("SENTINEL-hy2"))));
        QVERIFY(processes::isRunning(SingBoxWindowsService::kImageName));
        // The tunnel was started on NetworkSingbox directly, not through the provider, so the
        // provider's status is set by hand.
        vpn.status = ZelvoVpnConnectionStatus::connected;

        // The account must still be there when the status falls to disconnected with sing-box
        // gone. (Both disconnect sequences run, OpenVPN's first, so the first "disconnected" may
        // come while sing-box is still up.)
        bool downBeforeForgetting = false;
        bool sawDisconnected = false;
        // For the first change only that shows disconnected with no sing-box process left, records
        // whether "isLoggedIn" is still in the file at that moment.
        connect(&vpn, &VpnProvider::changed, this, [&] {
            if (!sawDisconnected && vpn.status == ZelvoVpnConnectionStatus::disconnected &&
                !processes::isRunning(SingBoxWindowsService::kImageName)) {
                sawDisconnected = true;
                downBeforeForgetting = fileHasKey(QStringLiteral("isLoggedIn"));
            }
        });

        QObject screen;
        if (how == QStringLiteral("logout")) {
            run(vpn.logout(&screen));
        } else if (how == QStringLiteral("user")) {
            run(vpn.getUser());
        } else {
            run(vpn.getPremium());
        }
        QVERIFY(sawDisconnected);
        QVERIFY(downBeforeForgetting);
        QCOMPARE(vpn.status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!processes::isRunning(SingBoxWindowsService::kImageName));
        // After any of the three paths, the token must be gone from preferences.
        QCOMPARE(run(Preferences::instance().getString(QString(prefkey::token))), std::nullopt);
    }
};

ZELVO_TEST_MAIN_ISOLATED(SignOutTunnelTest)
#include "test_sign_out_tunnel.moc"
