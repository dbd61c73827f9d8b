// Secrets against a real gnome-keyring in the private D-Bus session the test runner starts.
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QFile>
#include <QTest>

using namespace zelvo;

class KeyringTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("No D-Bus session: run through scripts/test.sh, which starts one with gnome-keyring");
        }
    }

    void secretsGoToTheKeyringAndSurviveARestart() {
        const QString sentinel = QStringLiteral("SENTINEL-keyring-token-\"\\-密钥");
        Preferences::resetInstance();
        Preferences& prefs = Preferences::instance();
        QCoro::waitFor(prefs.setString(QStringLiteral("token"), sentinel));
        QCoro::waitFor(prefs.setString(QStringLiteral("tuic_password"), QStringLiteral("SENTINEL-tuic")));
        QCoro::waitFor(prefs.setBool(QStringLiteral("isLoggedIn"), true));

        // A new run reads the secret back from the keyring, not from the file.
        Preferences::resetInstance();
        Preferences& again = Preferences::instance();
        QCOMPARE(QCoro::waitFor(again.getString(QStringLiteral("token"))), std::optional<QString>(sentinel));

        // Straight from the keyring, without the store's cache.
        KeyringSecretStore direct(qEnvironmentVariable("ZELVO_KEYRING_SERVICE"));
        QCOMPARE(QCoro::waitFor(direct.read(QStringLiteral("tuic_password"))),
                 std::optional<QString>(QStringLiteral("SENTINEL-tuic")));
        QVERIFY2(direct.keyringAvailable(), "gnome-keyring should answer inside the test session");

        QFile file(again.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("SENTINEL"));
        QVERIFY(test::linesContaining({QStringLiteral("SENTINEL")}).isEmpty());

        // Clearing the store clears the keyring entries too.
        QCoro::waitFor(again.clear());
        QCOMPARE(QCoro::waitFor(direct.read(QStringLiteral("token"))), std::nullopt);
        QCOMPARE(QCoro::waitFor(direct.read(QStringLiteral("tuic_password"))), std::nullopt);
    }
};

ZELVO_TEST_MAIN(KeyringTest)
#include "test_keyring.moc"
