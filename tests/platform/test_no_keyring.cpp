// Without a reachable keyring, secrets live in memory for the run, a warning is logged once, and
// nothing reaches the preferences file.
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QFile>
#include <QTest>

using namespace zelvo;

class NoKeyringTest : public QObject {
    Q_OBJECT
private slots:
    void secretsStayInMemoryWithOneWarning() {
        Preferences::resetInstance();
        Preferences& prefs = Preferences::instance();
        QCoro::waitFor(prefs.setString(QStringLiteral("token"), QStringLiteral("SENTINEL-a")));
        QCoro::waitFor(prefs.setString(QStringLiteral("password"), QStringLiteral("SENTINEL-b")));
        QCOMPARE(QCoro::waitFor(prefs.getString(QStringLiteral("token"))),
                 std::optional<QString>(QStringLiteral("SENTINEL-a")));
        QCOMPARE(QCoro::waitFor(prefs.getString(QStringLiteral("password"))),
                 std::optional<QString>(QStringLiteral("SENTINEL-b")));

        // Two secrets went to the unreachable keyring, yet the warning must appear exactly once in
        // the whole capture, so a warning per write would fail here.
        int warnings = 0;
        for (const QString& line : test::capturedLogs()) {
            warnings += line.contains(QStringLiteral("Keyring unavailable")) ? 1 : 0;
        }
        QCOMPARE(warnings, 1);
        QVERIFY(test::linesContaining({QStringLiteral("SENTINEL")}).isEmpty());
        QFile file(prefs.filePath());
        // The file may not exist when only secrets were set; then there is nothing to check, which
        // is why the open is not asserted.
        if (file.open(QIODevice::ReadOnly)) {
            QVERIFY(!file.readAll().contains("SENTINEL"));
        }
    }
};

// A hand-written main instead of ZELVO_TEST_MAIN, so the bus address can be poisoned before
// prepareEnvironment and the application start. captureLogsDuringRun is not called, so the counts
// rely on lines reaching the log observer that prepareEnvironment installs.
int main(int argc, char** argv) {
    // No session bus at all: the keyring cannot be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvo-no-bus");
    zelvo::test::prepareEnvironment("NoKeyringTest");
    QApplication app(argc, argv);
    NoKeyringTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_no_keyring.moc"
