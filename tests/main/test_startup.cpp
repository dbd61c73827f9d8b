/*
 * Tests start-up pieces: trusting the packaged root certificate, ending start-up when the
 * certificate asset is bad, Firebase option checks, and the registry handing out a single provider
 * instance. The certificate tests redirect ZELVO_DATA_DIR to a scratch folder, and cleanup
 * restores the value captured in initTestCase after every test.
 */
#include "backend/provider/vpn_provider.h"
#include "main/certificates.h"
#include "main/firebase.h"
#include "main/registry.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "support/environment.h"
#include "support/wait_for.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTest>

using namespace zelvo;

class StartupTest : public QObject {
    Q_OBJECT
private:
    QString m_realDataDir;

    // Points the asset folder at a private one holding `pem` as assets/isrgrootx1.pem (or nothing).
    void useAssetFolderWith(const QByteArray* pem) {
        // Removes and recreates the folder each time, so a file from an earlier row never stays
        // behind.
        const QString dir = test::homeDir() + QStringLiteral("/fake-data");
        QDir(dir).removeRecursively();
        QDir().mkpath(dir + QStringLiteral("/assets"));
        if (pem != nullptr) {
            QFile file(dir + QStringLiteral("/assets/isrgrootx1.pem"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(*pem);
        }
        // Start-up code reads the asset folder from this variable, so setting it redirects
        // setupCertificates.
        qputenv("ZELVO_DATA_DIR", dir.toLocal8Bit());
    }

private slots:
    // Captured once so cleanup can undo the redirection after each test.
    void initTestCase() { m_realDataDir = qEnvironmentVariable("ZELVO_DATA_DIR"); }
    void cleanup() { qputenv("ZELVO_DATA_DIR", m_realDataDir.toLocal8Bit()); }

    void packagedRootCertificateIsTrusted() {
        // Without the real data directory there is no packaged certificate to load, so the test is
        // skipped instead of failing.
        if (m_realDataDir.isEmpty()) {
            QSKIP("ZELVO_DATA_DIR is set by CTest");
        }
        QCoro::waitFor(setupCertificates());
        bool found = false;
        for (const QSslCertificate& cert : QSslConfiguration::defaultConfiguration().caCertificates()) {
            // Passes if any CA in the default SSL configuration carries the expected common name
            // after setup.
            found = found || cert.subjectInfo(QSslCertificate::CommonName).contains(QStringLiteral("ISRG Root X1"));
        }
        QVERIFY(found);
    }

    void badCertificateAssetEndsStartUp_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << false << QByteArray();
        QTest::newRow("not a certificate")
            << true << QByteArray("-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n");
        QTest::newRow("empty") << true << QByteArray();
    }

    void badCertificateAssetEndsStartUp() {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        useAssetFolderWith(present ? &content : nullptr);
        // Each case, missing, malformed or empty, must throw AppError, not start with no trusted
        // root.
        QVERIFY_THROWS_EXCEPTION(AppError, test::awaitTask(setupCertificates()));
    }

    void firebaseChecksItsSevenOptions() {
        AppConfig c;
        c.firebaseMeasurementId.clear();
        // A default AppConfig with one option cleared must throw and leave Firebase uninitialized;
        // the untouched default must then initialize.
        QVERIFY_THROWS_EXCEPTION(AppError, firebase::initializeApp(c));
        QVERIFY(!firebase::isInitialized());
        firebase::initializeApp(AppConfig{});
        QVERIFY(firebase::isInitialized());
    }

    void registryAnswersOneInstance() {
        VpnProvider& first = Registry::instance().vpnProvider();
        VpnProvider& second = Registry::instance().vpnProvider();
        QCOMPARE(&first, &second);
        {
            // A controller made outside the registry is never the one the screens get.
            VpnProvider dropped;
            // A VpnProvider constructed directly is a separate object from the registry's
            // instance.
            QVERIFY(&dropped != &Registry::instance().vpnProvider());
        }
        QCOMPARE(&Registry::instance().vpnProvider(), &first);
        // Resets the registry so later tests do not share this instance.
        Registry::instance().reset();
    }
};

ZELVO_TEST_MAIN(StartupTest)
#include "test_startup.moc"
