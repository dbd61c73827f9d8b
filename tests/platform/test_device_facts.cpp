/*
 * Checks how device::machineIdFromFile turns a machine-id file into an identifier by writing
 * content to a fresh file and comparing what comes back. Usable content must give a braceless
 * random-version UUID string that stays the same for the same id (with or without a trailing
 * newline), differs for a different id and does not contain the raw hex. Unusable content or a
 * missing file must give an empty string.
 */
#include "platform/device_facts.h"
#include "support/environment.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace zelvo;

class DeviceFactsTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // m_count is bumped before the name is built, so the files are machine-id-1, machine-id-2 and
    // so on, and no case reads content left by another. If the open fails nothing is written, but
    // the path is still returned.
    QString writeId(const QByteArray& content) {
        const QString path = m_dir.filePath(QStringLiteral("machine-id-%1").arg(++m_count));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
        return path;
    }
    int m_count = 0;

private slots:
    void derivedIdIsAStableUuidThatHidesTheMachineId() {
        const QByteArray raw = "4c1f0e6a9b7d4e2f8a3c5d6e7f809112";
        const QString id = device::machineIdFromFile(writeId(raw + "\n"));
        const QUuid uuid(id);
        QVERIFY(!uuid.isNull());
        // Round-tripping through QUuid shows that the string is already in braceless form, not
        // merely parseable.
        QCOMPARE(uuid.toString(QUuid::WithoutBraces), id);
        QCOMPARE(uuid.version(), QUuid::Random);
        // Dashes are stripped so that the 32 raw hex characters could not slip past the check
        // split across the UUID's group separators.
        QVERIFY(!QString(id).remove(QLatin1Char('-')).contains(QString::fromLatin1(raw)));
        // Same machine, same id; another machine, another id.
        QCOMPARE(device::machineIdFromFile(writeId(raw)), QUuid(uuid).toString(QUuid::WithoutBraces));
        QVERIFY(device::machineIdFromFile(writeId("5c1f0e6a9b7d4e2f8a3c5d6e7f809112")) !=
                uuid.toString(QUuid::WithoutBraces));
    }

    void unusableMachineIdGivesEmpty_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("not initialised") << QByteArray("uninitialized\n");
        QTest::newRow("all zero") << QByteArray(32, '0');
        QTest::newRow("too short") << QByteArray("4c1f0e6a");
        QTest::newRow("not hex") << QByteArray("zz1f0e6a9b7d4e2f8a3c5d6e7f809112");
    }
    void unusableMachineIdGivesEmpty() {
        QFETCH(QByteArray, content);
        QCOMPARE(device::machineIdFromFile(writeId(content)), QString());
    }

    void missingFileGivesEmpty() {
        QCOMPARE(device::machineIdFromFile(m_dir.filePath(QStringLiteral("absent"))), QString());
    }

    void thisMachine() {
        // Either a UUID or empty, never the raw id.
        const QString id = device::machineId();
        QVERIFY(id.isEmpty() || !QUuid(id).isNull());
        // The host name must be usable as a single token, with no spaces.
        QVERIFY(!device::hostName().contains(QLatin1Char(' ')));
    }
};

ZELVO_TEST_MAIN(DeviceFactsTest)
#include "test_device_facts.moc"
