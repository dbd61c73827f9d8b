// A sign-in against the demo service with the real keyring, then a restart of the client objects:
// the token is found in the keyring (never in the preferences file) and the subscription state
// comes from the cache before any network answer.
#include "backend/provider/account_fixture.h"
#include "backend/provider/auth_provider.h"
#include "backend/provider/vpn_provider.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/pref_keys.h"
#include "platform/secret_store.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

class SignInRestartTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("No D-Bus session: run through scripts/test.sh, which starts one with gnome-keyring");
        }
    }

    void tokenInTheKeyringAndSubscriptionFromTheCache() {
        FakeBackend backend;
        backend.installConfig();
        RecordingNavigator navigator;
        setNavigator(&navigator);
        freshPreferences(nullptr); // the keyring

        const QString password = QStringLiteral("SENTINEL-restart-pw");
        backend.signUp(QStringLiteral("carol"), QStringLiteral("carol@") + config().accountEmailDomain, password);
        AuthProvide& auth = Registry::instance().authProvider();
        auth.usernameText = QStringLiteral("carol");
        auth.passwordText = password;
        QObject screen;
        run(auth.login(&screen));
        QCOMPARE(navigator.screens, QStringList{QString(screens::home)});
        QVERIFY(Registry::instance().vpnProvider().isOnTrial);

        // Restart: new state objects, a store that reads its file again, the same keyring.
        Registry::instance().reset();
        Preferences::resetInstance();
        KeyringSecretStore keyring(qEnvironmentVariable("ZELVO_KEYRING_SERVICE"));
        const std::optional<QString> token = run(keyring.read(QStringLiteral("token")));
        QVERIFY(token.has_value() && !token->isEmpty());
        QVERIFY2(keyring.keyringAvailable(), "gnome-keyring should answer inside the test session");
        QCOMPARE(run(keyring.read(QStringLiteral("password"))), std::optional(password));
        QFile file(Preferences::instance().filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains(token->toUtf8()));
        QVERIFY(!text.contains("SENTINEL"));

        // Start-up restores the subscription before the backend has answered anything.
        backend.clearRequests();
        backend.setOverride("GET", QStringLiteral("/subscription/active"),
                            [](const FakeRequest&) { return FakeReply::neverAnswer(); });
        VpnProvider& vpn = Registry::instance().vpnProvider();
        QVERIFY(!vpn.isOnTrial);
        run(vpn.loadSelectedServer());
        QVERIFY(vpn.isOnTrial);
        QCOMPARE(vpn.subscriptionPlanName, QStringLiteral("Free Trial"));
        QCOMPARE(vpn.trialDaysLeft, 6);
        QVERIFY(vpn.trialEndsAt.has_value());
        QVERIFY(backend.requests().isEmpty());

        QCOMPARE(linesContaining({QStringLiteral("SENTINEL"), *token}), QStringList());
        run(Preferences::instance().clear());
        setNavigator(nullptr);
        Registry::instance().reset();
    }
};

ZELVO_TEST_MAIN(SignInRestartTest)
#include "test_sign_in_restart.moc"
